// The page's state, its per-run token and the one road to the JSON API; with them the
// helpers that read what the server said about itself (its path separator, its system,
// its formats table).
import { t } from "./text.js";
// ---------------------------------------------------------------- state and token

export const TOKEN_KEY = "morwend-token";
export const PAGE = 2000; // rows drawn at first, and added per "Show more"
export const ROW_H = 30; // table row height in px; the table draws only the rows in sight

export const state = {
  info: null,
  formats: null,
  settings: { theme: "system", language: "", smartExtract: true, trySavedPasswords: true, bombGuard: true },
  view: "home",
  archive: null,
  version: 0,
  password: "",
  charset: "",
  parents: [],
  tree: null,
  cwd: "",
  selected: new Set(),
  anchor: null,
  sort: { key: "name", dir: 1 },
  filter: "",
  preview: false,
  pageSize: PAGE,
  // The create view's choices, kept for the page's life (the password is not).
  createInputs: [],
  createFormat: ".morwend",
  createLevel: 5,
  createMethod: "",
  createOutput: "",
  createOutputTouched: false,
  // Whether the user opened or closed "More options"; null until they do.
  createMoreOpen: null,
  createOpts: {
    exclude: "",
    include: "",
    split: "0",
    splitCustom: "",
    recovery: "0",
    sfx: false,
    deleteAfter: false,
    streams: false,
    security: false,
    savePassword: false,
    keyfile: "",
    people: [],
    recompress: true,
    backup: false,
  },
};

export function takeToken() {
  const m = /(?:^#|[#&])t=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1]);
    // Keep the token out of the address bar and the history.
    history.replaceState(null, "", location.pathname);
    return m[1];
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

export const token = takeToken();

// ---------------------------------------------------------------- paths and archive names

export function joinPath(dir, name) {
  if (/[\\/]$/.test(dir)) return dir + name;
  return dir + (state.info ? state.info.sep : "/") + name;
}

// Documents and packages that users open with their own programs, though the formats
// table can read them.
export const NOT_ARCHIVES = new Set(
  (".txt .md .json .xml .htm .html .css .js .svg .pdf .doc .docx .xls .xlsx .ppt .pptx .odt .ods .odp .epub " +
    ".apk .jar .war .ear .xpi .crx .ipa .appx .msix .vsix .nupkg .whl .cbz .cbr").split(" "),
);

export function formatExts() {
  if (!state.formats) return [];
  if (!state.formats._exts) {
    state.formats._exts = (state.formats.all || []).map((r) => String(r.Ext || "").toLowerCase()).filter((e) => e);
  }
  return state.formats._exts;
}

export function isArchiveName(name) {
  const lower = name.toLowerCase();
  return formatExts().some((e) => lower.endsWith(e) && lower.length > e.length && !NOT_ARCHIVES.has(e));
}

export function stripArchiveExt(name) {
  const lower = name.toLowerCase();
  let best = "";
  for (const e of formatExts()) if (lower.endsWith(e) && e.length < name.length && e.length > best.length) best = e;
  return best ? name.slice(0, name.length - best.length) : name;
}

export function isWindows() {
  return !!state.info && state.info.os === "windows";
}

// ---------------------------------------------------------------- the API

export async function api(path, body) {
  if (
    body &&
    typeof body === "object" &&
    !Array.isArray(body) &&
    state.archive &&
    state.version !== 0 &&
    body.archive === state.archive.path &&
    body.version === undefined &&
    path !== "edit" &&
    path !== "prune" &&
    path !== "create"
  ) {
    body = Object.assign({}, body, { version: state.version });
  }
  const opts = { method: body === undefined ? "GET" : "POST", headers: { "X-Morwend-Token": token } };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("/api/" + path, opts);
  } catch {
    throw stoppedError();
  }
  let data = {};
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (res.status < 200 || res.status > 299) {
    const err = new Error((data && typeof data.error === "string" && data.error) || res.statusText || String(res.status));
    err.code = (data && data.code) || "";
    err.data = data;
    throw err;
  }
  return data;
}

// A request that gets no answer at all: the program behind the page has ended.
export function stoppedError() {
  const err = new Error(t("Morwend isn't running any more. Close this window and open Morwend again."));
  err.code = "stopped";
  err.data = {};
  return err;
}

export function heartbeat() {
  api("heartbeat", {}).catch(() => {});
}
