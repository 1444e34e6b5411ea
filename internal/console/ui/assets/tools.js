// The tools view: probing a URL, extracting audio, conversions.

import { api, reportError, parseHeaderLines } from "/assets/api.js";
import { h, append, clear, toast, field, progressCell } from "/assets/dom.js";
import { t } from "/assets/texts.js";

export function renderTools(main) {
  let stopped = false;
  const url = h("input", { type: "url", id: "probe-url", placeholder: "https://…/master.m3u8" });
  const headers = h("textarea", { id: "probe-headers", rows: "2" });
  const out = h("div", { id: "probe-out" });
  const probe = async () => {
    clear(out).append(h("div", { class: "muted" }, t("common.loading")));
    try {
      const info = await api("media/probe", { url: url.value.trim(), headers: parseHeaderLines(headers.value) });
      clear(out).append(h("dl", { class: "kv", id: "probe-info" },
        h("dt", {}, t("tools.duration")), h("dd", {}, info.duration || "–"),
        h("dt", {}, t("tools.resolution")), h("dd", {}, info.resolution || "–"),
        h("dt", {}, t("tools.fps")), h("dd", {}, info.fps ? String(info.fps) : "–"),
        h("dt", {}, t("tools.size")), h("dd", {}, info.size || "–")));
    } catch (e) { clear(out).append(h("div", { class: "notice error" }, e.message)); }
  };
  const variants = async () => {
    clear(out).append(h("div", { class: "muted" }, t("common.loading")));
    try {
      const r = await api("media/playlist", { url: url.value.trim(), headers: parseHeaderLines(headers.value) });
      const rows = (r.variants || []).map((v) => h("tr", {},
        h("td", { class: "name-cell" }, h("div", { class: "title" }, v.name || v.resolution || v.url), h("div", { class: "url" }, v.url)),
        h("td", {}, v.resolution || ""), h("td", {}, v.bandwidth ? Math.round(v.bandwidth / 1000) + " kbit/s" : ""),
        h("td", {}, v.codecs || ""),
        h("td", { class: "actions" }, h("button", { class: "primary", onclick: async () => {
          try { await api("tasks/create", { url: v.url, headers: parseHeaderLines(headers.value), downloadNow: true }); toast(t("dl.added", { created: 1, duplicated: 0 })); } catch (e) { reportError(e); }
        } }, t("tools.pick")))));
      clear(out).append(h("table", { class: "list", id: "variant-table" },
        h("thead", {}, h("tr", {}, h("th", {}, t("dl.col.name")), h("th", {}, t("tools.resolution")), h("th", {}, t("tools.bandwidth")), h("th", {}, t("tools.codecs")), h("th", {}, ""))),
        h("tbody", {}, rows)));
    } catch (e) { clear(out).append(h("div", { class: "notice error" }, e.message)); }
  };

  const convRows = h("tbody", { id: "conversion-rows" });
  const convPath = h("input", { type: "text", id: "conv-path" });
  const convFormat = h("select", { id: "conv-format" }, ["mp3", "m4a", "wav", "flac", "opus", "ogg"].map((f) => h("option", { value: f }, f)));
  const convQuality = h("select", { id: "conv-quality" }, ["high", "balanced", "compact"].map((q) => h("option", { value: q, selected: q === "balanced" }, q)));
  const loadConversions = async () => {
    try {
      const r = await api("conversions/list", { page: 1, pageSize: 50 });
      clear(convRows);
      for (const c of (r && r.list) || []) {
        convRows.append(h("tr", {},
          h("td", { class: "name-cell" }, h("div", { class: "title" }, c.name || c.path), h("div", { class: "url" }, c.path),
            c.outputPath ? h("div", { class: "url" }, t("tools.output") + ": " + c.outputPath) : null),
          h("td", {}, [c.outputFormat, c.quality].filter(Boolean).join(" · ")),
          h("td", { class: "actions" },
            h("button", { class: "primary", onclick: async (e) => {
              e.target.disabled = true;
              try { await api("conversions/start", { id: c.id }); } catch (err) { reportError(err); }
              loadConversions();
            } }, t("tools.start")),
            h("button", { class: "danger", onclick: async () => { try { await api("conversions/delete", { id: c.id }); loadConversions(); } catch (err) { reportError(err); } } }, t("common.delete")))));
      }
      if (!convRows.firstChild) convRows.append(h("tr", {}, h("td", { class: "muted" }, t("common.none"))));
    } catch (e) { clear(convRows).append(h("tr", {}, h("td", { class: "muted" }, e.message))); }
  };

  // Read again on focus: downloads finish while the page is open.
  const assetSelect = h("select", { id: "extract-asset", onfocus: () => loadAssets() });
  const extractFormat = h("select", { id: "extract-format" }, ["mp3", "m4a", "wav", "flac", "opus", "ogg"].map((f) => h("option", { value: f }, f)));
  const jobBox = h("div", { id: "job-box" });
  const loadAssets = async () => {
    try {
      const r = await api("tasks/list", { page: 1, pageSize: 100, filter: "done" });
      const keep = assetSelect.value;
      clear(assetSelect);
      for (const task of (r && r.list) || []) {
        if (task.assetId) assetSelect.append(h("option", { value: task.assetId, selected: task.assetId === keep }, task.name || task.url));
      }
    } catch { /* the list stays empty */ }
  };
  let jobTimer = null;
  const followJob = async (jobId) => {
    try {
      const job = await api("automation/jobs/get", { jobId });
      append(clear(jobBox), [h("div", {}, t("tools.job", { id: job.jobId, status: job.status })),
        progressCell(job.progress || (job.status === "succeeded" ? 100 : 0), job.speed, job.status === "succeeded" ? "success" : job.status),
        job.error ? h("div", { class: "notice error" }, job.error) : null,
        (job.outputs || []).map((o) => h("div", { class: "mono" }, o.path || o.name))]);
      if (!stopped && !["succeeded", "failed", "cancelled"].includes(job.status)) jobTimer = setTimeout(() => followJob(jobId), job.nextPollMs || 1500);
    } catch (e) { clear(jobBox).append(h("div", { class: "notice error" }, e.message)); }
  };

  main.append(
    h("section", { class: "panel" }, h("h2", {}, t("tools.probe")),
      h("div", { class: "stack" }, field(t("tools.url"), url), field(t("tools.headers"), headers),
        h("div", { class: "row end" }, h("button", { id: "probe-run", onclick: probe }, t("tools.probeRun")), h("button", { id: "variants-run", onclick: variants }, t("tools.variants")))),
      out),
    h("section", { class: "panel" }, h("h2", {}, t("tools.extract")),
      h("div", { class: "row" }, h("div", { class: "grow" }, field(t("tools.asset"), assetSelect)), field(t("tools.format"), extractFormat),
        h("button", { class: "primary", id: "extract-run", onclick: async () => {
          if (!assetSelect.value) return;
          try {
            const job = await api("automation/processes", { operation: "extract_audio", assetId: assetSelect.value, settings: { format: extractFormat.value } });
            followJob(job.jobId);
          } catch (e) { reportError(e); }
        } }, t("tools.extract"))),
      jobBox),
    h("section", { class: "panel" }, h("h2", {}, t("tools.conversions")),
      h("form", { class: "row", onsubmit: async (e) => {
        e.preventDefault();
        try { await api("conversions/add", { path: convPath.value.trim(), name: "", outputFormat: convFormat.value, quality: convQuality.value }); convPath.value = ""; loadConversions(); } catch (err) { reportError(err); }
      } }, h("div", { class: "grow" }, field(t("tools.path"), convPath)), field(t("tools.format"), convFormat), field(t("tools.quality"), convQuality),
      h("button", { type: "submit" }, t("tools.add"))),
      h("table", { class: "list" }, convRows)));
  loadConversions();
  loadAssets();
  return () => { stopped = true; clearTimeout(jobTimer); };
}
