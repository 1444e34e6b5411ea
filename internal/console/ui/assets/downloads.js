// The downloads view: new downloads, the task list with live progress, a
// task's log.

import { api, reportError, onEvent, parseHeaderLines, PLAYER_STORE } from "/assets/api.js";
import { h, clear, toast, field, check, progressCell } from "/assets/dom.js";
import { t } from "/assets/texts.js";

function statusBadge(status) {
  return h("span", { class: "badge " + status, dataset: { status } }, t("status." + status));
}

export function renderDownloads(main) {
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
