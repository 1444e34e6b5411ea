// The capture view: app and browser capture, the certificate authority,
// the media captured.

import { api, reportError, onEvent, apiKey } from "/assets/api.js";
import { h, append, clear, toast, copyText } from "/assets/dom.js";
import { t } from "/assets/texts.js";

export function renderCapture(main) {
  let stopped = false;
  const modes = h("div", { class: "cards", id: "capture-modes" });
  const sources = h("tbody", { id: "source-rows" });
  const caBox = h("div", { id: "ca-box" });
  main.append(
    h("section", { class: "panel" }, modes),
    h("section", { class: "panel" }, h("h2", {}, t("cap.ca")), caBox),
    h("section", { class: "panel" },
      h("div", { class: "row" }, h("h2", { class: "grow" }, t("cap.sources")),
        h("button", { id: "download-all", onclick: () => downloadAll() }, t("cap.downloadAll")),
        h("button", { class: "danger", onclick: async () => { try { await api("capture/sources", null, { method: "DELETE" }); loadSources(); } catch (e) { reportError(e); } } }, t("cap.clear"))),
      h("table", { class: "list" }, sources)));

  let list = [];

  // A browser started with this sends everything but local addresses
  // through the proxy.
  function browserCommand(proxy) {
    return "chromium --proxy-server=" + proxy + " --proxy-bypass-list=\"localhost;127.0.0.1;[::1]\"";
  }

  function modeCard(kind, st) {
    const running = !!(st && st.running);
    const prefix = kind === "app" ? "capture/" : "capture/browser/";
    const proxy = st && st.proxyUrl;
    return h("div", { class: "card", id: "capture-" + kind, dataset: { running: String(running) } },
      h("div", { class: "row" }, h("h3", { class: "grow" }, t(kind === "app" ? "cap.app" : "cap.browser")),
        h("span", { class: "badge " + (running ? "running" : "off") }, t(running ? "cap.running" : "cap.stopped"))),
      proxy ? h("div", { class: "row" }, h("span", { class: "muted small" }, t("cap.proxy")), h("span", { class: "mono grow" }, proxy),
        h("button", { onclick: () => copyText(proxy) }, t("common.copy"))) : null,
      kind === "browser" && proxy ? h("div", { class: "muted small" }, t("cap.browserHint", { proxy })) : null,
      kind === "browser" && proxy ? h("div", { class: "row" },
        h("span", { class: "mono grow", id: "browser-command" }, browserCommand(proxy)),
        h("button", { onclick: () => copyText(browserCommand(proxy)) }, t("common.copy"))) : null,
      kind === "app" && st && st.systemProxy ? h("div", { class: "muted small" }, t("cap.systemProxy") + ": " +
        (st.systemProxy.enabled ? t("common.yes") : t("common.no")) + (st.systemProxy.error ? " — " + st.systemProxy.error : "")) : null,
      st && st.error ? h("div", { class: "notice error" }, st.error) : null,
      h("div", { class: "row end" },
        h("button", { class: running ? "" : "primary", id: "capture-" + kind + "-toggle", onclick: async () => {
          try { await api(prefix + (running ? "stop" : "start"), {}); await loadStatus(); } catch (e) { reportError(e); await loadStatus(); }
        } }, t(running ? "cap.stop" : "cap.start"))));
  }

  function drawCA(cert) {
    clear(caBox);
    if (!cert) { caBox.append(h("div", { class: "muted" }, t("common.unavailable"))); return; }
    append(caBox, [
      h("div", { class: "row" },
        h("span", { class: "badge " + (cert.trusted ? "trusted" : "off") }, t(cert.trusted ? "cap.trusted" : "cap.untrusted")),
        cert.caPath ? h("span", { class: "mono grow" }, cert.caPath) : h("span", { class: "grow" }),
        h("button", { class: "primary", id: "ca-install", onclick: async () => { try { await api("capture/certificate/install", {}); loadStatus(); } catch (e) { reportError(e); } } }, t("cap.install")),
        h("button", { id: "ca-uninstall", onclick: async () => { try { await api("capture/certificate/uninstall", {}); loadStatus(); } catch (e) { reportError(e); } } }, t("cap.uninstall")),
        h("a", { class: "button", href: "/api/v1/capture/certificate/download", download: "quillon-ca.crt" }, t("cap.downloadCa"))),
      cert.error ? h("div", { class: "notice error" }, cert.error) : null]);
  }

  async function loadStatus() {
    try {
      const [app, browser] = await Promise.all([api("capture/status"), api("capture/browser/status")]);
      clear(modes).append(modeCard("app", app), modeCard("browser", browser));
      drawCA(app && app.certificate);
    } catch (e) {
      clear(modes).append(h("div", { class: "notice error" }, e.message));
      drawCA(null);
    }
  }

  function sourceRow(s) {
    const headersBox = h("div", {});
    return h("tr", { dataset: { id: s.id, type: s.type } },
      h("td", { class: "name-cell" },
        h("div", { class: "title" }, s.name || s.displayUrl || s.url),
        h("div", { class: "url" }, s.url),
        h("div", { class: "url" }, [s.type, s.appName, s.captureMode, s.documentURL && s.documentURL !== s.url ? s.documentURL : null].filter(Boolean).join(" · ")),
        headersBox),
      h("td", { class: "actions" },
        s.headers ? h("button", { onclick: () => {
          if (headersBox.firstChild) clear(headersBox);
          else headersBox.append(h("pre", { class: "log" }, s.headers));
        } }, t("cap.headers")) : null,
        h("button", { class: "primary", dataset: { action: "download" }, onclick: () => downloadSource(s) }, t("cap.download")),
        h("button", { class: "danger", onclick: async () => { try { await api("capture/sources/" + encodeURIComponent(s.id), null, { method: "DELETE" }); loadSources(); } catch (e) { reportError(e); } } }, t("common.delete"))));
  }

  function drawSources() {
    clear(sources);
    if (!list.length) sources.append(h("tr", {}, h("td", { class: "muted" }, t("cap.noSources"))));
    for (const s of list) sources.append(sourceRow(s));
  }

  async function loadSources() {
    try { list = (await api("capture/sources")) || []; } catch { list = []; }
    drawSources();
  }

  async function downloadSource(s) {
    try {
      await api("tasks/create", { url: s.url, name: "", headers: s.headers || "", downloadNow: true });
      toast(t("dl.added", { created: 1, duplicated: 0 }));
    } catch (e) { reportError(e); }
  }

  async function downloadAll() {
    for (const s of list) await downloadSource(s);
  }

  const off = onEvent((name, data) => {
    if (stopped) return;
    if (name === "app-capture:source" && data && data.id) {
      const i = list.findIndex((s) => s.id === data.id);
      if (i >= 0) list[i] = data; else list.push(data);
      drawSources();
    } else if (name === "app-capture:sources" && data && Array.isArray(data.removed)) {
      // The oldest sources made room for new ones.
      const gone = new Set(data.removed);
      list = list.filter((s) => !gone.has(s.id));
      drawSources();
    } else if (name === "app-capture:status") loadStatus();
    else if (name === "app-capture:error" && data) toast(data.message || String(data), "error");
  });
  // Without the event stream (mode "server") sources are polled.
  const poll = apiKey() ? setInterval(() => { loadSources(); }, 3000) : null;
  loadStatus();
  loadSources();
  return () => { stopped = true; off(); if (poll) clearInterval(poll); };
}
