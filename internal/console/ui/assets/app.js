// Quillon's web console: the shell around the views, routing by the
// location's hash, sign-in and start-up.

import { api, apiKey, connectEvents, onSignInNeeded, setApiKey } from "/assets/api.js";
import { renderCapture } from "/assets/capture.js";
import { h, clear } from "/assets/dom.js";
import { renderDownloads } from "/assets/downloads.js";
import { renderPlugins } from "/assets/plugins.js";
import { renderSettings } from "/assets/settings.js";
import { showSignIn } from "/assets/signin.js";
import { language, t, toggleLanguage } from "/assets/texts.js";
import { renderTools } from "/assets/tools.js";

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
  document.documentElement.lang = language();
  document.title = t("app.title");
  const view = currentView();
  const nav = h("nav", { class: "tabs", "aria-label": "Sections" },
    Object.entries(VIEWS).map(([name, v]) =>
      h("a", { href: "#/" + name, "aria-current": name === view ? "page" : null, id: "nav-" + name }, t(v.title))));
  const langButton = h("button", {
    id: "lang-switch", "aria-label": t("lang.label"),
    onclick: () => {
      toggleLanguage();
      route();
    },
  }, t("lang.switch"));
  const signOut = apiKey()
    ? h("button", { id: "sign-out", onclick: () => { setApiKey(null); location.reload(); } }, t("auth.signout"))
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

let signInShown = false;

function signInNeeded() {
  if (signInShown) return;
  setApiKey(null);
  state.signedIn = false;
  if (state.stopView) state.stopView();
  state.stopView = null;
  signInShown = true;
  showSignIn(() => {
    signInShown = false;
    state.signedIn = true;
    connectEvents();
    route();
  });
}

onSignInNeeded(signInNeeded);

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
