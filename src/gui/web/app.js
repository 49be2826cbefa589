// Morwend's web client: start-up and the page-wide wiring. Plain modules, no framework
// and no build step: every element after the page skeleton is made by the views, every
// piece of data comes from the JSON API under /api/, and all state lives in the page
// (only the per-run token is kept, in the tab's storage).
import { state, api, heartbeat } from "./lib/state.js";
import { $, isMac, t, baseName, dirName, isURL } from "./lib/text.js";
import { applySettings } from "./lib/settings.js";
import { menu, toast } from "./lib/ui.js";
import { views, actions, show, fatal } from "./lib/render.js";
import "./views/home.js";
import { archiveKeys } from "./views/archive.js";
import "./views/create.js";
import "./views/convert.js";
import "./views/member.js";
import "./views/formats.js";
import "./views/dialogs.js";
import "./views/menus.js";
import "./views/settings.js";
import { openArchive, openArchiveDialog, goCreate } from "./lib/nav.js";
import { wireDrops } from "./lib/jobs.js";

function inField(el) {
  return !!el && !!el.closest && !!el.closest("input, select, textarea");
}

document.addEventListener("keydown", (e) => {
  if ($("modal").open || menu) return;
  const mod = isMac ? e.metaKey : e.ctrlKey;
  const k = e.key.toLowerCase();
  if (mod && k === "o") {
    e.preventDefault();
    openArchiveDialog();
    return;
  }
  if (mod && k === "n") {
    e.preventDefault();
    goCreate([]);
    return;
  }
  if (mod && e.key === ",") {
    e.preventDefault();
    if (views.settings) show("settings");
    return;
  }
  if (state.view === "archive") archiveKeys(e, mod, inField(e.target));
});

document.addEventListener("contextmenu", (e) => {
  if (inField(e.target)) return;
  const s = window.getSelection();
  if (s && !s.isCollapsed) return;
  e.preventDefault();
});

$("modal").addEventListener("cancel", (e) => {
  if ($("modal").dataset.locked) e.preventDefault();
});


async function start() {
  wireBar();
  wireDrops();
  setInterval(heartbeat, 3000);
  let failure = null;
  try {
    state.info = await api("info");
  } catch (e) {
    failure = e;
  }
  try {
    state.settings = Object.assign({}, state.settings, await api("settings"));
  } catch {
    // the defaults serve
  }
  applySettings();
  heartbeat();
  if (!failure) {
    try {
      state.formats = await api("formats");
    } catch (e) {
      failure = e;
    }
  }
  if (failure) {
    fatal(failure);
    return;
  }
  let init = { paths: [], action: "" };
  try {
    init = await api("initial");
  } catch {
    // no start-up paths
  }
  const given = init.paths || [];
  if (init.action === "add" && given.length) {
    goCreate(given);
    return;
  }
  // What the command line names but isn't there is said, not silently dropped.
  const stats = await Promise.all(
    given.map((p) => (isURL(p) ? null : api("fs/stat?path=" + encodeURIComponent(p)).catch(() => null))),
  );
  const missing = (i) => !!stats[i] && stats[i].exists === false;
  const paths = given.filter((p, i) => !missing(i));
  for (const p of given.filter((p, i) => missing(i))) {
    toast(t("{name} is no longer at {path}", { name: baseName(p), path: dirName(p) || p }), "error");
  }
  if (paths.length === 1) {
    const st = stats[given.indexOf(paths[0])];
    if (st && st.exists && !st.dir) {
      // A file that doesn't open goes to the create view (or stays on home).
      await openArchive(paths[0], { fallback: true });
      if (!$("view").childElementCount) show("home");
      return;
    }
  }
  if (paths.length) {
    goCreate(paths);
    return;
  }
  if (state.view !== "archive") show("home");
}

// Bar buttons whose view or menu is not part of this client yet stay disabled.
function syncBar() {
  $("btnFormats").disabled = !views.formats;
  $("btnTools").disabled = !actions.toolsMenu;
  $("btnSettings").disabled = !views.settings;
}

function wireBar() {
  $("goHome").addEventListener("click", () => show("home"));
  $("btnOpen").addEventListener("click", () => openArchiveDialog());
  $("btnNew").addEventListener("click", () => goCreate([]));
  $("btnFormats").addEventListener("click", () => show("formats"));
  $("btnSettings").addEventListener("click", () => show("settings"));
  $("btnTools").addEventListener("click", (e) => {
    const f = actions.toolsMenu;
    if (f) f(e.currentTarget);
  });
  syncBar();
}


start();
