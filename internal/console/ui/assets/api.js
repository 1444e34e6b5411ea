// The engine's API client and its live event stream.

import { language, t } from "/assets/texts.js";
import { toast } from "/assets/dom.js";

const KEY_STORE = "quillon.apiKey";  // sessionStorage: gone with the tab
export const PLAYER_STORE = "quillon.playerUrl";  // localStorage

// The API key of this tab, if the engine wants one (mode "server").
export function apiKey() {
  return sessionStorage.getItem(KEY_STORE);
}

export function setApiKey(key) {
  if (key) sessionStorage.setItem(KEY_STORE, key);
  else sessionStorage.removeItem(KEY_STORE);
}

// Called when the engine refuses the key: the shell shows the sign-in.
let signInNeeded = () => {};
export function onSignInNeeded(fn) {
  signInNeeded = fn;
}

export class ApiError extends Error {
  constructor(code, message, data) {
    super(message || code);
    this.code = code;
    this.data = data === undefined ? null : data;
  }
}

function authHeaders() {
  const headers = { "Accept-Language": language() === "zh-CN" ? "zh-CN,zh;q=0.9" : "en" };
  const key = apiKey();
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
    if (err.code === "10010") signInNeeded();
    throw err;
  }
  return env;
}

export function reportError(e) {
  toast(t("common.error", { message: e && e.message ? e.message : String(e) }), "error");
}

const listeners = new Set();
let events = null;

// The event stream cannot carry the API key header, so with a key (mode
// "server") the console polls instead of listening.
export function connectEvents() {
  if (events || apiKey() || !window.EventSource) return;
  events = new EventSource("/api/v1/events");
  const names = ["download-start", "download-ready", "download-success", "download-failed", "download-stop",
    "download-item-notifier", "app-capture:status", "app-capture:source", "app-capture:sources", "app-capture:error"];
  for (const name of names) {
    events.addEventListener(name, (ev) => {
      let data = null;
      try { data = JSON.parse(ev.data); } catch { data = ev.data; }
      for (const fn of listeners) fn(name, data);
    });
  }
}

export function onEvent(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function parseHeaderLines(text) {
  return text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean).join("\n");
}
