// An MCP agent that waits instead of polling: the official TypeScript SDK
// client starts a download the file server holds open and asks
// quillon_get_job to wait for it with a progress handler. It prints one
// JSON line with the answer, the progress notifications and the time the
// call took. Any failure exits non-zero with the reason.
//
// Environment: MCP_URL, MCP_TOKEN, SLOW_URL (a download the test releases
// a while after it began).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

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
const client = new Client({ name: "quillon-e2e-waiting-agent", version: "1.0.0" });
await client.connect(transport);

const { tools } = await client.listTools();
const getJob = tools.find((t) => t.name === "quillon_get_job");
check(getJob?.inputSchema?.properties?.waitSeconds?.maximum === 60, "waitSeconds in the schema", getJob);

const tooLong = await client.callTool({ name: "quillon_get_job", arguments: { jobId: "download:x", waitSeconds: 61 } });
check(tooLong.isError === true && tooLong.content[0].text.includes("between 0 and 60"), "waitSeconds bound", tooLong);

const started = await client.callTool({ name: "quillon_download_video", arguments: { url: env("SLOW_URL"), name: "waited" } });
check(!started.isError, "download", started);
const jobId = started.structuredContent.jobId;

const progress = [];
const began = Date.now();
const waited = await client.callTool(
  { name: "quillon_get_job", arguments: { jobId, waitSeconds: 60 } },
  CallToolResultSchema,
  { onprogress: (p) => progress.push(p), timeout: 90_000 },
);
const tookMs = Date.now() - began;
check(!waited.isError, "waited get_job", waited);

// Without a progress handler the same call answers at once for a job that
// is already final.
const again = await client.callTool({ name: "quillon_get_job", arguments: { jobId, waitSeconds: 60 } });
check(!again.isError && again.structuredContent.status === waited.structuredContent.status, "second wait", again);

await client.close();
console.log(JSON.stringify({ job: waited.structuredContent, progress, tookMs }));
