// The settings view.

import { api, PLAYER_STORE } from "/assets/api.js";
import { h, clear, field, check, copyText } from "/assets/dom.js";
import { t } from "/assets/texts.js";

export function renderSettings(main) {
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
    // Hooks as JSON; secrets come back as "********", which keeps them.
    const hooks = h("textarea", { id: "set-hooks", rows: "4", spellcheck: "false",
      placeholder: '[{"url": "https://example.com/hook", "events": ["download-success"], "secret": "..."}]',
      value: cfg.hooks && cfg.hooks.length ? JSON.stringify(cfg.hooks, null, 2) : "" });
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
      try {
        changes.hooks = hooks.value.trim() ? JSON.parse(hooks.value) : [];
        hooks.classList.remove("invalid");
      } catch { hooks.classList.add("invalid"); hooks.focus(); return; }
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
    field(t("set.hooks"), hooks),
    cfg.onComplete && cfg.onComplete.length
      ? h("div", { class: "muted small", id: "set-on-complete" }, t("set.onComplete") + ": " + JSON.stringify(cfg.onComplete))
      : null,
    field(t("set.player"), player),
    h("div", { class: "muted small" }, t("set.mode") + ": " + (cfg.mode || "")),
    h("div", { class: "row end" }, h("button", { class: "primary", type: "submit", id: "settings-save" }, t("common.save"))),
    message);
    clear(box).append(form);
  })();
}
