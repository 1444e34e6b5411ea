// The plugins view: importing, enabling, match rules, advanced settings.

import { api, reportError } from "/assets/api.js";
import { h, clear, toast, field, check } from "/assets/dom.js";
import { t } from "/assets/texts.js";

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

export function renderPlugins(main) {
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
