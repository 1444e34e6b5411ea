// Quillon Player: lists the server's videos, plays one at a time and
// remembers where each video was left. Plain ES module, no build step.

const LIST_URL = "/api/v1/getVideosList";
const DETAILS_URL = "/api/v1/getVideoDetails";
const SORT_KEY = "quillon-player:sort";
const STORE_KEY = "quillon-player:positions";
const MIN_RESUME_SECONDS = 3;
const FINISHED_FRACTION = 0.95;
const SAVE_INTERVAL_MS = 2000;

const state = {
  videos: [],
  loaded: false,
  error: "",
  query: "",
  filter: "all", // all | progress | new
  sort: loadSort(), // date | name | size
  current: null, // the Video being played
  positions: loadPositions(),
};

// ---- stored positions -------------------------------------------------------

function loadSort() {
  try {
    const s = localStorage.getItem(SORT_KEY);
    return s === "name" || s === "size" ? s : "date";
  } catch {
    return "date";
  }
}

function loadPositions() {
  try {
    const parsed = JSON.parse(localStorage.getItem(STORE_KEY) || "{}");
    return parsed && typeof parsed === "object" ? parsed : {};
  } catch {
    return {};
  }
}

function savePositions() {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(state.positions));
  } catch {
    // Private windows and full storage: playback still works, it just is not remembered.
  }
}

function rememberPosition(video, el, { force = false } = {}) {
  if (!video || !Number.isFinite(el.duration) || el.duration <= 0) return;
  const t = el.currentTime;
  const finished = el.ended || t >= el.duration * FINISHED_FRACTION;
  const prev = state.positions[video.url];
  if (!force && prev && !finished && Math.abs((prev.t || 0) - t) < 1) return;
  state.positions[video.url] = { t: finished ? 0 : t, d: el.duration, done: finished || !!(prev && prev.done), at: Date.now() };
  savePositions();
  updateProgressBar(video.url);
}

function progressOf(url) {
  const p = state.positions[url];
  if (!p || !p.d) return { fraction: 0, done: !!(p && p.done), t: 0 };
  return { fraction: Math.min(1, (p.t || 0) / p.d), done: !!p.done, t: p.t || 0 };
}

// ---- helpers ----------------------------------------------------------------

function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === "class") el.className = v;
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

function formatTime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const s = Math.floor(seconds % 60);
  const m = Math.floor(seconds / 60) % 60;
  const hrs = Math.floor(seconds / 3600);
  const mm = hrs ? String(m).padStart(2, "0") : String(m);
  return `${hrs ? hrs + ":" : ""}${mm}:${String(s).padStart(2, "0")}`;
}

// The folder part of a stream URL ("stream/a%20b/c.mp4" -> "a b").
function folderOf(video) {
  const parts = video.url.replace(/^stream\//, "").split("/").slice(0, -1);
  return parts.map((p) => { try { return decodeURIComponent(p); } catch { return p; } }).join(" / ");
}

// Stream URLs are relative to the site root, whatever page we are on.
function streamHref(video) {
  return new URL(video.url, location.origin + "/").href;
}

function fold(text) {
  return text.normalize("NFD").replace(/\p{M}+/gu, "").toLocaleLowerCase();
}

// The task's name in database mode, else the file name.
function nameOf(video) {
  return typeof video.name === "string" && video.name.trim() ? video.name : video.title;
}

function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  let n = bytes;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return `${i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)} ${units[i]}`;
}

function formatDate(ms) {
  if (!Number.isFinite(ms) || ms <= 0) return "";
  return new Date(ms).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

function matches(video, terms) {
  const hay = fold(nameOf(video) + " " + video.title + " " + folderOf(video));
  return terms.every((t) => hay.includes(t));
}

function extensionOf(title) {
  const dot = title.lastIndexOf(".");
  return dot > 0 ? title.slice(dot + 1).toUpperCase() : "";
}

function hueOf(text) {
  let hash = 0;
  for (const ch of text) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return hash % 360;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

function sortVideos(videos) {
  const byName = (a, b) => collator.compare(nameOf(a), nameOf(b));
  const sorted = [...videos];
  if (state.sort === "name") sorted.sort(byName);
  else if (state.sort === "size") sorted.sort((a, b) => (b.size || 0) - (a.size || 0) || byName(a, b));
  else sorted.sort((a, b) => (b.modified || 0) - (a.modified || 0)); // newest first; stable for equal dates
  return sorted;
}

function visibleVideos() {
  const terms = fold(state.query).split(/\s+/).filter(Boolean);
  return sortVideos(state.videos).filter((v) => {
    if (!matches(v, terms)) return false;
    const p = progressOf(v.url);
    if (state.filter === "progress") return p.t > 0 && !p.done;
    if (state.filter === "new") return p.t === 0 && !p.done;
    return true;
  });
}

// ---- layout -----------------------------------------------------------------

const app = document.getElementById("app");
app.replaceChildren();

const search = h("input", {
  type: "search", id: "search", placeholder: "Search videos", autocomplete: "off", spellcheck: "false",
  "aria-label": "Search videos",
  oninput: (e) => { state.query = e.target.value; renderList(); },
  onkeydown: (e) => { if (e.key === "Escape") { e.target.value = ""; state.query = ""; renderList(); } },
});

const refreshButton = h("button", { class: "icon-button", title: "Reload the list", "aria-label": "Reload the list", onclick: () => loadVideos() },
  svgIcon("M17.65 6.35A7.95 7.95 0 0 0 12 4a8 8 0 1 0 7.75 10h-2.08A6 6 0 1 1 12 6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z"));

const header = h("header", { class: "topbar" },
  h("a", { class: "brand", href: "#/", "aria-label": "Quillon Player home" },
    h("img", { src: "/icon-192.png", alt: "", width: 32, height: 32 }),
    h("span", {}, "Quillon ", h("strong", {}, "Player"))),
  h("div", { class: "search" }, svgIcon("M15.5 14h-.79l-.28-.27A6.47 6.47 0 0 0 16 9.5 6.5 6.5 0 1 0 9.5 16c1.61 0 3.09-.59 4.23-1.57l.27.28v.79l5 4.99L20.49 19l-4.99-5zm-6 0C7.01 14 5 11.99 5 9.5S7.01 5 9.5 5 14 7.01 14 9.5 11.99 14 9.5 14z"), search),
  refreshButton);

const videoEl = h("video", { id: "player", controls: true, playsinline: true, preload: "metadata" });
const stageTitle = h("h1", { class: "stage-title" });
const stageMeta = h("p", { class: "stage-meta" });
const stageNotice = h("div", { class: "notice", hidden: true });
const prevButton = h("button", { class: "pill", onclick: () => step(-1) }, "‹ Previous");
const nextButton = h("button", { class: "pill", onclick: () => step(1) }, "Next ›");
const restartButton = h("button", { class: "pill", hidden: true, onclick: () => { videoEl.currentTime = 0; videoEl.play().catch(() => {}); restartButton.hidden = true; } }, "Start over");

const stageEmpty = h("div", { class: "stage-empty" },
  h("img", { src: "/icon-192.png", alt: "", width: 72, height: 72 }),
  h("h2", {}, "Pick a video"),
  h("p", {}, "Choose a title from the list to start watching. Quillon remembers where you stopped."));

const stage = h("section", { class: "stage", "aria-label": "Player" },
  stageEmpty,
  h("div", { class: "stage-body", hidden: true },
    h("div", { class: "frame" }, videoEl),
    h("div", { class: "stage-info" },
      h("div", {}, stageTitle, stageMeta),
      h("div", { class: "stage-actions" }, restartButton, prevButton, nextButton)),
    stageNotice));

const listCount = h("span", { class: "count", "aria-live": "polite" });
const filters = h("div", { class: "filters", role: "tablist" },
  ...[["all", "All"], ["progress", "In progress"], ["new", "Not started"]].map(([key, label]) =>
    h("button", { class: "chip", role: "tab", dataset: { filter: key }, onclick: () => { state.filter = key; renderList(); } }, label)));
const sortSelect = h("select", { id: "sort", "aria-label": "Sort videos", onchange: (e) => {
  state.sort = e.target.value;
  try { localStorage.setItem(SORT_KEY, state.sort); } catch { /* not remembered */ }
  renderList();
  updateStepButtons();
} }, h("option", { value: "date" }, "Newest first"), h("option", { value: "name" }, "Name"), h("option", { value: "size" }, "Largest first"));
sortSelect.value = state.sort;
const sorts = h("label", { class: "sorts" }, "Sort by", sortSelect);
const list = h("ul", { class: "video-list", id: "video-list" });
const library = h("section", { class: "library", "aria-label": "Videos" },
  h("div", { class: "library-head" }, h("h2", {}, "Library"), listCount),
  filters,
  sorts,
  list);

app.append(header, h("main", { class: "layout" }, stage, library));

function svgIcon(path) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const p = document.createElementNS(ns, "path");
  p.setAttribute("d", path);
  svg.append(p);
  return svg;
}

// ---- list -------------------------------------------------------------------

function renderList() {
  for (const chip of filters.children) chip.setAttribute("aria-selected", String(chip.dataset.filter === state.filter));
  const shown = visibleVideos();
  const total = state.videos.length;
  listCount.textContent = !state.loaded ? "" : shown.length === total ? `${total} video${total === 1 ? "" : "s"}` : `${shown.length} of ${total}`;

  if (!state.loaded) {
    list.replaceChildren(...Array.from({ length: 6 }, () => h("li", { class: "skeleton" })));
    return;
  }
  if (state.error) {
    list.replaceChildren(h("li", { class: "empty" }, h("strong", {}, "Could not load the videos."), h("span", {}, state.error),
      h("button", { class: "pill", onclick: () => loadVideos() }, "Try again")));
    return;
  }
  if (total === 0) {
    list.replaceChildren(h("li", { class: "empty" }, h("strong", {}, "No videos yet."),
      h("span", {}, "Start the player with -video-root pointing at a folder of videos, or finish a download in Quillon.")));
    return;
  }
  if (shown.length === 0) {
    list.replaceChildren(h("li", { class: "empty" }, h("strong", {}, "Nothing matches."), h("span", {}, "Try another search or filter.")));
    return;
  }
  list.replaceChildren(...shown.map(renderItem));
}

// ---- thumbnails -----------------------------------------------------------------
// Fetched one after another (the server makes them one at a time anyway),
// kept as object URLs with the duration the server sends beside them.

const thumbs = new Map(); // thumb URL -> { src, duration } | null (none to be had)
const thumbQueue = [];
let thumbBusy = false;

function requestThumb(video) {
  if (!video.thumb || thumbs.has(video.thumb) || thumbQueue.includes(video.thumb)) return;
  thumbQueue.push(video.thumb);
  pumpThumbs();
}

async function pumpThumbs() {
  if (thumbBusy) return;
  thumbBusy = true;
  while (thumbQueue.length) {
    const url = thumbQueue.shift();
    let result = null;
    try {
      const res = await fetch(new URL(url, location.origin + "/").href);
      if (res.ok) {
        const duration = parseFloat(res.headers.get("X-Video-Duration"));
        result = { src: URL.createObjectURL(await res.blob()), duration: Number.isFinite(duration) ? duration : NaN };
      }
    } catch { /* leave the placeholder */ }
    thumbs.set(url, result);
    for (const el of list.querySelectorAll(`.thumb[data-thumb="${CSS.escape(url)}"]`)) fillThumb(el, result);
  }
  thumbBusy = false;
}

function fillThumb(el, t) {
  if (!t) return;
  el.replaceChildren(h("img", { src: t.src, alt: "", loading: "lazy" }),
    Number.isFinite(t.duration) ? h("span", { class: "duration" }, formatTime(t.duration)) : null);
  el.classList.add("has-image");
}

function renderItem(video) {
  const p = progressOf(video.url);
  const folder = folderOf(video);
  const active = state.current && state.current.url === video.url;
  const hue = hueOf(video.title);
  const name = nameOf(video);
  const thumb = h("span", { class: "thumb", style: `--hue:${hue}`, dataset: video.thumb ? { thumb: video.thumb } : {} },
    h("span", {}, extensionOf(video.title) || "▶"));
  if (video.thumb) {
    if (thumbs.has(video.thumb)) fillThumb(thumb, thumbs.get(video.thumb));
    else requestThumb(video);
  }
  return h("li", {},
    h("a", {
      class: "video-item" + (active ? " active" : ""), href: "#/watch/" + encodeURIComponent(video.url),
      dataset: { url: video.url }, "aria-current": active ? "true" : false,
    },
      thumb,
      h("span", { class: "item-text" },
        h("span", { class: "item-title", title: video.title }, name),
        h("span", { class: "item-meta" },
          Number.isFinite(video.size) ? h("span", { class: "size" }, formatSize(video.size)) : null,
          Number.isFinite(video.modified) ? h("span", { class: "date" }, formatDate(video.modified)) : null,
          folder ? h("span", { class: "folder" }, folder) : null,
          p.done ? h("span", { class: "badge" }, "Watched") : p.t > 0 ? h("span", { class: "badge soft" }, "Left at " + formatTime(p.t)) : null)),
      h("span", { class: "item-progress" + (p.done ? " done" : ""), style: `--p:${p.done ? 1 : p.fraction}` })));
}

function updateProgressBar(url) {
  const item = list.querySelector(`a[data-url="${CSS.escape(url)}"] .item-progress`);
  if (!item) return;
  const p = progressOf(url);
  item.style.setProperty("--p", p.done ? 1 : p.fraction);
  item.classList.toggle("done", p.done);
}

// ---- playback ---------------------------------------------------------------

let lastSave = 0;

function play(video) {
  if (state.current && state.current.url === video.url) return;
  rememberPosition(state.current, videoEl, { force: true });
  state.current = video;
  stageEmpty.hidden = true;
  stage.querySelector(".stage-body").hidden = false;
  stageNotice.hidden = true;
  stageTitle.textContent = nameOf(video);
  stageMeta.textContent = baseMeta(video);
  document.title = nameOf(video) + " · Quillon Player";
  restartButton.hidden = true;
  videoEl.src = streamHref(video);
  videoEl.load();
  videoEl.play().catch(() => {}); // browsers may refuse autoplay; the controls remain
  updateStepButtons();
  renderList();
  if (matchMedia("(max-width: 959px)").matches) stage.scrollIntoView({ behavior: "smooth", block: "start" });
}

// What the caption under the title says when nothing else is to be said.
function baseMeta(video) {
  const parts = [folderOf(video), nameOf(video) !== video.title ? video.title : ""].filter(Boolean);
  return parts.join(" · ") || "\u00a0";
}

function step(delta) {
  const shown = visibleVideos();
  const i = shown.findIndex((v) => state.current && v.url === state.current.url);
  const next = shown[i + delta];
  if (next) location.hash = "#/watch/" + encodeURIComponent(next.url);
}

function updateStepButtons() {
  const shown = visibleVideos();
  const i = shown.findIndex((v) => state.current && v.url === state.current.url);
  prevButton.disabled = i <= 0;
  nextButton.disabled = i < 0 || i >= shown.length - 1;
}

videoEl.addEventListener("loadedmetadata", () => {
  const p = state.positions[state.current?.url];
  if (p && !p.done && p.t > MIN_RESUME_SECONDS && p.t < videoEl.duration - MIN_RESUME_SECONDS) {
    videoEl.currentTime = p.t;
    restartButton.hidden = false;
    const base = baseMeta(state.current).trim();
    stageMeta.textContent = `${base ? base + " · " : ""}Resumed at ${formatTime(p.t)}`;
  }
});
videoEl.addEventListener("timeupdate", () => {
  const now = Date.now();
  if (now - lastSave < SAVE_INTERVAL_MS) return;
  lastSave = now;
  rememberPosition(state.current, videoEl);
});
for (const ev of ["pause", "seeked"]) videoEl.addEventListener(ev, () => rememberPosition(state.current, videoEl, { force: true }));
videoEl.addEventListener("ended", () => {
  rememberPosition(state.current, videoEl, { force: true });
  // Played to the end: the "Resumed at" note no longer says anything true.
  if (state.current) stageMeta.textContent = baseMeta(state.current);
  restartButton.hidden = true;
  renderList();
});
videoEl.addEventListener("error", async () => {
  const video = state.current;
  if (!video) return;
  // Ask the server once more: a refused or vanished file is not the
  // browser's fault, and saying so sends the user to the right place.
  let refused = "";
  try {
    const res = await fetch(streamHref(video), { headers: { Range: "bytes=0-0" }, cache: "no-store" });
    if (!res.ok) refused = `${res.status}${res.statusText ? " " + res.statusText : ""}`;
    res.body?.cancel();
  } catch {
    refused = "no answer";
  }
  if (state.current !== video) return;
  stageNotice.hidden = false;
  if (refused) {
    stageNotice.replaceChildren(
      h("strong", {}, "The server refused this file."),
      h("span", {}, ` It answered ${refused}: the file may have been moved or deleted, or lie outside the video folder. Reload the list to see what is there now.`));
    return;
  }
  stageNotice.replaceChildren(
    h("strong", {}, "This video cannot be played here."),
    h("span", {}, " Its format may not be supported by this browser. "),
    h("a", { href: streamHref(video), download: video.title }, "Download the file"));
});
addEventListener("pagehide", () => rememberPosition(state.current, videoEl, { force: true }));
document.addEventListener("visibilitychange", () => { if (document.hidden) rememberPosition(state.current, videoEl, { force: true }); });

// ---- routing ------------------------------------------------------------------

function route() {
  const m = location.hash.match(/^#\/watch\/(.+)$/);
  if (!m) return;
  let url;
  try { url = decodeURIComponent(m[1]); } catch { return; }
  const video = state.videos.find((v) => v.url === url);
  if (video) play(video);
}
addEventListener("hashchange", route);

document.addEventListener("keydown", (e) => {
  const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
  if (e.key === "/" && !typing) { e.preventDefault(); search.focus(); search.select(); return; }
  if (typing || e.ctrlKey || e.metaKey || e.altKey || !state.current) return;
  if (e.target === videoEl && (e.key === "ArrowLeft" || e.key === "ArrowRight" || e.key === " ")) return; // native controls handle these
  switch (e.key) {
    case "ArrowLeft": videoEl.currentTime = Math.max(0, videoEl.currentTime - 10); break;
    case "ArrowRight": videoEl.currentTime = Math.min(videoEl.duration || 0, videoEl.currentTime + 10); break;
    case "k": case " ": videoEl.paused ? videoEl.play().catch(() => {}) : videoEl.pause(); break;
    case "f": if (document.fullscreenElement) document.exitFullscreen(); else videoEl.requestFullscreen?.(); break;
    case "n": step(1); break;
    case "p": step(-1); break;
    default: return;
  }
  e.preventDefault();
});

// ---- data -----------------------------------------------------------------------

async function loadVideos() {
  refreshButton.classList.add("spinning");
  try {
    // The details list names, sizes, dates and thumbnails; a player without
    // it still has the plain list.
    let res = await fetch(DETAILS_URL, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (res.status === 404) res = await fetch(LIST_URL, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (!res.ok) {
      let message = `The server answered ${res.status}.`;
      try { message = (await res.json()).error || message; } catch { /* keep the status text */ }
      throw new Error(message);
    }
    const data = await res.json();
    state.videos = Array.isArray(data) ? data.filter((v) => v && typeof v.url === "string" && typeof v.title === "string") : [];
    state.error = "";
  } catch (err) {
    state.error = err instanceof Error ? err.message : String(err);
  } finally {
    state.loaded = true;
    refreshButton.classList.remove("spinning");
  }
  renderList();
  route();
  updateStepButtons();
}

renderList();
loadVideos();
