// The sign-in view, for an engine in mode "server": sets the API key when the
// engine has none yet, else asks for it.

import { api, reportError, setApiKey } from "/assets/api.js";
import { h, clear, field } from "/assets/dom.js";
import { t } from "/assets/texts.js";

// Replaces the page with the sign-in form; signedIn runs once the key is
// proven on a guarded route.
export async function showSignIn(signedIn) {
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
        setApiKey(key);
        // The check above only compares; prove the key on a guarded route.
        await api("healthy");
        signedIn();
      } catch (err) {
        setApiKey(null);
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
