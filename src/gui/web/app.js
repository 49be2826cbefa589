// Morwend's web client. Plain script, no framework: every element after the page
// skeleton is made here, every piece of data comes from the JSON API under /api/, and
// all state lives in the page (only the per-run token is kept, in the tab's storage).
"use strict";

// ---------------------------------------------------------------- state and token

const TOKEN_KEY = "morwend-token";
const PAGE = 2000; // rows drawn at first, and added per "Show more"
const ROW_H = 30; // table row height in px; the table draws only the rows in sight
const SVG_NS = "http://www.w3.org/2000/svg";

const state = {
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
};

function takeToken() {
  const m = /(?:^#|[#&])t=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1]);
    // Keep the token out of the address bar and the history.
    history.replaceState(null, "", location.pathname);
    return m[1];
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

const token = takeToken();

// ---------------------------------------------------------------- texts

const LANGUAGES = [
  ["", "System default"],
  ["en", "English"],
  ["es", "Español"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["ja", "日本語"],
  ["zh-CN", "简体中文"],
];

let lang = "en";
let plural = new Intl.PluralRules("en");
let numFmt = new Intl.NumberFormat("en");
let dateFmt = new Intl.DateTimeFormat(undefined, dateOptions());

function table() {
  const all = globalThis.MORWEND_I18N || {};
  return lang !== "en" && Object.prototype.hasOwnProperty.call(all, lang) ? all[lang] : null;
}

function fill(text, vars) {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (m, k) =>
    vars && Object.prototype.hasOwnProperty.call(vars, k) ? String(vars[k]) : m,
  );
}

function t(text, vars) {
  const tab = table();
  const v = tab && Object.prototype.hasOwnProperty.call(tab, text) ? tab[text] : undefined;
  return fill(typeof v === "string" ? v : text, vars);
}

function tn(count, one, other, vars) {
  const all = Object.assign({ n: numFmt.format(count) }, vars);
  const tab = table();
  const v = tab && Object.prototype.hasOwnProperty.call(tab, one) ? tab[one] : undefined;
  let form;
  if (typeof v === "string") form = v;
  else if (v && typeof v === "object") form = v[plural.select(count)] ?? v.other ?? v.one;
  if (typeof form !== "string") form = count === 1 ? one : other;
  return fill(form, all);
}

function pickLang(setting) {
  const all = globalThis.MORWEND_I18N || {};
  const langs = Object.keys(all);
  const cands = [];
  if (setting) cands.push(setting);
  if (navigator.languages && navigator.languages.length) cands.push(...navigator.languages);
  else if (navigator.language) cands.push(navigator.language);
  for (const c of cands) {
    if (c === "en" || c.startsWith("en-")) return "en";
    if (Object.prototype.hasOwnProperty.call(all, c)) return c;
    const base = c.split("-")[0];
    const hit = langs.find((l) => l === base || l.split("-")[0] === base);
    if (hit) return hit;
  }
  return "en";
}

function dateOptions() {
  return { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
}

// The skeleton's texts, translated again whenever the settings are applied.
const SKELETON = [
  ["btnOpen", "Open archive"],
  ["btnNew", "New archive"],
  ["btnFormats", "Formats"],
  ["btnTools", "Tools"],
  ["btnSettings", "Settings"],
  ["skipLink", "Skip to content"],
  ["dropText", "Drop to open"],
];

function applySettings() {
  const theme = state.settings.theme;
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  lang = pickLang(state.settings.language);
  document.documentElement.lang = lang;
  plural = new Intl.PluralRules(lang);
  numFmt = new Intl.NumberFormat(lang);
  dateFmt = new Intl.DateTimeFormat(lang === "en" ? undefined : lang, dateOptions());
  for (const [id, text] of SKELETON) $(id).textContent = t(text);
  $("goHome").title = t("Home");
}

async function saveSettings(changed) {
  Object.assign(state.settings, changed);
  try {
    state.settings = await api("settings", state.settings);
  } catch (e) {
    toast(e.message, "error");
  }
  applySettings();
}

// ---------------------------------------------------------------- small helpers

function $(id) {
  return document.getElementById(id);
}

// Makes an element: attributes (on* are listeners, class, text), then children.
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "class") el.className = v;
      else if (k === "text") el.textContent = v;
      else el.setAttribute(k, v === true ? "" : v);
    }
  }
  for (const c of kids.flat()) if (c != null && c !== false) el.append(c);
  return el;
}

function icon(id, px) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", id === "i-box" ? "0 0 64 64" : "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  if (px) {
    svg.setAttribute("width", px);
    svg.setAttribute("height", px);
    svg.style.width = svg.style.height = px + "px";
  }
  const use = document.createElementNS(SVG_NS, "use");
  use.setAttribute("href", "#" + id);
  svg.append(use);
  return svg;
}

function button(label, onclick, opts = {}) {
  return h(
    "button",
    { type: "button", class: "btn" + (opts.kind ? " " + opts.kind : ""), title: opts.title, disabled: opts.disabled, onclick },
    opts.icon ? icon(opts.icon, 16) : null,
    label,
  );
}

// A function that another part of the client defines, or null while it doesn't exist.
function have(name) {
  const f = globalThis[name];
  return typeof f === "function" ? f : null;
}

function size(n) {
  if (n == null || n < 0) return "";
  if (n < 1024) return t("{n} B", { n: String(n) });
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return new Intl.NumberFormat(lang, { maximumFractionDigits: digits }).format(v) + " " + units[i];
}

function when(sec) {
  if (!sec) return "";
  return dateFmt.format(new Date(sec * 1000));
}

function baseName(p) {
  const parts = String(p).split(/[\\/]/).filter((s) => s !== "");
  return parts.length ? parts[parts.length - 1] : p;
}

function dirName(p) {
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  if (i < 0) return "";
  return i === 0 ? p[0] : p.slice(0, i);
}

function joinPath(dir, name) {
  if (/[\\/]$/.test(dir)) return dir + name;
  return dir + (state.info ? state.info.sep : "/") + name;
}

function isURL(p) {
  return /^(https?|s3|webdavs?|davs?|sftp):\/\//i.test(p);
}

function hostOf(p) {
  try {
    return new URL(p).host || p;
  } catch {
    return p;
  }
}

// Documents and packages that users open with their own programs, though the formats
// table can read them.
const NOT_ARCHIVES = new Set(
  (".txt .md .json .xml .htm .html .css .js .svg .pdf .doc .docx .xls .xlsx .ppt .pptx .odt .ods .odp .epub " +
    ".apk .jar .war .ear .xpi .crx .ipa .appx .msix .vsix .nupkg .whl .cbz .cbr").split(" "),
);

function formatExts() {
  if (!state.formats) return [];
  if (!state.formats._exts) {
    state.formats._exts = (state.formats.all || []).map((r) => String(r.Ext || "").toLowerCase()).filter((e) => e);
  }
  return state.formats._exts;
}

function isArchiveName(name) {
  const lower = name.toLowerCase();
  return formatExts().some((e) => lower.endsWith(e) && lower.length > e.length && !NOT_ARCHIVES.has(e));
}

function stripArchiveExt(name) {
  const lower = name.toLowerCase();
  let best = "";
  for (const e of formatExts()) if (lower.endsWith(e) && e.length < name.length && e.length > best.length) best = e;
  return best ? name.slice(0, name.length - best.length) : name;
}

function isWindows() {
  return !!state.info && state.info.os === "windows";
}

const isMac = /Mac/.test(navigator.platform || "");

function shortcut(key) {
  return (isMac ? "⌘" : "Ctrl+") + key;
}

function deleteKey() {
  return isMac ? "⌦" : "Del";
}

// ---------------------------------------------------------------- the API

async function api(path, body) {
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
  const res = await fetch("/api/" + path, opts);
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

function heartbeat() {
  api("heartbeat", {}).catch(() => {});
}

// ---------------------------------------------------------------- toasts

function toast(message, kind) {
  const el = h("div", { class: "toast" + (kind === "error" ? " error" : ""), role: kind === "error" ? "alert" : null }, message);
  $("toasts").append(el);
  setTimeout(() => el.remove(), kind === "error" ? 7000 : 3500);
}

// ---------------------------------------------------------------- dialogs

let modalSeq = 0;

function openModal(content, wide) {
  const dlg = $("modal");
  dlg.className = "modal" + (wide ? " wide" : "");
  dlg.replaceChildren(...[content].flat().filter((c) => c != null));
  labelModal(dlg);
  if (!dlg.open) dlg.showModal();
  const focus =
    dlg.querySelector("[data-autofocus]") ||
    dlg.querySelector("input:not([type=hidden]):not(:disabled)") ||
    dlg.querySelector("select") ||
    dlg.querySelector("textarea") ||
    dlg.querySelector(".btn.primary:not(:disabled)") ||
    dlg.querySelector("button:not(:disabled)");
  if (focus) focus.focus();
}

function labelModal(dlg) {
  const head = dlg.querySelector("h2");
  if (head) {
    if (!head.id) head.id = "modalHead" + ++modalSeq;
    dlg.setAttribute("aria-labelledby", head.id);
  } else {
    dlg.removeAttribute("aria-labelledby");
  }
}

function closeModal() {
  const dlg = $("modal");
  if (dlg.open) dlg.close();
  dlg.replaceChildren();
  delete dlg.dataset.locked;
}

function onModalClose(fn) {
  const dlg = $("modal");
  const watch = () => {
    // A close that arrives after the next dialog has opened belonged to an earlier one.
    if (dlg.open) return;
    dlg.removeEventListener("close", watch);
    fn();
  };
  dlg.addEventListener("close", watch);
}

function ask({ title, text, list, buttons }) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    const btns = buttons.map((b) =>
      button(b.label, () => {
        closeModal();
        finish(b.value);
      }, { kind: b.primary ? "primary" : "" }),
    );
    openModal([
      h("h2", null, title),
      text ? h("p", null, text) : null,
      list && list.length ? h("ul", null, list.map((s) => h("li", null, s))) : null,
      h("div", { class: "actions" }, btns),
    ]);
    onModalClose(() => finish(undefined));
  });
}

function askPassword(name, wrong) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    let keyPath = "";
    const input = h("input", { type: "password", id: "pwInput", autocomplete: "off", "data-autofocus": true });
    const keyName = h("span", { class: "note" });
    const remember = h("input", { type: "checkbox" });
    const unlock = async () => {
      let pw = input.value;
      if (keyPath) {
        try {
          pw = (await api("keyfile", { password: pw, path: keyPath })).password;
        } catch (e) {
          toast(e.message, "error");
          closeModal();
          finish(null);
          return;
        }
      }
      if (remember.checked && pw) api("passwords/add", { password: pw, note: name }).catch(() => {});
      closeModal();
      finish(pw);
    };
    const chooseKey = async () => {
      const paths = await pick("openFiles", t("Choose the key file"), "");
      if (paths && paths.length) {
        keyPath = paths[0];
        keyName.textContent = t("Key file: {name}", { name: baseName(keyPath) });
      }
    };
    const form = h(
      "form",
      {
        onsubmit: (e) => {
          e.preventDefault();
          unlock();
        },
      },
      h("h2", null, wrong ? t("That password didn't work") : t("This archive is encrypted")),
      h("p", null, wrong ? t("Check the password for {name} and try again.", { name }) : t("Enter the password for {name}.", { name })),
      h("div", { class: "field" }, h("label", { for: "pwInput" }, t("Password")), input),
      h("div", { class: "field-row" }, button(t("Key file…"), chooseKey), " ", keyName),
      h("label", { class: "check" }, remember, t("Remember this password")),
      h(
        "div",
        { class: "actions" },
        button(t("Cancel"), () => {
          closeModal();
          finish(null);
        }),
        h("button", { type: "submit", class: "btn primary" }, t("Unlock")),
      ),
    );
    openModal(form);
    onModalClose(() => finish(null));
  });
}

// ---------------------------------------------------------------- file choice

async function pick(kind, title, start) {
  try {
    const r = await api("dialog", { kind, title, start: start || "" });
    if (r.cancelled) return null;
    if (!r.unsupported) {
      const paths = r.paths || [];
      return kind === "save" ? paths[0] || null : paths;
    }
  } catch (e) {
    toast(e.message, "error");
  }
  return browse(kind, title, start);
}

// The file browser of our own, over the folder-listing endpoint, for window modes
// without native dialogs.
function browse(kind, title, start) {
  return new Promise((resolve) => {
    const dlg = $("modal");
    const outer = dlg.open
      ? { nodes: [...dlg.childNodes], wide: dlg.classList.contains("wide"), focus: document.activeElement }
      : null;
    let done = false;
    let cur = "";
    let sel = [];
    const onCancel = (e) => {
      e.preventDefault();
      finish(null);
    };
    const finish = (v) => {
      if (done) return;
      done = true;
      if (outer) {
        dlg.removeEventListener("cancel", onCancel);
        dlg.className = "modal" + (outer.wide ? " wide" : "");
        dlg.replaceChildren(...outer.nodes);
        labelModal(dlg);
        if (outer.focus && outer.focus.isConnected) outer.focus.focus();
      } else {
        closeModal();
      }
      resolve(v);
    };

    const drives = h("select", { "aria-label": t("Drive"), hidden: true, onchange: () => load(drives.value) });
    const pathField = h("input", {
      type: "text",
      "aria-label": t("Folder"),
      onkeydown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          load(pathField.value);
        }
      },
    });
    const list = h("div", {
      class: "browser-list",
      role: "listbox",
      "aria-label": t("Files"),
      "aria-multiselectable": kind === "openFiles" ? "true" : null,
    });
    const nameField =
      kind === "save"
        ? h("input", { type: "text", class: "browser-name", placeholder: t("File name"), "aria-label": t("File name") })
        : null;
    const confirmLabel = { openArchive: "Open", openFiles: "Add", openFolder: "Choose this folder", save: "Save" }[kind] || "Open";

    const markSelection = () => {
      for (const it of list.querySelectorAll("[data-path]")) it.setAttribute("aria-selected", sel.includes(it.dataset.path) ? "true" : "false");
    };
    const confirm = () => {
      if (kind === "openFolder") return finish([cur]);
      if (kind === "save") {
        if (!nameField.value) return nameField.focus();
        return finish(joinPath(cur, nameField.value));
      }
      if (kind === "openFiles" && !sel.length) return finish([cur]);
      finish(sel.slice());
    };
    const item = (label, iconId, attrs) =>
      h("button", Object.assign({ type: "button", class: "browser-item", role: "option" }, attrs), icon(iconId, 18), h("span", null, label));

    async function load(dir) {
      let r;
      try {
        r = await api("fs/list?dir=" + encodeURIComponent(dir || ""));
      } catch (e) {
        toast(e.message, "error");
        return;
      }
      if (done) return;
      cur = r.dir;
      pathField.value = cur;
      sel = [];
      const roots = r.roots || [];
      drives.hidden = roots.length < 2;
      drives.replaceChildren(
        ...roots.map((d) => h("option", { value: d, selected: cur.toLowerCase().startsWith(d.toLowerCase()) }, d)),
      );
      const items = [];
      if (r.parent) items.push(item(t("Up one level"), "i-up", { onclick: () => load(r.parent) }));
      for (const e of r.entries || []) {
        if (e.name.startsWith(".")) continue;
        if (kind === "openFolder" && !e.dir) continue;
        const path = joinPath(cur, e.name);
        if (e.dir) {
          items.push(item(e.name, "i-folder", { onclick: () => load(path) }));
          continue;
        }
        items.push(
          item(e.name, "i-file", {
            "data-path": path,
            "aria-selected": "false",
            onclick: (ev) => {
              if (kind === "save") {
                nameField.value = e.name;
                return;
              }
              if (kind === "openFiles" && (ev.ctrlKey || ev.metaKey)) {
                sel = sel.includes(path) ? sel.filter((p) => p !== path) : sel.concat([path]);
              } else {
                sel = [path];
              }
              markSelection();
            },
            ondblclick: () => {
              if (kind !== "save") finish([path]);
            },
          }),
        );
      }
      list.replaceChildren(...items);
      list.scrollTop = 0;
    }

    let startDir = start || "";
    if (kind === "save" && start) {
      nameField.value = baseName(start);
      startDir = dirName(start);
    }
    const content = [
      h("h2", null, title),
      h("div", { class: "browser-top" }, drives, pathField),
      list,
      nameField,
      h("div", { class: "actions" }, button(t("Cancel"), () => finish(null)), button(t(confirmLabel), confirm, { kind: "primary" })),
    ];
    if (outer) {
      dlg.addEventListener("cancel", onCancel);
      dlg.className = "modal wide";
      dlg.replaceChildren(...content.filter(Boolean));
      labelModal(dlg);
    } else {
      openModal(content, true);
      onModalClose(() => finish(null));
    }
    pathField.focus();
    load(startDir);
  });
}

// ---------------------------------------------------------------- pop-up menus

let menu = null;

function closeMenu(returnFocus) {
  if (!menu) return;
  const m = menu;
  menu = null;
  m.el.remove();
  document.removeEventListener("pointerdown", m.outside, true);
  window.removeEventListener("scroll", m.dismiss, true);
  window.removeEventListener("blur", m.dismiss);
  window.removeEventListener("resize", m.dismiss);
  if (returnFocus && m.prev && m.prev.isConnected) m.prev.focus();
}

function showMenu(x, y, items, label) {
  closeMenu(false);
  const prev = document.activeElement;
  const el = h("div", { class: "menu", role: "menu", "aria-label": label });
  for (const it of items.filter(Boolean)) {
    if (it === "-") {
      el.append(h("hr", { role: "separator" }));
      continue;
    }
    el.append(
      h(
        "button",
        {
          type: "button",
          role: "menuitem",
          disabled: !!it.disabled,
          onclick: () => {
            closeMenu(true);
            if (it.run) it.run();
          },
        },
        h("span", { class: "label" }, it.label),
        it.key ? h("span", { class: "key" }, it.key) : null,
      ),
    );
  }
  const enabled = () => [...el.querySelectorAll("button:not(:disabled)")];
  el.addEventListener("keydown", (e) => {
    const list = enabled();
    const i = list.indexOf(document.activeElement);
    let next = null;
    if (e.key === "ArrowDown") next = list[(i + 1) % list.length];
    else if (e.key === "ArrowUp") next = list[(i - 1 + list.length) % list.length];
    else if (e.key === "Home") next = list[0];
    else if (e.key === "End") next = list[list.length - 1];
    else if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      closeMenu(true);
      return;
    }
    if (next) {
      e.preventDefault();
      next.focus();
    }
  });
  el.addEventListener("contextmenu", (e) => e.preventDefault());
  document.body.append(el);
  const r = el.getBoundingClientRect();
  el.style.left = Math.max(4, Math.min(x, window.innerWidth - r.width - 4)) + "px";
  el.style.top = Math.max(4, Math.min(y, window.innerHeight - r.height - 4)) + "px";
  const m = {
    el,
    prev,
    outside: (e) => {
      if (!el.contains(e.target)) closeMenu(false);
    },
    dismiss: () => closeMenu(false),
  };
  menu = m;
  document.addEventListener("pointerdown", m.outside, true);
  window.addEventListener("scroll", m.dismiss, true);
  window.addEventListener("blur", m.dismiss);
  window.addEventListener("resize", m.dismiss);
  const first = enabled()[0];
  if (first) first.focus();
}

// ---------------------------------------------------------------- views

// Views draw themselves; those of later parts of the client register the same way.
const VIEWS = {
  home: "renderHome",
  archive: "renderArchive",
  create: "renderCreate",
  formats: "renderFormats",
  settings: "renderSettings",
  benchmark: "renderBenchmark",
};

const BAR_VIEWS = { formats: "btnFormats", create: "btnNew", settings: "btnSettings", benchmark: "btnTools" };

function render() {
  for (const id of Object.values(BAR_VIEWS)) $(id).removeAttribute("aria-current");
  if (BAR_VIEWS[state.view]) $(BAR_VIEWS[state.view]).setAttribute("aria-current", "page");
  document.title = state.view === "archive" && state.archive ? state.archive.name + " - Morwend" : "Morwend";
  const draw = have(VIEWS[state.view]) || renderHome;
  draw();
}

function show(view) {
  closeMenu(false);
  state.view = view;
  render();
}

// Bar buttons whose view or menu is not part of this client yet stay disabled.
function syncBar() {
  $("btnNew").disabled = !have("goCreate");
  $("btnFormats").disabled = !have("renderFormats");
  $("btnTools").disabled = !have("toolsMenu");
  $("btnSettings").disabled = !have("renderSettings");
}

function wireBar() {
  $("goHome").addEventListener("click", () => show("home"));
  $("btnOpen").addEventListener("click", () => openArchiveDialog());
  $("btnNew").addEventListener("click", () => have("goCreate") && goCreate([]));
  $("btnFormats").addEventListener("click", () => show("formats"));
  $("btnSettings").addEventListener("click", () => show("settings"));
  $("btnTools").addEventListener("click", (e) => {
    const f = have("toolsMenu");
    if (f) f(e.currentTarget);
  });
  syncBar();
}

function fatal(err) {
  $("view").replaceChildren(
    h(
      "div",
      { class: "fatal", role: "alert" },
      h("h1", null, t("Morwend can't start")),
      h("p", null, t("Close this window and open Morwend again.") + " " + err.message),
    ),
  );
}

// ---------------------------------------------------------------- home view

function renderHome() {
  const types = state.info ? numFmt.format(state.info.types) : "130+";
  const panelHead = h("h2", { id: "recentHead" }, t("Recent archives"));
  const panel = h("section", { class: "recent", "aria-labelledby": "recentHead" }, panelHead);
  const main = h(
    "div",
    { class: "home-main" },
    icon("i-box", 120),
    h("h1", null, t("Open an archive, or pack up some files")),
    h(
      "p",
      null,
      t(
        "Drop an archive anywhere in this window to look inside it, or drop files and folders to compress them. Morwend reads {n} archive and compression formats.",
        { n: types },
      ),
    ),
    h(
      "div",
      { class: "home-buttons" },
      button(t("Open archive"), () => openArchiveDialog(), { kind: "primary" }),
      button(t("New archive"), () => goCreate([]), { disabled: !have("goCreate") }),
      button(t("Open from a link…"), () => openURLDialog(), { kind: "quiet", disabled: !have("openURLDialog") }),
      button(t("Extract several…"), () => extractManyDialog(), { kind: "quiet", disabled: !have("extractManyDialog") }),
    ),
  );
  $("view").replaceChildren(h("div", { class: "home" }, main, panel));
  api("recent").then(
    (list) => {
      if (state.view !== "home" || !panel.isConnected) return;
      fillRecent(panel, Array.isArray(list) ? list : []);
    },
    () => {},
  );
}

function fillRecent(panel, list) {
  if (!list.length) {
    panel.append(h("p", { class: "note" }, t("Archives you open will appear here.")));
    return;
  }
  for (const r of list) {
    const where = isURL(r.path) ? hostOf(r.path) : dirName(r.path);
    panel.append(
      h(
        "button",
        {
          type: "button",
          class: "recent-item" + (r.exists ? "" : " missing"),
          title: r.exists ? r.path : t("{path} (missing)", { path: r.path }),
          onclick: () => {
            if (r.exists) openArchive(r.path);
            else toast(t("{name} is no longer at {path}", { name: r.name, path: dirName(r.path) || r.path }), "error");
          },
        },
        icon("i-box", 30),
        h("span", { class: "text" }, h("span", { class: "name" }, r.name), h("span", { class: "where" }, where)),
      ),
    );
  }
  panel.append(
    h(
      "button",
      {
        type: "button",
        class: "link",
        onclick: () => api("recent/clear", {}).then(() => state.view === "home" && renderHome(), () => {}),
      },
      t("Clear list"),
    ),
  );
}

// ---------------------------------------------------------------- opening archives

async function openArchive(path, options) {
  const o = Object.assign({ password: "", fallback: false, charset: "", keepParents: false, version: 0 }, options);
  const view = $("view");
  document.body.style.cursor = "progress";
  view.classList.add("busy");
  view.setAttribute("aria-busy", "true");
  try {
    let a;
    try {
      a = await api("open", { path, password: o.password, charset: o.charset, version: o.version });
    } catch (e) {
      await openFailed(path, o, e);
      return;
    }
    if (!o.keepParents) state.parents = [];
    state.archive = a;
    const versions = a.versions || [];
    state.version = versions.length && a.version !== versions[versions.length - 1].Num ? a.version : 0;
    state.password = a.savedPassword || o.password;
    state.charset = o.charset;
    state.tree = buildTree(a.entries || []);
    state.cwd = "";
    state.selected = new Set();
    state.anchor = null;
    state.filter = "";
    state.view = "archive";
    if (a.truncated) toast(t("This archive is very large; only the first 500,000 entries are listed."));
    render();
    if (a.savedPassword) toast(t("Opened with a saved password."));
    else if (a.encrypted && !o.password) toast(t("Some files are encrypted. You'll be asked for the password when you extract them."));
  } finally {
    document.body.style.cursor = "";
    view.classList.remove("busy");
    view.removeAttribute("aria-busy");
  }
}

async function openFailed(path, o, e) {
  const name = baseName(path);
  if (e.code === "password" || e.code === "badpassword") {
    const pw = await askPassword(name, e.code === "badpassword" || !!o.password);
    if (pw != null) await openArchive(path, Object.assign({}, o, { password: pw }));
    return;
  }
  if (e.code === "key") {
    const importKey = have("importKeyDialog");
    const choice = await ask({
      title: t("None of your keys opens this archive"),
      text: t(
        "{name} is encrypted for particular people. Ask whoever sent it to encrypt it for your public key, or import the private key it was made for.",
        { name },
      ),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        importKey ? { label: t("Import a key…"), value: "import", primary: true } : null,
      ].filter(Boolean),
    });
    if (choice === "import" && importKey && (await importKey())) await openArchive(path, o);
    return;
  }
  if (e.code === "hostkey") {
    const d = e.data || {};
    const choice = await ask({
      title: t("Trust {host}?", { host: d.host }),
      text: t(
        "Morwend hasn't connected to this server before. If you can, check that its key fingerprint matches the one the server's owner gives:",
      ),
      list: [d.fingerprint],
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Trust and connect"), value: "trust", primary: true },
      ],
    });
    if (choice !== "trust") return;
    try {
      await api("trusthost", { host: d.host, fingerprint: d.fingerprint });
    } catch (err) {
      toast(err.message, "error");
    }
    await openArchive(path, o);
    return;
  }
  if (o.fallback && have("goCreate")) {
    goCreate([path]);
    return;
  }
  toast(t("Couldn't open {name}: {error}", { name, error: e.message }), "error");
}

async function openArchiveDialog() {
  const a = state.archive;
  const start = state.view === "archive" && a && !a.remote && !a.dropped ? dirName(a.path) : "";
  const paths = await pick("openArchive", t("Open archive"), start);
  if (paths && paths.length) await openArchive(paths[0]);
}

function closeArchive() {
  state.archive = null;
  state.parents = [];
  state.tree = null;
  state.version = 0;
  state.selected = new Set();
  show("home");
}

async function withPassword(send) {
  for (;;) {
    try {
      return await send(state.password);
    } catch (e) {
      if (e.code !== "password" && e.code !== "badpassword") throw e;
      const pw = await askPassword(state.archive.name, e.code === "badpassword");
      if (pw == null) return null;
      state.password = pw;
    }
  }
}

async function openWithApp(node) {
  const a = state.archive;
  try {
    await withPassword((pw) => api("openitem", { archive: a.path, password: pw, charset: state.charset, name: node.path }));
  } catch (e) {
    toast(t("Couldn't open {name}: {error}", { name: node.name, error: e.message }), "error");
  }
}

function activate(node) {
  if (node.dir) {
    enterFolder(node.path);
    focusRow(0);
    return;
  }
  const nested = have("openNested");
  if (nested && isArchiveName(node.name)) nested(node);
  else openWithApp(node);
}

// ---------------------------------------------------------------- the member tree

function newFolder(name, path) {
  return { name, lname: name.toLowerCase(), path, dir: true, implied: true, size: 0, packed: 0, mtime: 0, children: new Map(), count: 0 };
}

function buildTree(entries) {
  const root = newFolder("", "");
  root.implied = false;
  for (const e of entries) {
    const parts = String(e.n).split("/").filter((s) => s !== "");
    if (!parts.length) continue;
    const isDir = e.t === 1;
    let dir = root;
    const depth = isDir ? parts.length : parts.length - 1;
    for (let i = 0; i < depth; i++) {
      let c = dir.children.get(parts[i]);
      // A file in the way of a folder gives way to it; the list stays drawable.
      if (!c || !c.dir) {
        c = newFolder(parts[i], dir.path ? dir.path + "/" + parts[i] : parts[i]);
        dir.children.set(parts[i], c);
      }
      dir = c;
    }
    if (isDir) {
      dir.implied = false;
      dir.mtime = e.m || 0;
      continue;
    }
    const name = parts[parts.length - 1];
    dir.children.set(name, {
      name,
      lname: name.toLowerCase(),
      path: dir.path ? dir.path + "/" + name : name,
      dir: false,
      type: e.t,
      size: e.s,
      packed: e.p,
      mtime: e.m || 0,
      method: e.x || "",
      link: e.l || "",
    });
  }
  sumFolder(root);
  return root;
}

function sumFolder(d) {
  let s = 0;
  let p = 0;
  let n = 0;
  for (const c of d.children.values()) {
    if (c.dir) {
      sumFolder(c);
      s += c.size;
      p += c.packed;
      n += c.count;
    } else {
      s += Math.max(0, c.size);
      p += Math.max(0, c.packed);
      n++;
    }
  }
  d.size = s;
  d.packed = p;
  d.count = n;
}

function findNode(path) {
  let node = state.tree;
  if (!node) return null;
  for (const part of path.split("/")) {
    if (part === "") continue;
    node = node.dir ? node.children.get(part) : null;
    if (!node) return null;
  }
  return node;
}

function nodeAt(path) {
  return findNode(path) || state.tree;
}

function filesUnder(node, out = []) {
  if (!node.dir) {
    out.push(node);
    return out;
  }
  for (const c of node.children.values()) filesUnder(c, out);
  return out;
}

function currentRows() {
  if (!state.filter) return [...nodeAt(state.cwd).children.values()];
  const q = state.filter.toLowerCase();
  const out = [];
  const walk = (d) => {
    for (const c of d.children.values()) {
      if (c.lname.includes(q)) out.push(c);
      if (c.dir) walk(c);
    }
  };
  walk(state.tree);
  return out;
}

function sortRows(rows) {
  const { key, dir } = state.sort;
  const val =
    key === "size" ? (n) => n.size
    : key === "packed" ? (n) => n.packed
    : key === "mtime" ? (n) => n.mtime || 0
    : key === "method" ? (n) => (n.dir ? "" : n.method || "")
    : (n) => n.lname;
  return rows.sort((a, b) => {
    if (a.dir !== b.dir) return a.dir ? -1 : 1;
    const x = val(a);
    const y = val(b);
    return x < y ? -dir : x > y ? dir : 0;
  });
}

// ---------------------------------------------------------------- archive view

let av = null; // the archive view's elements and drawn rows

function renderArchive() {
  const a = state.archive;
  av = { rows: [], drawn: 0, focus: -1, painted: new Map() };
  const facts = [];
  const fact = (term, value, cls) => facts.push(h("div", null, h("dt", null, term), h("dd", { class: cls }, value)));
  fact(t("Format"), a.chain);
  fact(t("Files"), numFmt.format(a.files));
  if (a.dirs) fact(t("Folders"), numFmt.format(a.dirs));
  if (a.total > 0) fact(t("Unpacked"), size(a.total));
  if (a.size >= 0) fact(t("Archive"), size(a.size));
  if (a.packed > 0 && a.total > 0) fact(t("Packed to"), Math.round((a.packed * 100) / a.total) + "%");
  if (a.volumes > 1) fact(t("Volumes"), numFmt.format(a.volumes));
  if (a.recovery > 0) fact(t("Recovery record"), Math.round(a.recovery * 1000) / 10 + "%", "ok");
  if (a.toPeople && a.toPeople.people > 0) {
    const people = tn(a.toPeople.people, "{n} person", "{n} people");
    fact(t("Opens for"), a.toPeople.password ? t("{people} or a password", { people }) : people);
  }
  if (a.remote) fact(t("Server"), hostOf(a.path));

  const call = (name, ...args) => () => {
    const f = have(name);
    if (f) f(...args);
  };
  const addBtn = button(t("Add"), (e) => have("addMenu") && addMenu(e.currentTarget), {
    disabled: !a.editable || !have("addMenu"),
    title: a.editable ? t("Add files or a folder to this archive") : a.editNote,
  });
  addBtn.setAttribute("aria-haspopup", "menu");
  const moreBtn = button(t("More"), (e) => have("moreMenu") && moreMenu(e.currentTarget), { disabled: !have("moreMenu") });
  moreBtn.setAttribute("aria-haspopup", "menu");
  const outer = state.parents.length ? state.parents[state.parents.length - 1] : null;
  const holder = h(
    "div",
    { class: "holder" },
    h(
      "div",
      { class: "plate" },
      h("div", { class: "card" }, h("h1", { title: a.path }, a.name), h("dl", { class: "facts" }, facts)),
    ),
    h(
      "div",
      { class: "holder-buttons" },
      outer && have("backToOuter")
        ? button(t("Back to {name}", { name: outer.name }), () => backToOuter(), { icon: "i-up" })
        : null,
      button(t("Extract all"), call("extractDialog", []), { kind: "primary", disabled: !have("extractDialog") }),
      addBtn,
      button(t("Test"), call("testArchive"), { disabled: !have("testArchive") }),
      button(t("Convert"), call("convertDialog"), { disabled: !have("convertDialog") }),
      moreBtn,
      button(t("Close"), closeArchive, { kind: "quiet" }),
    ),
  );

  const up = button("", () => goUp(), { kind: "quiet icon-only", icon: "i-up", title: t("Up one folder") });
  up.setAttribute("aria-label", t("Up one folder"));
  const crumbs = h("nav", { class: "crumbs", "aria-label": t("Folder") });
  const find = h("input", {
    type: "search",
    placeholder: t("Find in archive"),
    "aria-label": t("Find in archive"),
    oninput: () => {
      state.filter = find.value;
      state.selected = new Set();
      state.anchor = null;
      renderTable();
    },
  });
  find.value = state.filter;
  const pathbar = h(
    "div",
    { class: "pathbar" },
    up,
    crumbs,
    versionSelect(a),
    button(t("Search inside"), call("searchDialog"), { title: t("Search the text inside the files"), disabled: !have("searchDialog") }),
    find,
  );

  const grid = h("div", { class: "grid", role: "grid", "aria-label": t("Archive contents"), "aria-multiselectable": "true" });
  const head = h("div", { class: "row head", role: "row", "aria-rowindex": "1" });
  const rowsEl = h("div", { class: "rows", role: "rowgroup" });
  grid.append(h("div", { role: "rowgroup" }, head), rowsEl);
  const empty = h("div", { class: "empty", hidden: true });
  const more = h("div", { class: "more", hidden: true });
  const wrap = h("div", { class: "tablewrap" }, grid, empty, more);
  const status = h("div", { class: "status", "aria-live": "polite" });
  const statusButtons = h("span", { class: "status-buttons" });
  const statusbar = h("div", { class: "statusbar" }, status, statusButtons);

  $("view").replaceChildren(h("div", { class: "archive" }, holder, pathbar, h("div", { class: "body" }, wrap), statusbar));
  Object.assign(av, { up, crumbs, find, grid, head, rowsEl, empty, more, wrap, status, statusButtons });

  let queued = false;
  wrap.addEventListener("scroll", () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      if (av && av.wrap === wrap) paintRows();
    });
  });
  wrap.addEventListener("contextmenu", (e) => {
    if (e.target.closest(".row")) return;
    e.preventDefault();
    const f = have("folderMenu");
    if (f) f(e.clientX, e.clientY);
  });
  rowsEl.addEventListener("click", onRowClick);
  rowsEl.addEventListener("dblclick", (e) => {
    const i = rowIndex(e.target);
    if (i >= 0 && !e.target.closest("input")) activate(av.rows[i]);
  });
  rowsEl.addEventListener("contextmenu", (e) => {
    const i = rowIndex(e.target);
    if (i < 0) return;
    e.preventDefault();
    openRowMenu(i, e.clientX, e.clientY);
  });
  rowsEl.addEventListener("keydown", onRowKey);
  renderTable();
}

function versionSelect(a) {
  const versions = a.versions || [];
  if (!versions.length) return null;
  const latest = versions[versions.length - 1];
  const shown = state.version || latest.Num;
  const label = have("versionLabel") || defaultVersionLabel;
  const sel = h(
    "select",
    {
      "aria-label": t("Version"),
      title: t("Choose which version to look at"),
      onchange: () =>
        openArchive(a.path, { password: state.password, charset: state.charset, keepParents: true, version: Number(sel.value) }),
    },
    versions
      .slice()
      .reverse()
      .map((v) => h("option", { value: String(v.Num), selected: v.Num === shown }, label(v, v === latest))),
  );
  return sel;
}

// How a version is named in the version choice.
function defaultVersionLabel(v, latest) {
  let text = t("Version {n}", { n: v.Num });
  const d = v.Time ? new Date(v.Time) : null;
  if (d && !isNaN(d)) {
    const opts = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
    if (d.getFullYear() !== new Date().getFullYear()) opts.year = "numeric";
    text = t("Version {n}, {when}", { n: v.Num, when: new Intl.DateTimeFormat(lang === "en" ? undefined : lang, opts).format(d) });
  }
  if (v.Note) text += ": " + v.Note;
  if (latest) text += " " + t("(latest)");
  return text;
}

function renderCrumbs() {
  const parts = state.cwd ? state.cwd.split("/") : [];
  const items = [h("li", null, crumb(state.archive.name, "", parts.length === 0))];
  let path = "";
  parts.forEach((p, i) => {
    path = path ? path + "/" + p : p;
    items.push(h("li", null, crumb(p, path, i === parts.length - 1)));
  });
  av.crumbs.replaceChildren(h("ol", null, items));
  av.up.disabled = state.cwd === "";
}

function crumb(label, path, current) {
  return h(
    "button",
    { type: "button", "aria-current": current ? "location" : null, onclick: () => enterFolder(path, true) },
    label,
  );
}

function enterFolder(path, keepFind) {
  state.cwd = path;
  state.selected = new Set();
  state.anchor = null;
  if (!keepFind) {
    state.filter = "";
    state.pageSize = PAGE;
    if (av) av.find.value = "";
  }
  renderTable();
}

function goUp() {
  if (state.cwd === "") return;
  const i = state.cwd.lastIndexOf("/");
  enterFolder(i < 0 ? "" : state.cwd.slice(0, i), true);
  focusRow(0);
}

const COLUMNS = [
  ["name", "Name", false],
  ["size", "Size", true],
  ["packed", "Packed", true],
  ["mtime", "Modified", false],
  ["method", "Method", false],
];

function renderTable() {
  if (!av) return;
  renderCrumbs();
  av.rows = sortRows(currentRows());
  av.drawn = Math.min(av.rows.length, state.pageSize);
  av.focus = -1;

  const all = h("input", {
    type: "checkbox",
    "aria-label": t("Select all"),
    onchange: (e) => {
      if (e.target.checked) for (let i = 0; i < av.drawn; i++) state.selected.add(av.rows[i].path);
      else for (let i = 0; i < av.drawn; i++) state.selected.delete(av.rows[i].path);
      refreshRows();
    },
  });
  av.all = all;
  av.head.replaceChildren(
    h("div", { class: "cell chk", role: "columnheader" }, all),
    ...COLUMNS.map(([key, label, num]) => {
      const sorted = state.sort.key === key;
      return h(
        "div",
        {
          class: "cell" + (num ? " num" : ""),
          role: "columnheader",
          "aria-sort": sorted ? (state.sort.dir > 0 ? "ascending" : "descending") : null,
        },
        h(
          "button",
          {
            type: "button",
            "data-sort": key,
            onclick: () => {
              state.sort = sorted ? { key, dir: -state.sort.dir } : { key, dir: 1 };
              renderTable();
            },
          },
          t(label),
          sorted ? h("span", { class: "sorted-arrow", "aria-hidden": "true" }, state.sort.dir > 0 ? "▲" : "▼") : null,
        ),
      );
    }),
  );
  av.grid.setAttribute("aria-rowcount", String(av.drawn + 1));
  av.rowsEl.style.height = av.drawn * ROW_H + "px";
  av.rowsEl.replaceChildren();
  av.painted = new Map();
  av.wrap.scrollTop = 0;

  av.empty.hidden = av.rows.length > 0;
  av.empty.textContent = state.filter ? t('Nothing matches "{q}".', { q: state.filter }) : t("This folder is empty.");
  const left = av.rows.length - av.drawn;
  av.more.hidden = left <= 0;
  av.more.replaceChildren(
    left > 0
      ? button(
          t("Show {n} more of {total}", { n: numFmt.format(Math.min(PAGE, left)), total: numFmt.format(av.rows.length) }),
          () => {
            state.pageSize += PAGE;
            const top = av.wrap.scrollTop;
            renderTable();
            av.wrap.scrollTop = top;
            paintRows();
          },
        )
      : "",
  );
  paintRows();
  refreshRows();
}

// Redraws what depends on the selection: the marks of the rows in sight, the
// select-all box and the status bar. Rows stay the same elements, so a double-click
// and the focus survive the click that selected them.
function refreshRows() {
  markRows();
  let allSel = av.drawn > 0;
  for (let i = 0; i < av.drawn && allSel; i++) if (!state.selected.has(av.rows[i].path)) allSel = false;
  av.all.checked = allSel;
  renderStatus();
}

// Keeps only the rows that can be seen (and a margin) in the document, so a folder of
// many thousands of members scrolls as fast as a small one. Rows still in sight are
// kept as they are; new ones are put in their place in document order.
function paintRows() {
  const { wrap, rowsEl, painted } = av;
  const top = Math.max(0, wrap.scrollTop - rowsEl.offsetTop);
  const first = Math.max(0, Math.floor(top / ROW_H) - 10);
  const last = Math.min(av.drawn, Math.ceil((top + wrap.clientHeight) / ROW_H) + 10);
  for (const [i, el] of painted) {
    if (i < first || i >= last) {
      el.remove();
      painted.delete(i);
    }
  }
  let next = null;
  for (let i = last - 1; i >= first; i--) {
    let el = painted.get(i);
    if (!el) {
      el = rowElement(i);
      rowsEl.insertBefore(el, next);
      painted.set(i, el);
    }
    next = el;
  }
  markRows();
}

function markRows() {
  const target = av.focus >= 0 ? av.focus : state.anchor ?? 0;
  for (const [i, el] of av.painted) {
    const sel = state.selected.has(av.rows[i].path);
    el.setAttribute("aria-selected", sel ? "true" : "false");
    el.firstChild.firstChild.checked = sel;
    el.tabIndex = i === target ? 0 : -1;
  }
}

function rowElement(i) {
  const n = av.rows[i];
  const iconId = n.dir ? "i-folder" : n.type === 2 ? "i-link" : isArchiveName(n.name) ? "i-box" : "i-file";
  const name = h("span", { class: "cell name", role: "gridcell" }, icon(iconId, 18), h("span", { class: "nm" }, n.name));
  if (state.filter && n.path.includes("/")) {
    name.append(h("span", { class: "in" }, " " + t("in {folder}", { folder: n.path.slice(0, n.path.lastIndexOf("/")) })));
  }
  if (!n.dir && n.link) name.append(h("span", { class: "in" }, " " + t("links to {target}", { target: n.link })));
  const sizeText = n.dir ? (n.count ? tn(n.count, "{n} item", "{n} items") : "") : size(n.size);
  return h(
    "div",
    {
      class: "row",
      role: "row",
      tabindex: "-1",
      "aria-rowindex": String(i + 2),
      "data-i": String(i),
      "data-path": n.path,
      style: `top:${i * ROW_H}px`,
    },
    h(
      "span",
      { class: "cell chk", role: "gridcell" },
      h("input", { type: "checkbox", tabindex: "-1", "aria-label": t("Select {name}", { name: n.name }) }),
    ),
    name,
    h("span", { class: "cell num", role: "gridcell" }, sizeText),
    h("span", { class: "cell num", role: "gridcell" }, !n.dir && n.packed > 0 ? size(n.packed) : ""),
    h("span", { class: "cell", role: "gridcell" }, when(n.mtime)),
    h("span", { class: "cell", role: "gridcell" }, n.dir ? "" : n.method),
  );
}

function rowIndex(target) {
  const row = target.closest && target.closest(".row");
  return row && av && av.rowsEl.contains(row) ? Number(row.dataset.i) : -1;
}

function focusRow(i) {
  if (!av || i < 0 || i >= av.drawn) return;
  const { wrap, rowsEl } = av;
  const headH = rowsEl.offsetTop;
  const top = rowsEl.offsetTop + i * ROW_H;
  if (top < wrap.scrollTop + headH) wrap.scrollTop = top - headH;
  else if (top + ROW_H > wrap.scrollTop + wrap.clientHeight) wrap.scrollTop = top + ROW_H - wrap.clientHeight;
  av.focus = i;
  paintRows();
  const el = rowsEl.querySelector(`[data-i="${i}"]`);
  if (el) el.focus({ preventScroll: true });
}

function toggleRow(i) {
  const p = av.rows[i].path;
  if (state.selected.has(p)) state.selected.delete(p);
  else state.selected.add(p);
}

function onRowClick(e) {
  const i = rowIndex(e.target);
  if (i < 0) return;
  const ctrl = e.ctrlKey || e.metaKey;
  if (e.target.closest("input")) {
    toggleRow(i);
    state.anchor = i;
  } else if (e.shiftKey && state.anchor != null) {
    if (!ctrl) state.selected = new Set();
    const lo = Math.min(state.anchor, i);
    const hi = Math.min(Math.max(state.anchor, i), av.drawn - 1);
    for (let k = lo; k <= hi; k++) state.selected.add(av.rows[k].path);
  } else if (ctrl) {
    toggleRow(i);
    state.anchor = i;
  } else {
    state.selected = new Set([av.rows[i].path]);
    state.anchor = i;
  }
  av.focus = i;
  refreshRows();
  focusRow(i);
}

function openRowMenu(i, x, y) {
  const f = have("rowMenu");
  if (f) f(av.rows[i], x, y);
}

function onRowKey(e) {
  const i = rowIndex(e.target);
  if (i < 0 || e.target.closest("input")) return;
  if (e.key === "Enter") {
    e.preventDefault();
    activate(av.rows[i]);
  } else if (e.key === "Delete") {
    const del = have("deleteItems");
    if (state.archive.editable && del && state.selected.size) {
      e.preventDefault();
      del([...state.selected]);
    }
  } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    const j = i + (e.key === "ArrowDown" ? 1 : -1);
    if (j < 0 || j >= av.drawn) return;
    if (e.shiftKey) state.selected.add(av.rows[j].path);
    else state.selected = new Set([av.rows[j].path]);
    av.focus = j;
    refreshRows();
    focusRow(j);
  } else if (e.key === " ") {
    e.preventDefault();
    toggleRow(i);
    state.anchor = i;
    refreshRows();
    focusRow(i);
  } else if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
    e.preventDefault();
    const r = e.target.closest(".row").getBoundingClientRect();
    openRowMenu(i, r.left + 48, r.bottom);
  }
}

function selectAllShown() {
  for (let i = 0; i < av.drawn; i++) state.selected.add(av.rows[i].path);
  refreshRows();
}

function selectedNodes() {
  const out = [];
  for (const p of state.selected) {
    const n = findNode(p);
    if (n) out.push(n);
  }
  return out;
}

function renderStatus() {
  const nodes = selectedNodes();
  let text;
  if (nodes.length) {
    const files = new Set();
    for (const n of nodes) for (const f of filesUnder(n)) files.add(f);
    let total = 0;
    for (const f of files) total += Math.max(0, f.size);
    text = t("{items} selected, {files}", {
      items: tn(nodes.length, "{n} item", "{n} items"),
      files: tn(files.size, "{n} file", "{n} files"),
    });
    if (total > 0) text += ", " + size(total);
  } else if (state.filter) {
    text = tn(av.rows.length, "{n} match", "{n} matches");
  } else {
    text = t("{items} in this folder", { items: tn(nodeAt(state.cwd).children.size, "{n} item", "{n} items") });
  }
  av.status.textContent = text;
  const one = nodes.length === 1 && !nodes[0].dir ? nodes[0] : null;
  const extract = have("extractDialog");
  av.statusButtons.replaceChildren(
    one ? button(t("Open"), () => activate(one)) : "",
    button(t("Extract selected"), () => extract && extract(nodes.map((n) => n.path)), {
      kind: nodes.length ? "primary" : "",
      disabled: !nodes.length || !extract,
    }),
  );
}

// ---------------------------------------------------------------- global keys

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
    if (have("goCreate")) goCreate([]);
    return;
  }
  if (mod && e.key === ",") {
    e.preventDefault();
    if (have("renderSettings")) show("settings");
    return;
  }
  if (state.view !== "archive" || !av) return;
  const field = inField(e.target);
  if (e.key === "Backspace" && !field && !mod) {
    e.preventDefault();
    if (state.cwd === "" && state.parents.length && have("backToOuter")) backToOuter();
    else goUp();
  } else if (mod && k === "a" && !field) {
    e.preventDefault();
    selectAllShown();
  } else if (mod && k === "f") {
    e.preventDefault();
    av.find.focus();
    av.find.select();
  } else if (e.key === "Escape" && !field && state.selected.size) {
    state.selected = new Set();
    refreshRows();
  }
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

// ---------------------------------------------------------------- start-up

async function start() {
  wireBar();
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
  const paths = init.paths || [];
  if (init.action === "add" && paths.length && have("goCreate")) {
    goCreate(paths);
    return;
  }
  if (paths.length === 1) {
    let st = null;
    try {
      st = await api("fs/stat?path=" + encodeURIComponent(paths[0]));
    } catch {
      st = null;
    }
    if (st && st.exists && !st.dir) {
      // A file that doesn't open goes to the create view (or stays on home).
      await openArchive(paths[0], { fallback: true });
      if (!$("view").childElementCount) show("home");
      return;
    }
  }
  if (paths.length && have("goCreate")) {
    goCreate(paths);
    return;
  }
  if (state.view !== "archive") show("home");
}

start();
