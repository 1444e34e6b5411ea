// Small DOM helpers. Every text that came from outside (task names, URLs,
// log lines, plugin texts, capture sources) is set through textContent or
// attribute values, never parsed as HTML.

import { t } from "/assets/texts.js";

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

export function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function toast(message, kind) {
  let box = document.getElementById("toasts");
  if (!box) {
    box = h("div", { id: "toasts", role: "status" });
    document.body.append(box);
  }
  const el = h("div", { class: "toast " + (kind || "") }, message);
  box.append(el);
  setTimeout(() => el.remove(), kind === "error" ? 8000 : 4000);
}

export function field(label, input, hint) {
  return h("label", { class: "field" }, label, input, hint ? h("span", { class: "hint" }, hint) : null);
}

export function check(label, input) {
  return h("label", { class: "check" }, input, label);
}

export async function copyText(text) {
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

export function progressCell(percent, speed, status) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  const shown = status === "success" ? 100 : p;
  const bar = h("div", {});
  bar.style.width = shown + "%";
  return h("div", { class: "progress" },
    h("div", { class: "figures" }, shown.toFixed(1) + "%", speed ? " · " + speed : ""),
    h("div", { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(Math.round(shown)) }, bar));
}
