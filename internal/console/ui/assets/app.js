// Quillon's web console. Plain DOM: every text that came from outside (task
// names, URLs, log lines, plugin texts, capture sources) is set through
// textContent or attribute values, never parsed as HTML.

const KEY_STORE = "quillon.apiKey";        // sessionStorage: gone with the tab
const LANG_STORE = "quillon.lang";         // localStorage
const PLAYER_STORE = "quillon.playerUrl";  // localStorage

// ---------------------------------------------------------------- texts

const TEXTS = {
  en: {
    "app.title": "Quillon",
    "nav.downloads": "Downloads", "nav.capture": "Capture", "nav.tools": "Tools", "nav.plugins": "Plugins",
    "nav.settings": "Settings", "nav.skip": "Skip to content",
    "lang.switch": "中文", "lang.label": "Language",
    "common.save": "Save", "common.cancel": "Cancel", "common.delete": "Delete", "common.close": "Close",
    "common.copy": "Copy", "common.copied": "Copied", "common.refresh": "Refresh", "common.loading": "Loading…",
    "common.none": "Nothing here yet.", "common.prev": "Previous", "common.next": "Next",
    "common.page": "Page {page} of {pages}", "common.error": "Error: {message}", "common.yes": "Yes", "common.no": "No",
    "common.unavailable": "This engine does not offer this yet.",
    "auth.setupTitle": "Set the API key", "auth.setupHint": "This engine runs in server mode and has no key yet. Choose one; every client will need it.",
    "auth.signinTitle": "Sign in", "auth.signinHint": "This engine runs in server mode. Enter its API key.",
    "auth.key": "API key", "auth.submit": "Continue", "auth.wrong": "The key was refused.", "auth.signout": "Sign out",
    "dl.new": "New downloads", "dl.urls": "URLs, one per line", "dl.name": "Name (one URL only)", "dl.folder": "Folder",
    "dl.headers": "Request headers, one per line (Name: value)", "dl.now": "Start now", "dl.add": "Add",
    "dl.added": "{created} added, {duplicated} already listed", "dl.noUrl": "Paste at least one URL.",
    "dl.tasks": "Tasks", "dl.search": "Search this page", "dl.filter": "Show",
    "dl.filter.all": "All", "dl.filter.list": "Unfinished", "dl.filter.done": "Finished",
    "dl.col.name": "Name", "dl.col.status": "Status", "dl.col.progress": "Progress", "dl.col.actions": "Actions",
    "dl.start": "Start", "dl.stop": "Stop", "dl.resume": "Resume", "dl.log": "Log", "dl.watch": "Watch",
    "dl.selected": "Selected: {n}", "dl.startSelected": "Start selected", "dl.deleteSelected": "Delete selected",
    "dl.confirmDelete": "Remove {n} task(s) from the list?",
    "dl.deleteFiles": "Also delete the downloaded files", "dl.filesStay": "Downloaded files stay on disk unless you tick the box.",
    "dl.filesKept": "{name} was kept: {error}", "dl.filesRemoved": "{n} file(s) deleted from disk.",
    "dl.file": "File", "dl.missing": "file missing", "dl.follow": "Follow", "dl.logTitle": "Log of {name}",
    "dl.extract": "Extract audio",
    "status.ready": "ready", "status.waiting": "waiting", "status.downloading": "downloading", "status.success": "finished",
    "status.failed": "failed", "status.stopped": "stopped",
    "cap.app": "App capture", "cap.browser": "Browser capture", "cap.start": "Start", "cap.stop": "Stop",
    "cap.running": "running", "cap.stopped": "stopped", "cap.proxy": "Proxy", "cap.systemProxy": "System proxy",
    "cap.ca": "Certificate authority", "cap.trusted": "trusted", "cap.untrusted": "not trusted",
    "cap.install": "Install", "cap.uninstall": "Uninstall", "cap.downloadCa": "Download the CA certificate",
    "cap.sources": "Captured media", "cap.download": "Download", "cap.downloadAll": "Download all",
    "cap.clear": "Clear", "cap.headers": "Headers", "cap.noSources": "No media captured yet.",
    "cap.browserHint": "Point a browser at the proxy (for example chromium --proxy-server={proxy}).",
    "tools.probe": "Look before downloading", "tools.url": "URL", "tools.headers": "Headers (optional)",
    "tools.probeRun": "Probe", "tools.variants": "List variants", "tools.duration": "Duration",
    "tools.resolution": "Resolution", "tools.fps": "Frame rate", "tools.size": "Size", "tools.bandwidth": "Bandwidth",
    "tools.codecs": "Codecs", "tools.pick": "Download this",
    "tools.conversions": "Conversions", "tools.path": "File path", "tools.format": "Format", "tools.quality": "Quality",
    "tools.add": "Add", "tools.start": "Convert", "tools.output": "Output",
    "tools.extract": "Extract audio", "tools.asset": "Finished download", "tools.job": "Job {id}: {status}",
    "plg.title": "Plugins", "plg.import": "Import a plugin", "plg.file": "ZIP archive", "plg.fromUrl": "or from a URL",
    "plg.importRun": "Import", "plg.imported": "Plugin imported.", "plg.enabled": "Enabled", "plg.rules": "Match rules (one per line)",
    "plg.saveRules": "Save rules", "plg.settings": "Advanced settings", "plg.saveSettings": "Save settings",
    "plg.saved": "Saved.", "plg.confirmDelete": "Delete the plugin {name}?", "plg.version": "Version {v}",
    "plg.default": "default", "plg.by": "by {author}",
    "set.title": "Settings", "set.local": "Download folder", "set.proxy": "Proxy for downloads",
    "set.proxySwitch": "Use the proxy for downloads", "set.maxRunner": "Downloads at once",
    "set.maxConversionRunner": "Conversions at once", "set.deleteSegments": "Delete temporary segments",
    "set.mcpEnabled": "Serve the MCP endpoint for AI agents (/mcp)", "set.mcpToken": "MCP token",
    "set.show": "Show", "set.hide": "Hide", "set.player": "Player address (for \"Watch\" links)",
    "set.mode": "Mode", "set.saved": "Settings saved.",
  },
  "zh-CN": {
    "app.title": "Quillon",
    "nav.downloads": "下载", "nav.capture": "嗅探", "nav.tools": "工具", "nav.plugins": "插件",
    "nav.settings": "设置", "nav.skip": "跳到内容",
    "lang.switch": "English", "lang.label": "语言",
    "common.save": "保存", "common.cancel": "取消", "common.delete": "删除", "common.close": "关闭",
    "common.copy": "复制", "common.copied": "已复制", "common.refresh": "刷新", "common.loading": "加载中…",
    "common.none": "暂无内容。", "common.prev": "上一页", "common.next": "下一页",
    "common.page": "第 {page} / {pages} 页", "common.error": "错误：{message}", "common.yes": "是", "common.no": "否",
    "common.unavailable": "此引擎暂不提供该功能。",
    "auth.setupTitle": "设置 API 密钥", "auth.setupHint": "此引擎以服务器模式运行，尚未设置密钥。请设置一个，所有客户端都需要它。",
    "auth.signinTitle": "登录", "auth.signinHint": "此引擎以服务器模式运行，请输入 API 密钥。",
    "auth.key": "API 密钥", "auth.submit": "继续", "auth.wrong": "密钥不正确。", "auth.signout": "退出",
    "dl.new": "新建下载", "dl.urls": "链接，每行一个", "dl.name": "名称（仅一个链接时）", "dl.folder": "文件夹",
    "dl.headers": "请求头，每行一个（名称: 值）", "dl.now": "立即开始", "dl.add": "添加",
    "dl.added": "已添加 {created} 个，{duplicated} 个已在列表中", "dl.noUrl": "请至少粘贴一个链接。",
    "dl.tasks": "任务", "dl.search": "在本页搜索", "dl.filter": "显示",
    "dl.filter.all": "全部", "dl.filter.list": "未完成", "dl.filter.done": "已完成",
    "dl.col.name": "名称", "dl.col.status": "状态", "dl.col.progress": "进度", "dl.col.actions": "操作",
    "dl.start": "开始", "dl.stop": "停止", "dl.resume": "继续", "dl.log": "日志", "dl.watch": "观看",
    "dl.selected": "已选 {n} 个", "dl.startSelected": "开始所选", "dl.deleteSelected": "删除所选",
    "dl.confirmDelete": "从列表中移除 {n} 个任务？",
    "dl.deleteFiles": "同时删除已下载的文件", "dl.filesStay": "不勾选时，已下载的文件会保留在磁盘上。",
    "dl.filesKept": "{name} 已保留：{error}", "dl.filesRemoved": "已从磁盘删除 {n} 个文件。",
    "dl.file": "文件", "dl.missing": "文件不存在", "dl.follow": "跟随", "dl.logTitle": "{name} 的日志",
    "dl.extract": "提取音频",
    "status.ready": "就绪", "status.waiting": "等待中", "status.downloading": "下载中", "status.success": "已完成",
    "status.failed": "失败", "status.stopped": "已停止",
    "cap.app": "应用嗅探", "cap.browser": "浏览器嗅探", "cap.start": "开始", "cap.stop": "停止",
    "cap.running": "运行中", "cap.stopped": "已停止", "cap.proxy": "代理", "cap.systemProxy": "系统代理",
    "cap.ca": "根证书", "cap.trusted": "已信任", "cap.untrusted": "未信任",
    "cap.install": "安装", "cap.uninstall": "卸载", "cap.downloadCa": "下载根证书",
    "cap.sources": "已嗅探的媒体", "cap.download": "下载", "cap.downloadAll": "全部下载",
    "cap.clear": "清空", "cap.headers": "请求头", "cap.noSources": "尚未嗅探到媒体。",
    "cap.browserHint": "让浏览器使用该代理（例如 chromium --proxy-server={proxy}）。",
    "tools.probe": "下载前查看", "tools.url": "链接", "tools.headers": "请求头（可选）",
    "tools.probeRun": "探测", "tools.variants": "列出清晰度", "tools.duration": "时长",
    "tools.resolution": "分辨率", "tools.fps": "帧率", "tools.size": "大小", "tools.bandwidth": "码率",
    "tools.codecs": "编码", "tools.pick": "下载此项",
    "tools.conversions": "格式转换", "tools.path": "文件路径", "tools.format": "格式", "tools.quality": "质量",
    "tools.add": "添加", "tools.start": "转换", "tools.output": "输出",
    "tools.extract": "提取音频", "tools.asset": "已完成的下载", "tools.job": "任务 {id}：{status}",
    "plg.title": "插件", "plg.import": "导入插件", "plg.file": "ZIP 压缩包", "plg.fromUrl": "或从链接导入",
    "plg.importRun": "导入", "plg.imported": "插件已导入。", "plg.enabled": "已启用", "plg.rules": "匹配规则（每行一条）",
    "plg.saveRules": "保存规则", "plg.settings": "高级设置", "plg.saveSettings": "保存设置",
    "plg.saved": "已保存。", "plg.confirmDelete": "删除插件 {name}？", "plg.version": "版本 {v}",
    "plg.default": "默认", "plg.by": "作者 {author}",
    "set.title": "设置", "set.local": "下载目录", "set.proxy": "下载代理",
    "set.proxySwitch": "下载时使用代理", "set.maxRunner": "同时下载数",
    "set.maxConversionRunner": "同时转换数", "set.deleteSegments": "删除临时分片",
    "set.mcpEnabled": "为 AI 代理提供 MCP 端点（/mcp）", "set.mcpToken": "MCP 令牌",
    "set.show": "显示", "set.hide": "隐藏", "set.player": "播放器地址（用于“观看”链接）",
    "set.mode": "模式", "set.saved": "设置已保存。",
  },
};

function pickLanguage() {
  const stored = localStorage.getItem(LANG_STORE);
  if (stored && TEXTS[stored]) return stored;
  for (const l of navigator.languages || [navigator.language || "en"]) {
    if (/^zh/i.test(l)) return "zh-CN";
    if (/^en/i.test(l)) return "en";
  }
  return "en";
}

let lang = pickLanguage();

export function t(key, vars) {
  let s = (TEXTS[lang] && TEXTS[lang][key]) || TEXTS.en[key] || key;
  if (vars) s = s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return s;
}

// ---------------------------------------------------------------- DOM

// h("button", {class: "x", onclick: f}, "text", child...): children that are
// strings become text nodes, so nothing is ever parsed as markup.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "value") el.value = v;
    else if (k === "checked") el.checked = !!v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

function toast(message, kind) {
  let box = document.getElementById("toasts");
  if (!box) {
    box = h("div", { id: "toasts", role: "status" });
    document.body.append(box);
  }
  const el = h("div", { class: "toast " + (kind || "") }, message);
  box.append(el);
  setTimeout(() => el.remove(), kind === "error" ? 8000 : 4000);
}

function field(label, input, hint) {
  return h("label", { class: "field" }, label, input, hint ? h("span", { class: "hint" }, hint) : null);
}

function check(label, input) {
  return h("label", { class: "check" }, input, label);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast(t("common.copied"));
  } catch {
    // Pages on a plain-http network address have no clipboard API; select
    // the text for the user instead.
    const area = h("textarea", { readonly: true }, text);
    document.body.append(area);
    area.select();
    document.execCommand && document.execCommand("copy");
    area.remove();
    toast(t("common.copied"));
  }
}

// ---------------------------------------------------------------- API

export class ApiError extends Error {
  constructor(code, message, data) {
    super(message || code);
    this.code = code;
    this.data = data === undefined ? null : data;
  }
}

function authHeaders() {
  const headers = { "Accept-Language": lang === "zh-CN" ? "zh-CN,zh;q=0.9" : "en" };
  const key = sessionStorage.getItem(KEY_STORE);
  if (key) headers["X-AUTH-APIKEY"] = key;
  return headers;
}

// Calls a route of /api/v1 and returns the envelope's data; a failing code
// becomes an ApiError carrying the engine's message.
export async function api(path, body, options = {}) {
  const method = options.method || (body === undefined ? "GET" : "POST");
  const init = { method, headers: authHeaders(), credentials: "same-origin", cache: "no-store" };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined && body !== null) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let resp;
  try {
    resp = await fetch("/api/v1/" + path, init);
  } catch (e) {
    throw new ApiError("network", "the engine did not answer (" + e.message + ")");
  }
  if (resp.status === 404) throw new ApiError("404", t("common.unavailable"));
  const text = await resp.text();
  let env;
  try {
    env = JSON.parse(text);
  } catch {
    throw new ApiError(String(resp.status), text.trim() || resp.statusText);
  }
  if (env && typeof env === "object" && "code" in env) {
    if (String(env.code) === "0") return env.data;
    const err = new ApiError(String(env.code), env.message, env.data);
    if (err.code === "10010") onSignInNeeded();
    throw err;
  }
  return env;
}

function reportError(e) {
  toast(t("common.error", { message: e && e.message ? e.message : String(e) }), "error");
}

// ---------------------------------------------------------------- live events

const listeners = new Set();
let events = null;

// The event stream cannot carry the API key header, so with a key (mode
// "server") the console polls instead of listening.
function connectEvents() {
  if (events || sessionStorage.getItem(KEY_STORE) || !window.EventSource) return;
  events = new EventSource("/api/v1/events");
  const names = ["download-start", "download-ready", "download-success", "download-failed", "download-stop",
    "download-item-notifier", "app-capture:status", "app-capture:source", "app-capture:error"];
  for (const name of names) {
    events.addEventListener(name, (ev) => {
      let data = null;
      try { data = JSON.parse(ev.data); } catch { data = ev.data; }
      for (const fn of listeners) fn(name, data);
    });
  }
}

function onEvent(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// ---------------------------------------------------------------- shell

const state = { view: null, stopView: null, signedIn: false };

const VIEWS = {
  downloads: { title: "nav.downloads", render: renderDownloads },
  capture: { title: "nav.capture", render: renderCapture },
  tools: { title: "nav.tools", render: renderTools },
  plugins: { title: "nav.plugins", render: renderPlugins },
  settings: { title: "nav.settings", render: renderSettings },
};

function currentView() {
  const name = location.hash.replace(/^#\/?/, "").split("/")[0];
  return VIEWS[name] ? name : "downloads";
}

function renderShell() {
  const app = clear(document.getElementById("app"));
  document.documentElement.lang = lang;
  document.title = t("app.title");
  const view = currentView();
  const nav = h("nav", { class: "tabs", "aria-label": "Sections" },
    Object.entries(VIEWS).map(([name, v]) =>
      h("a", { href: "#/" + name, "aria-current": name === view ? "page" : null, id: "nav-" + name }, t(v.title))));
  const langButton = h("button", {
    id: "lang-switch", "aria-label": t("lang.label"),
    onclick: () => {
      lang = lang === "en" ? "zh-CN" : "en";
      localStorage.setItem(LANG_STORE, lang);
      route();
    },
  }, t("lang.switch"));
  const signOut = sessionStorage.getItem(KEY_STORE)
    ? h("button", { id: "sign-out", onclick: () => { sessionStorage.removeItem(KEY_STORE); location.reload(); } }, t("auth.signout"))
    : null;
  const main = h("main", { id: "main", tabindex: "-1" });
  app.append(
    h("a", { class: "skip", href: "#main", onclick: (e) => { e.preventDefault(); main.focus(); } }, t("nav.skip")),
    h("header", { class: "top" },
      h("div", { class: "brand" }, h("img", { src: "/favicon.svg", alt: "" }), t("app.title")),
      nav,
      h("div", { class: "top-tools" }, langButton, signOut)),
    main);
  return main;
}

function route() {
  if (state.stopView) state.stopView();
  state.stopView = null;
  if (!state.signedIn) return;
  const main = renderShell();
  const name = currentView();
  state.view = name;
  const stop = VIEWS[name].render(main);
  state.stopView = typeof stop === "function" ? stop : null;
}

// ---------------------------------------------------------------- sign-in

let signInShown = false;

function onSignInNeeded() {
  if (signInShown) return;
  sessionStorage.removeItem(KEY_STORE);
  state.signedIn = false;
  if (state.stopView) state.stopView();
  state.stopView = null;
  showSignIn();
}

async function showSignIn() {
  signInShown = true;
  const app = clear(document.getElementById("app"));
  let setuped = true;
  try {
    const r = await api("auth/is-setup", {});
    setuped = !!(r && r.setuped);
  } catch (e) {
    reportError(e);
  }
  const input = h("input", { type: "password", id: "api-key", autocomplete: setuped ? "current-password" : "new-password", required: true });
  const message = h("div", { id: "signin-message", role: "alert" });
  const form = h("form", {
    class: "stack",
    onsubmit: async (e) => {
      e.preventDefault();
      clear(message);
      const key = input.value;
      if (!key) return;
      try {
        if (!setuped) await api("auth/setup-auth", { apiKey: key });
        else await api("auth/signin", { apiKey: key });
        sessionStorage.setItem(KEY_STORE, key);
        // The check above only compares; prove the key on a guarded route.
        await api("healthy");
        signInShown = false;
        state.signedIn = true;
        connectEvents();
        route();
      } catch (err) {
        sessionStorage.removeItem(KEY_STORE);
        message.append(h("div", { class: "notice error" }, err.code === "10010" ? t("auth.wrong") : err.message));
      }
    },
  },
  field(t("auth.key"), input),
  h("button", { class: "primary", type: "submit", id: "signin-submit" }, t("auth.submit")),
  message);
  app.append(h("section", { class: "panel signin" },
    h("h2", {}, t(setuped ? "auth.signinTitle" : "auth.setupTitle")),
    h("p", { class: "muted" }, t(setuped ? "auth.signinHint" : "auth.setupHint")),
    form));
  input.focus();
}

// ---------------------------------------------------------------- downloads

function statusBadge(status) {
  return h("span", { class: "badge " + status, dataset: { status } }, t("status." + status));
}

function progressCell(percent, speed, status) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  const shown = status === "success" ? 100 : p;
  const bar = h("div", {});
  bar.style.width = shown + "%";
  return h("div", { class: "progress" },
    h("div", { class: "figures" }, shown.toFixed(1) + "%", speed ? " · " + speed : ""),
    h("div", { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(Math.round(shown)) }, bar));
}

function parseHeaderLines(text) {
  return text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean).join("\n");
}

function renderDownloads(main) {
  const view = { page: 1, pageSize: 20, filter: "", search: "", tasks: [], total: 0, progress: new Map(), selected: new Set() };
  let timer = null;
  let stopped = false;

  const urls = h("textarea", { id: "new-urls", rows: "3", placeholder: "https://…" });
  const name = h("input", { type: "text", id: "new-name" });
  const folder = h("input", { type: "text", id: "new-folder", list: "folder-list" });
  const folderList = h("datalist", { id: "folder-list" });
  const headers = h("textarea", { id: "new-headers", rows: "2", placeholder: "Referer: https://…" });
  const now = h("input", { type: "checkbox", id: "new-now", checked: true });
  const addForm = h("form", {
    class: "stack", id: "new-form",
    onsubmit: async (e) => {
      e.preventDefault();
      const lines = urls.value.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
      if (!lines.length) { toast(t("dl.noUrl"), "error"); urls.focus(); return; }
      const common = { folder: folder.value.trim(), headers: parseHeaderLines(headers.value), downloadNow: now.checked };
      try {
        let created = 0, duplicated = 0;
        if (lines.length === 1) {
          const r = await api("tasks/create", { ...common, url: lines[0], name: name.value.trim() });
          if (r && r.duplicated) duplicated = 1; else created = 1;
        } else {
          const r = await api("tasks/batchCreate", { ...common, urls: lines.join("\n") });
          created = r.created; duplicated = r.duplicated;
        }
        toast(t("dl.added", { created, duplicated }));
        urls.value = ""; name.value = "";
        await load();
      } catch (err) { reportError(err); }
    },
  },
  field(t("dl.urls"), urls),
  h("div", { class: "row" }, h("div", { class: "grow" }, field(t("dl.name"), name)), h("div", { class: "grow" }, field(t("dl.folder"), folder)), folderList),
  field(t("dl.headers"), headers),
  h("div", { class: "row" }, check(t("dl.now"), now), h("div", { class: "grow" }), h("button", { class: "primary", type: "submit", id: "new-submit" }, t("dl.add"))));

  const search = h("input", { type: "search", id: "task-search", placeholder: t("dl.search"), "aria-label": t("dl.search"),
    oninput: () => { view.search = search.value.toLowerCase(); draw(); } });
  const filter = h("select", { id: "task-filter", "aria-label": t("dl.filter"),
    onchange: () => { view.filter = filter.value; view.page = 1; load(); } },
  h("option", { value: "" }, t("dl.filter.all")), h("option", { value: "list" }, t("dl.filter.list")), h("option", { value: "done" }, t("dl.filter.done")));
  const selectedInfo = h("span", { class: "muted small", id: "selected-info" });
  const startSel = h("button", { id: "start-selected", onclick: () => batch("start") }, t("dl.startSelected"));
  const deleteSel = h("button", { class: "danger", id: "delete-selected", onclick: () => batch("delete") }, t("dl.deleteSelected"));
  const tbody = h("tbody", { id: "task-rows" });
  const pager = h("div", { class: "pager" });
  const logPanel = h("div", { id: "log-panel" });

  main.append(
    h("section", { class: "panel" }, h("h2", {}, t("dl.new")), addForm),
    h("section", { class: "panel" },
      h("h2", {}, t("dl.tasks")),
      h("div", { class: "row" }, h("div", { class: "grow" }, search), filter, selectedInfo, startSel, deleteSel),
      h("table", { class: "list", id: "task-table" },
        h("thead", {}, h("tr", {}, h("th", {}, ""), h("th", {}, t("dl.col.name")), h("th", {}, t("dl.col.status")),
          h("th", {}, t("dl.col.progress")), h("th", {}, t("dl.col.actions")))),
        tbody),
      pager),
    logPanel);

  async function batch(what) {
    const ids = [...view.selected];
    if (!ids.length) return;
    try {
      if (what === "start") await api("tasks/batchStart", { ids });
      else {
        const choice = await confirmDelete(ids.length);
        if (!choice) return;
        await deleteTasks("tasks/batchDelete", { ids }, choice.files);
        view.selected.clear();
      }
      await load();
    } catch (err) { reportError(err); }
  }

  // The delete confirmation, with the choice to delete the files as well:
  // resolves to null when cancelled, else { files }.
  function confirmDelete(n) {
    return new Promise((resolve) => {
      const files = h("input", { type: "checkbox", id: "delete-files" });
      let answer = null;
      const dialog = h("dialog", { id: "delete-dialog", "aria-labelledby": "delete-question" },
        h("form", { method: "dialog", class: "stack",
          onsubmit: (e) => { if (e.submitter && e.submitter.value === "delete") answer = { files: files.checked }; } },
        h("p", { id: "delete-question" }, t("dl.confirmDelete", { n })),
        check(t("dl.deleteFiles"), files),
        h("p", { class: "muted small" }, t("dl.filesStay")),
        h("div", { class: "row" }, h("div", { class: "grow" }),
          h("button", { type: "submit", value: "cancel", id: "delete-cancel" }, t("common.cancel")),
          h("button", { type: "submit", value: "delete", class: "danger", id: "delete-confirm" }, t("common.delete")))));
      dialog.addEventListener("close", () => { dialog.remove(); resolve(answer); });
      document.body.append(dialog);
      dialog.showModal();
    });
  }

  // Deletes through route; with files, what was removed and the tasks kept
  // (their files could not all go) are told.
  async function deleteTasks(route, body, files) {
    if (!files) { await api(route, body); return; }
    let result;
    try {
      result = await api(route, { ...body, deleteFiles: true });
    } catch (err) {
      if (!err.data || !Array.isArray(err.data.failed)) throw err;
      result = err.data;
      const names = new Map(view.tasks.map((task) => [task.id, task.name || task.url]));
      for (const f of result.failed) toast(t("dl.filesKept", { name: names.get(f.id) || f.id, error: f.error }), "error");
    }
    if (result && result.removed && result.removed.length) toast(t("dl.filesRemoved", { n: result.removed.length }));
  }

  async function act(route, id) {
    try { await api(route, { id }); await load(); } catch (err) { reportError(err); }
  }

  function row(task) {
    const live = view.progress.get(task.id);
    const status = live ? live.status : task.status;
    const box = h("input", { type: "checkbox", "aria-label": task.name || task.url, checked: view.selected.has(task.id),
      onchange: () => { if (box.checked) view.selected.add(task.id); else view.selected.delete(task.id); drawSelection(); } });
    const actions = [];
    if (status === "ready") actions.push(h("button", { onclick: () => act("tasks/start", task.id), dataset: { action: "start" } }, t("dl.start")));
    if (status === "stopped" || status === "failed") actions.push(h("button", { onclick: () => act("tasks/resume", task.id), dataset: { action: "resume" } }, t("dl.resume")));
    if (status === "waiting" || status === "downloading") actions.push(h("button", { onclick: () => act("tasks/stop", task.id), dataset: { action: "stop" } }, t("dl.stop")));
    actions.push(h("button", { onclick: () => openLog(task), dataset: { action: "log" } }, t("dl.log")));
    const player = localStorage.getItem(PLAYER_STORE);
    if (status === "success" && player && /^https?:\/\//i.test(player)) {
      actions.push(h("a", { class: "button", href: player, target: "_blank", rel: "noopener noreferrer", dataset: { action: "watch" } }, t("dl.watch")));
    }
    actions.push(h("button", { class: "danger", dataset: { action: "delete" }, onclick: async () => {
      const choice = await confirmDelete(1);
      if (!choice) return;
      try { await deleteTasks("tasks/delete", { id: task.id }, choice.files); } catch (err) { reportError(err); }
      view.selected.delete(task.id);
      await load();
    } }, t("common.delete")));
    const file = task.file || task.filePath;
    return h("tr", { dataset: { id: task.id, status } },
      h("td", {}, box),
      h("td", { class: "name-cell" },
        h("div", { class: "title" }, task.name || task.url),
        h("div", { class: "url" }, task.url),
        file ? h("div", { class: "url" }, t("dl.file") + ": ", h("span", { class: "mono" }, file),
          task.exist === false ? h("span", { class: "badge failed" }, t("dl.missing")) : null) : null),
      h("td", {}, statusBadge(status)),
      h("td", {}, progressCell(live ? live.percent : (status === "success" ? 100 : 0), live ? live.speed : "", status)),
      h("td", { class: "actions" }, actions));
  }

  function drawSelection() {
    selectedInfo.textContent = view.selected.size ? t("dl.selected", { n: view.selected.size }) : "";
    startSel.disabled = deleteSel.disabled = view.selected.size === 0;
  }

  function draw() {
    clear(tbody);
    const shown = view.tasks.filter((task) => !view.search ||
      (task.name || "").toLowerCase().includes(view.search) || (task.url || "").toLowerCase().includes(view.search));
    if (!shown.length) tbody.append(h("tr", {}, h("td", { colspan: "5", class: "muted" }, t("common.none"))));
    for (const task of shown) tbody.append(row(task));
    const pages = Math.max(1, Math.ceil(view.total / view.pageSize));
    clear(pager).append(
      h("button", { disabled: view.page <= 1, onclick: () => { view.page--; load(); } }, t("common.prev")),
      h("span", { class: "muted small" }, t("common.page", { page: view.page, pages })),
      h("button", { disabled: view.page >= pages, onclick: () => { view.page++; load(); } }, t("common.next")));
    drawSelection();
  }

  async function loadProgress() {
    const r = await api("tasks/progress", {});
    view.progress = new Map((r && r.list ? r.list : []).map((p) => [p.id, p]));
  }

  async function load() {
    try {
      const [list] = await Promise.all([
        api("tasks/list", { page: view.page, pageSize: view.pageSize, filter: view.filter }),
        loadProgress().catch(() => {}),
      ]);
      view.tasks = (list && list.list) || [];
      view.total = (list && list.total) || 0;
      draw();
      schedule();
    } catch (err) { reportError(err); }
  }

  // While anything runs, progress is polled each second and the list is
  // read again when a task changes state.
  function schedule() {
    clearTimeout(timer);
    if (stopped) return;
    const running = view.tasks.some((task) => {
      const live = view.progress.get(task.id);
      const s = live ? live.status : task.status;
      return s === "waiting" || s === "downloading";
    });
    timer = setTimeout(async () => {
      if (stopped) return;
      const before = new Map([...view.progress].map(([id, p]) => [id, p.status]));
      try { await loadProgress(); } catch { /* shown on the next full load */ }
      const changed = [...view.progress].some(([id, p]) => before.get(id) !== p.status);
      if (changed || !running) await load(); else { draw(); schedule(); }
    }, running ? 1000 : 5000);
  }

  let logTimer = null;
  function openLog(task) {
    clearTimeout(logTimer);
    const pre = h("pre", { class: "log", id: "log-text", tabindex: "0" });
    const follow = h("input", { type: "checkbox", id: "log-follow", checked: true });
    clear(logPanel).append(h("section", { class: "panel" },
      h("div", { class: "row" }, h("h2", { class: "grow" }, t("dl.logTitle", { name: task.name || task.url })), check(t("dl.follow"), follow),
        h("button", { onclick: () => { clearTimeout(logTimer); clear(logPanel); } }, t("common.close"))),
      pre));
    const poll = async () => {
      try {
        const text = await api("tasks/logs", { id: task.id });
        if (pre.textContent !== text) {
          pre.textContent = text || "";
          if (follow.checked) pre.scrollTop = pre.scrollHeight;
        }
      } catch (err) { pre.textContent = err.message; }
      if (follow.checked && !stopped) logTimer = setTimeout(poll, 1000);
    };
    follow.addEventListener("change", () => { if (follow.checked) poll(); });
    poll();
    logPanel.scrollIntoView({ block: "nearest" });
  }

  const off = onEvent((name) => { if (name.startsWith("download-")) load(); });
  api("tasks/folders", {}).then((folders) => {
    for (const f of folders || []) folderList.append(h("option", { value: f }));
  }).catch(() => {});
  load();
  return () => { stopped = true; clearTimeout(timer); clearTimeout(logTimer); off(); };
}

// ---------------------------------------------------------------- capture

function renderCapture(main) {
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
    } else if (name === "app-capture:status") loadStatus();
    else if (name === "app-capture:error" && data) toast(data.message || String(data), "error");
  });
  // Without the event stream (mode "server") sources are polled.
  const poll = sessionStorage.getItem(KEY_STORE) ? setInterval(() => { loadSources(); }, 3000) : null;
  loadStatus();
  loadSources();
  return () => { stopped = true; off(); if (poll) clearInterval(poll); };
}

// ---------------------------------------------------------------- tools

function renderTools(main) {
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
  const convFormat = h("select", { id: "conv-format" }, ["mp3", "m4a", "wav", "flac"].map((f) => h("option", { value: f }, f)));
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
  const extractFormat = h("select", { id: "extract-format" }, ["mp3", "m4a", "wav", "flac"].map((f) => h("option", { value: f }, f)));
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

// ---------------------------------------------------------------- plugins

function settingInput(name, def, value) {
  const type = def && typeof def.type === "string" ? def.type : "string";
  const choices = def && (def.options || def.choices || def.enum);
  let input;
  if (type === "boolean") input = h("input", { type: "checkbox", checked: value === true });
  else if (type === "enum" && Array.isArray(choices)) {
    input = h("select", {}, h("option", { value: "" }, ""), choices.map((c) => {
      const v = typeof c === "object" && c !== null ? c.value : c;
      const label = typeof c === "object" && c !== null ? (c.label || c.value) : c;
      return h("option", { value: String(v), selected: String(v) === String(value ?? "") }, String(label));
    }));
  } else if (type === "number") input = h("input", { type: "number", step: "any", value: value ?? "", min: def.min, max: def.max });
  else input = h("input", { type: "text", value: value ?? "" });
  input.name = name;
  input.dataset.type = type;
  return input;
}

function readSetting(input) {
  const type = input.dataset.type;
  if (type === "boolean") return input.checked;
  if (type === "number") return input.value === "" ? null : Number(input.value);
  return input.value;
}

async function openSettings(plugin, box) {
  clear(box).append(h("div", { class: "muted" }, t("common.loading")));
  let data;
  try { data = await api("plugins/" + encodeURIComponent(plugin.id) + "/advancedSettings"); } catch (e) {
    clear(box).append(h("div", { class: "notice error" }, e.message)); return;
  }
  const args = (data.schema && data.schema.args) || {};
  const merged = data.mergedSettings || {};
  const inputs = new Map();
  const fieldFor = (name) => {
    const def = args[name] || {};
    const input = settingInput(name, def, merged[name]);
    inputs.set(name, input);
    const label = def.label || name;
    return def.type === "boolean" ? h("div", {}, check(label, input), def.description ? h("div", { class: "muted small" }, def.description) : null)
      : field(label, input, def.description);
  };
  // Groups list their arguments ("fields" or "args"), or arguments name
  // their group ("group"); whatever no group claims comes last.
  const placed = new Set();
  const sections = [];
  const groups = (data.formLayout && Array.isArray(data.formLayout.groups)) ? data.formLayout.groups : [];
  for (const g of groups) {
    if (!g || typeof g !== "object") continue;
    const names = (Array.isArray(g.fields) ? g.fields : Array.isArray(g.args) ? g.args : [])
      .concat(Object.keys(args).filter((n) => args[n] && args[n].group === g.id));
    const fields = [];
    for (const n of names) {
      const key = typeof n === "object" && n ? n.name || n.key : n;
      if (!(key in args) || placed.has(key)) continue;
      placed.add(key);
      fields.push(fieldFor(key));
    }
    if (!fields.length) continue;
    sections.push(h("fieldset", { class: "stack" }, h("legend", {}, g.label || g.id || ""), g.description ? h("div", { class: "muted small" }, g.description) : null, fields));
  }
  // Arguments without a label are the package's own plumbing ({url} and
  // the like), not settings for people.
  const rest = Object.keys(args).filter((n) => !placed.has(n) && args[n] && typeof args[n] === "object" && args[n].label);
  if (rest.length) sections.push(h("div", { class: "stack" }, rest.map(fieldFor)));
  const message = h("div", { role: "alert" });
  const form = h("form", { class: "stack", onsubmit: async (e) => {
    e.preventDefault();
    clear(message);
    const settings = { ...(data.userSettings || {}) };
    // Only what differs from the package's default is stored, so a later
    // package version's defaults still reach the user.
    for (const [name, input] of inputs) {
      const v = readSetting(input);
      const def = args[name] || {};
      const isDefault = "default" in def && String(def.default) === String(v);
      if (v === "" || v === null || isDefault) delete settings[name]; else settings[name] = v;
    }
    try {
      await api("plugins/updateAdvancedSettings", { pluginId: plugin.id, settings });
      message.append(h("div", { class: "notice ok" }, t("plg.saved")));
    } catch (err) { message.append(h("div", { class: "notice error" }, err.message)); }
  } }, sections, h("div", { class: "row end" }, h("button", { class: "primary", type: "submit" }, t("plg.saveSettings"))), message);
  clear(box).append(form);
}

function renderPlugins(main) {
  const cards = h("div", { class: "cards", id: "plugin-cards" });
  const file = h("input", { type: "file", id: "plugin-file", accept: ".zip,application/zip" });
  const url = h("input", { type: "url", id: "plugin-url", placeholder: "https://…/plugin.zip" });
  const importForm = h("form", { class: "row", id: "plugin-import", onsubmit: async (e) => {
    e.preventDefault();
    try {
      if (file.files && file.files.length) {
        const form = new FormData();
        form.append("file", file.files[0]);
        await api("plugins/import", form);
      } else if (url.value.trim()) {
        await api("plugins/import", { url: url.value.trim() });
      } else return;
      toast(t("plg.imported"));
      file.value = ""; url.value = "";
      load();
    } catch (err) { reportError(err); }
  } }, field(t("plg.file"), file), h("div", { class: "grow" }, field(t("plg.fromUrl"), url)), h("button", { class: "primary", type: "submit", id: "plugin-import-run" }, t("plg.importRun")));

  main.append(h("section", { class: "panel" }, h("h2", {}, t("plg.import")), importForm),
    h("section", { class: "panel" }, h("h2", {}, t("plg.title")), cards));

  function card(p) {
    const enabled = h("input", { type: "checkbox", checked: p.enabled, onchange: async () => {
      try { await api("plugins/setEnabled", { id: p.id, enabled: enabled.checked }); } catch (e) { enabled.checked = !enabled.checked; reportError(e); }
    } });
    let rules = [];
    try { rules = JSON.parse(p.matchRules || "[]") || []; } catch { rules = []; }
    const rulesBox = h("textarea", { rows: "3" }, rules.join("\n"));
    const settingsBox = h("div", {});
    return h("div", { class: "card", dataset: { type: p.type, id: p.id } },
      h("div", { class: "row" }, h("h3", { class: "grow" }, p.name || p.type), check(t("plg.enabled"), enabled)),
      h("div", { class: "muted small" }, [t("plg.version", { v: p.version || "?" }), p.type, p.author ? t("plg.by", { author: p.author }) : null, p.isDeletable ? null : t("plg.default")].filter(Boolean).join(" · ")),
      p.description ? h("div", {}, p.description) : null,
      p.homepage && /^https?:\/\//i.test(p.homepage) ? h("a", { href: p.homepage, target: "_blank", rel: "noopener noreferrer", class: "small" }, p.homepage) : null,
      field(t("plg.rules"), rulesBox),
      h("div", { class: "row end" },
        h("button", { onclick: async () => {
          try { await api("plugins/updateRules", { id: p.id, rules: rulesBox.value.split(/\r?\n/).map((l) => l.trim()).filter(Boolean) }); toast(t("plg.saved")); } catch (e) { reportError(e); }
        } }, t("plg.saveRules")),
        h("button", { onclick: () => { if (settingsBox.firstChild) clear(settingsBox); else openSettings(p, settingsBox); } }, t("plg.settings")),
        p.isDeletable ? h("button", { class: "danger", onclick: async () => {
          if (!confirm(t("plg.confirmDelete", { name: p.name || p.type }))) return;
          try { await api("plugins/delete", { id: p.id }); load(); } catch (e) { reportError(e); }
        } }, t("common.delete")) : null),
      settingsBox);
  }

  async function load() {
    try {
      const r = await api("plugins/list", { page: 1, pageSize: 100 });
      clear(cards);
      for (const p of (r && r.list) || []) cards.append(card(p));
      if (!cards.firstChild) cards.append(h("div", { class: "muted" }, t("common.none")));
    } catch (e) { clear(cards).append(h("div", { class: "notice error" }, e.message)); }
  }
  load();
}

// ---------------------------------------------------------------- settings

function renderSettings(main) {
  const box = h("div", { class: "stack", id: "settings-form" }, h("div", { class: "muted" }, t("common.loading")));
  main.append(h("section", { class: "panel" }, h("h2", {}, t("set.title")), box));
  (async () => {
    let cfg;
    try { cfg = await api("config/get", {}); } catch (e) { clear(box).append(h("div", { class: "notice error" }, e.message)); return; }
    const local = h("input", { type: "text", id: "set-local", value: cfg.local || "" });
    const proxy = h("input", { type: "text", id: "set-proxy", value: cfg.proxy || "", placeholder: "http://127.0.0.1:8080" });
    const proxySwitch = h("input", { type: "checkbox", id: "set-proxy-switch", checked: !!cfg.downloadProxySwitch });
    const maxRunner = h("input", { type: "number", id: "set-max-runner", min: "1", max: "32", value: cfg.maxRunner ?? 2 });
    const maxConv = h("input", { type: "number", id: "set-max-conversion", min: "1", max: "32", value: cfg.maxConversionRunner ?? 2 });
    const deleteSegments = h("input", { type: "checkbox", id: "set-delete-segments", checked: !!cfg.deleteSegments });
    const mcpEnabled = h("input", { type: "checkbox", id: "set-mcp", checked: !!cfg.mcpEnabled });
    const token = h("input", { type: "password", id: "set-mcp-token", readonly: true, value: cfg.mcpToken || "" });
    const player = h("input", { type: "url", id: "set-player", value: localStorage.getItem(PLAYER_STORE) || "", placeholder: "http://127.0.0.1:8080/" });
    const reveal = h("button", { type: "button", onclick: () => {
      token.type = token.type === "password" ? "text" : "password";
      reveal.textContent = t(token.type === "password" ? "set.show" : "set.hide");
    } }, t("set.show"));
    const message = h("div", { role: "alert" });
    const form = h("form", { class: "stack", onsubmit: async (e) => {
      e.preventDefault();
      clear(message);
      const runners = Math.trunc(Number(maxRunner.value));
      if (!(runners >= 1)) { maxRunner.classList.add("invalid"); maxRunner.focus(); return; }
      maxRunner.classList.remove("invalid");
      const changes = {
        local: local.value.trim(), proxy: proxy.value.trim(), downloadProxySwitch: proxySwitch.checked,
        maxRunner: runners, maxConversionRunner: Math.max(1, Math.trunc(Number(maxConv.value)) || 2),
        deleteSegments: deleteSegments.checked, mcpEnabled: mcpEnabled.checked,
      };
      if (player.value.trim() && !/^https?:\/\//i.test(player.value.trim())) { player.classList.add("invalid"); return; }
      try {
        await api("config/set", changes);
        localStorage.setItem(PLAYER_STORE, player.value.trim());
        const fresh = await api("config/get", {});
        token.value = fresh.mcpToken || "";
        message.append(h("div", { class: "notice ok" }, t("set.saved")));
      } catch (err) { message.append(h("div", { class: "notice error" }, err.message)); }
    } },
    field(t("set.local"), local),
    h("div", { class: "row" }, h("div", { class: "grow" }, field(t("set.proxy"), proxy)), check(t("set.proxySwitch"), proxySwitch)),
    h("div", { class: "row" }, field(t("set.maxRunner"), maxRunner), field(t("set.maxConversionRunner"), maxConv)),
    check(t("set.deleteSegments"), deleteSegments),
    check(t("set.mcpEnabled"), mcpEnabled),
    h("div", { class: "row" }, h("div", { class: "grow" }, field(t("set.mcpToken"), token)), reveal,
      h("button", { type: "button", onclick: () => copyText(token.value) }, t("common.copy"))),
    field(t("set.player"), player),
    h("div", { class: "muted small" }, t("set.mode") + ": " + (cfg.mode || "")),
    h("div", { class: "row end" }, h("button", { class: "primary", type: "submit", id: "settings-save" }, t("common.save"))),
    message);
    clear(box).append(form);
  })();
}

// ---------------------------------------------------------------- start

async function start() {
  window.addEventListener("hashchange", route);
  try {
    // A guarded route tells whether this engine wants a key (mode
    // "server"): it answers 10010 without one.
    await api("healthy");
    state.signedIn = true;
    connectEvents();
    route();
  } catch (e) {
    if (e.code !== "10010") {
      clear(document.getElementById("app")).append(h("main", {}, h("div", { class: "notice error" }, e.message)));
    }
  }
}

start();
