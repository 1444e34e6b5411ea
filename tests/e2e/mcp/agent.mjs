// An MCP agent as any standard client would act: the official TypeScript
// SDK client over streamable HTTP with a bearer token. It downloads a video,
// extracts its audio, and cancels a slow download, then prints one JSON
// line with what it found. Any failure exits non-zero with the reason.
//
// Environment: MCP_URL, MCP_TOKEN, VIDEO_URL (a file that downloads at
// once), PAGE_URL (a web page showing that video), SLOW_URL (a download the
// file server holds open).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

const check = (ok, what, detail) => {
  if (!ok) throw new Error(`${what}: ${JSON.stringify(detail)}`);
};

const transport = new StreamableHTTPClientTransport(new URL(env("MCP_URL")), {
  requestInit: { headers: { Authorization: `Bearer ${env("MCP_TOKEN")}` } },
});
const client = new Client({ name: "quillon-e2e-agent", version: "1.0.0" });

// A tool call whose result must not be an error; the SDK has already
// checked structuredContent against the tool's output schema.
async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  check(!r.isError, `${name} failed`, r);
  check(r.structuredContent !== undefined, `${name} has no structured content`, r);
  check(r.content?.[0]?.type === "text", `${name} has no text block`, r);
  check(JSON.stringify(JSON.parse(r.content[0].text)) === JSON.stringify(r.structuredContent),
    `${name} text block differs from structured content`, r);
  return r.structuredContent;
}

async function poll(jobId, done, what) {
  const deadline = Date.now() + 90_000;
  let job;
  for (;;) {
    job = await call("quillon_get_job", { jobId });
    if (done(job)) return job;
    check(!["failed", "cancelled", "succeeded"].includes(job.status), `${what}: job ended early`, job);
    check(Date.now() < deadline, `${what}: no result in time`, job);
    await new Promise((r) => setTimeout(r, 100));
  }
}

await client.connect(transport);
const info = client.getServerVersion();
check(info?.name === "quillon-mcp" && info?.version === "0.1.0", "server identity", info);
check(transport.protocolVersion === LATEST_PROTOCOL_VERSION, "negotiated version", transport.protocolVersion);
check(client.getServerCapabilities()?.tools?.listChanged === true, "capabilities", client.getServerCapabilities());
check((client.getInstructions() ?? "").includes("quillon_get_job"), "instructions", client.getInstructions());

const { tools } = await client.listTools();
check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify([
  "quillon_get_capabilities", "quillon_download_video", "quillon_extract_audio", "quillon_get_job",
  "quillon_cancel_job",
]), "tool names", tools.map((t) => t.name));

const caps = await call("quillon_get_capabilities", {});
check(JSON.stringify(caps.downloadOperations) === JSON.stringify(["http", "https", "hls", "dash"]), "operations", caps);
check(caps.processing?.[0]?.operation === "extract_audio" && caps.processing[0].ready === true, "processing", caps);

// A tool error comes back as a result, not as a protocol error.
const bad = await client.callTool({ name: "quillon_get_job", arguments: { jobId: "nonsense" } });
check(bad.isError === true && bad.content[0].text === "jobId must use the download:<id> or process:<id> format",
  "malformed job id", bad);

const started = await call("quillon_download_video", { url: env("VIDEO_URL"), name: "clip" });
check(started.jobId.startsWith("download:") && started.kind === "download", "download job", started);
const downloaded = await poll(started.jobId, (j) => j.status === "succeeded", "download");
const video = downloaded.outputs?.[0];
check(video?.assetId && video.path?.endsWith(".mp4"), "download output", downloaded);

// A web page: the video it shows is what arrives.
const fromPage = await call("quillon_download_video", { url: env("PAGE_URL"), name: "from page" });
const pageDone = await poll(fromPage.jobId, (j) => j.status === "succeeded", "page download");
const pageVideo = pageDone.outputs?.[0];
check(pageVideo?.path?.endsWith("/from page.mp4"), "page download output", pageDone);

const extract = await call("quillon_extract_audio", { assetId: video.assetId, format: "mp3", channels: "mono" });
check(extract.jobId.startsWith("process:") && extract.kind === "process", "extract job", extract);
const extracted = await poll(extract.jobId, (j) => j.status === "succeeded", "extraction");
const audio = extracted.outputs?.[0];
check(audio?.assetId && audio.path?.endsWith(".mp3") && audio.assetId !== video.assetId, "audio output", extracted);

const slow = await call("quillon_download_video", { url: env("SLOW_URL"), name: "slow" });
await poll(slow.jobId, (j) => j.status === "running", "slow download");
const cancelling = await call("quillon_cancel_job", { jobId: slow.jobId });
check(cancelling.jobId === slow.jobId, "cancel answer", cancelling);
const deadline = Date.now() + 90_000;
let cancelled = cancelling;
while (cancelled.status !== "cancelled") {
  check(Date.now() < deadline && cancelled.status !== "succeeded", "cancel", cancelled);
  await new Promise((r) => setTimeout(r, 100));
  cancelled = await call("quillon_get_job", { jobId: slow.jobId });
}

await client.close();
console.log(JSON.stringify({ video: video.path, pageVideo: pageVideo.path, audio: audio.path, audioAssetId: audio.assetId }));
