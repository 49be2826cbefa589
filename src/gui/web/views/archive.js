// The archive view: opening archives and the table of one folder.
import { PAGE, ROW_H, state, api, isArchiveName } from "../lib/state.js";
import { numFmt, t, tn, $, size, when, baseName, hostOf, percent, missingText } from "../lib/text.js";
import { h, icon, button, toast, ask, askPassword } from "../lib/ui.js";
import { views, actions, render, show } from "../lib/render.js";
import { buildTree, nodeAt, filesUnder, isFile, currentRows, selectedNodes } from "../lib/tree.js";
import { errorText, openWithApp, goCreate } from "../lib/nav.js";

// ---------------------------------------------------------------- opening archives

// Each open takes a number; an answer to an open that a later one has replaced is
// dropped, so the archive shown is always the one asked for last.
let openSeq = 0;

export async function openArchive(path, options) {
  const o = Object.assign({ password: "", fallback: false, charset: "", keepParents: false, version: 0 }, options);
  const seq = ++openSeq;
  const view = $("view");
  document.body.style.cursor = "progress";
  view.classList.add("busy");
  view.setAttribute("aria-busy", "true");
  // The open is named so that its note's Cancel can stop it: a server that answers
  // slowly, or not at all, holds an open of an address for a long time.
  const openId = seq + "-" + Math.random().toString(36).slice(2);
  const settle = () => {
    note.remove();
    document.body.style.cursor = "";
    view.classList.remove("busy");
    view.removeAttribute("aria-busy");
  };
  // Cancelling leaves the page as it was before the open; its answer, when it still
  // comes, is dropped like a superseded one.
  const stop = button(t("Cancel"), () => {
    if (seq !== openSeq) return;
    openSeq++;
    settle();
    api("open/cancel", { id: openId }).catch(() => {});
  });
  const note = h(
    "div",
    { class: "opening" },
    h("span", { class: "spinner", "aria-hidden": "true" }),
    h("span", { role: "status" }, t("Loading…") + " " + baseName(path)),
    stop,
  );
  document.querySelectorAll(".opening").forEach((el) => el.remove());
  document.body.append(note);
  try {
    let a;
    try {
      a = await api("open", { path, password: o.password, charset: o.charset, version: o.version, openId });
    } catch (e) {
      if (seq !== openSeq) return;
      note.remove();
      await openFailed(path, o, e);
      return;
    }
    if (seq !== openSeq) return;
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
    // What the reader passed over (a damaged part it could not list), in the reader's words.
    for (const w of a.warnings || []) toast(w, "error");
    render();
    for (const w of a.warnings || []) toast(w, "error");
    if (a.savedPassword) toast(t("Opened with a saved password."));
    else if (a.encrypted && !o.password) toast(t("Some files are encrypted. You'll be asked for the password when you extract them."));
  } finally {
    note.remove();
    if (seq === openSeq) settle();
  }
}

export async function openFailed(path, o, e) {
  const name = baseName(path);
  if (e.code === "password" || e.code === "badpassword") {
    const pw = await askPassword(name, e.code === "badpassword" || !!o.password);
    if (pw != null) await openArchive(path, Object.assign({}, o, { password: pw }));
    return;
  }
  if (e.code === "key") {
    const importKey = actions.importKeyDialog;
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
  if (o.fallback) {
    goCreate([path]);
    return;
  }
  // A file that isn't there is said plainly, in the page's language.
  if (e.data && e.data.missing) {
    toast(missingText(e.data.missing), "error");
    return;
  }
  toast(t("Couldn't open {name}: {error}", { name, error: errorText(e, path) }), "error");
}

// "Back to" the outer archive; a long name is cut, and whole in the tooltip.
function backButton(outer) {
  const text = t("Back to {name}", { name: outer.name });
  return button(h("span", { class: "label" }, text), () => actions.backToOuter(), { icon: "i-up", kind: "back", title: text });
}

export function closeArchive() {
  state.archive = null;
  state.parents = [];
  state.tree = null;
  state.version = 0;
  state.selected = new Set();
  show("home");
}

export function activate(node) {
  if (node.dir) {
    enterFolder(node.path);
    focusRow(0);
    return;
  }
  const nested = actions.openNested;
  if (nested && isArchiveName(node.name)) nested(node);
  else openWithApp(node);
}

// ---------------------------------------------------------------- sorting

export function sortRows(rows) {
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

export function renderArchive() {
  const a = state.archive;
  av = { rows: [], drawn: 0, focus: -1, painted: new Map() };
  const facts = [];
  const fact = (term, value, cls) => facts.push(h("div", null, h("dt", null, term), h("dd", { class: cls }, value)));
  fact(t("Format"), a.chain);
  fact(t("Files"), numFmt.format(a.files));
  if (a.dirs) fact(t("Folders"), numFmt.format(a.dirs));
  if (a.total > 0) fact(t("Unpacked"), size(a.total));
  if (a.size >= 0) fact(t("Archive"), size(a.size));
  if (a.packed > 0 && a.total > 0) fact(t("Packed to"), percent((a.packed * 100) / a.total));
  if (a.volumes > 1) fact(t("Volumes"), numFmt.format(a.volumes));
  if (a.recovery > 0) fact(t("Recovery record"), percent(a.recovery * 100, 1), "ok");
  if (a.toPeople && a.toPeople.people > 0) {
    const people = tn(a.toPeople.people, "{n} person", "{n} people");
    fact(t("Opens for"), a.toPeople.password ? t("{people} or a password", { people }) : people);
  }
  if (a.remote) fact(t("Server"), hostOf(a.path));

  const call = (name, ...args) => () => {
    const f = actions[name];
    if (f) f(...args);
  };
  const addBtn = button(t("Add"), (e) => actions.addMenu && actions.addMenu(e.currentTarget), {
    disabled: !a.editable || !actions.addMenu,
    title: a.editable ? t("Add files or a folder to this archive") : a.editNote,
  });
  addBtn.setAttribute("aria-haspopup", "menu");
  const moreBtn = button(t("More"), (e) => actions.moreMenu && actions.moreMenu(e.currentTarget), { disabled: !actions.moreMenu });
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
      outer && actions.backToOuter ? backButton(outer) : null,
      button(t("Extract all"), call("extractDialog", []), { kind: "primary", disabled: !actions.extractDialog }),
      addBtn,
      button(t("Test"), call("testArchive"), { disabled: !actions.testArchive }),
      button(t("Convert"), call("convertDialog"), { disabled: !actions.convertDialog }),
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
    previewSwitch(),
    button(t("Search inside"), call("searchDialog"), { title: t("Search the text inside the files"), disabled: !actions.searchDialog }),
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

  const pane = h("aside", { class: "preview", "aria-label": t("Preview"), hidden: !state.preview });
  $("view").replaceChildren(h("div", { class: "archive" }, holder, pathbar, h("div", { class: "body" }, wrap, pane), statusbar));
  Object.assign(av, { up, crumbs, find, grid, head, rowsEl, empty, more, wrap, status, statusButtons, pane });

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
    const f = actions.folderMenu;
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

export function versionSelect(a) {
  const versions = a.versions || [];
  if (!versions.length) return null;
  const latest = versions[versions.length - 1];
  const shown = state.version || latest.Num;
  const label = actions.versionLabel || ((v) => t("Version {n}", { n: v.Num }));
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

export function renderCrumbs() {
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

export function crumb(label, path, current) {
  return h(
    "button",
    { type: "button", title: label, "aria-current": current ? "location" : null, onclick: () => enterFolder(path, true) },
    label,
  );
}

export function enterFolder(path, keepFind) {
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

export function goUp() {
  if (state.cwd === "") return;
  const i = state.cwd.lastIndexOf("/");
  enterFolder(i < 0 ? "" : state.cwd.slice(0, i), true);
  focusRow(0);
}

export const COLUMNS = [
  ["name", "Name", false],
  ["size", "Size", true],
  ["packed", "Packed", true],
  ["mtime", "Modified", false],
  ["method", "Method", false],
];

export function renderTable() {
  if (!av) return;
  renderCrumbs();
  av.rows = sortRows(currentRows());
  av.drawn = Math.min(av.rows.length, state.pageSize);
  av.focus = -1;

  const all = h("input", {
    type: "checkbox",
    "aria-label": t("Select all"),
    onchange: (e) => {
      if (e.target.checked) for (const n of av.rows) state.selected.add(n.path);
      else for (const n of av.rows) state.selected.delete(n.path);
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
            const first = av.drawn;
            state.pageSize += PAGE;
            const top = av.wrap.scrollTop;
            renderTable();
            av.wrap.scrollTop = top;
            paintRows();
            // The button goes away with the redraw; focus moves to the first new row.
            focusRow(first);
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
export function refreshRows() {
  markRows();
  let allSel = av.rows.length > 0;
  for (let i = 0; i < av.rows.length && allSel; i++) if (!state.selected.has(av.rows[i].path)) allSel = false;
  av.all.checked = allSel;
  renderStatus();
}

// Keeps only the rows that can be seen (and a margin) in the document, so a folder of
// many thousands of members scrolls as fast as a small one. Rows still in sight are
// kept as they are; new ones are put in their place in document order.
export function paintRows() {
  const { wrap, rowsEl, painted } = av;
  const top = Math.max(0, wrap.scrollTop - rowsEl.offsetTop);
  const first = Math.max(0, Math.floor(top / ROW_H) - 10);
  const last = Math.min(av.drawn, Math.ceil((top + wrap.clientHeight) / ROW_H) + 10);
  for (const [i, el] of painted) {
    // The focused row stays, so scrolling never drops the keyboard's place.
    if ((i < first || i >= last) && el !== document.activeElement) {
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

export function markRows() {
  const target = av.focus >= 0 ? av.focus : state.anchor ?? 0;
  for (const [i, el] of av.painted) {
    const sel = state.selected.has(av.rows[i].path);
    el.setAttribute("aria-selected", sel ? "true" : "false");
    el.firstChild.firstChild.checked = sel;
    el.tabIndex = i === target ? 0 : -1;
  }
}

export function rowElement(i) {
  const n = av.rows[i];
  const iconId = n.dir ? "i-folder" : n.type === 2 ? "i-link" : isArchiveName(n.name) ? "i-box" : "i-file";
  const name = h("span", { class: "cell name", role: "gridcell", title: n.path }, icon(iconId, 18), h("span", { class: "nm" }, n.name));
  if (state.filter && n.path.includes("/")) {
    name.append(h("span", { class: "in" }, " " + t("in {folder}", { folder: n.path.slice(0, n.path.lastIndexOf("/")) })));
  }
  if (!n.dir && n.link) name.append(h("span", { class: "in" }, " " + t("links to {target}", { target: n.link })));
  const sizeText = n.dir ? (n.count ? tn(n.count, "{n} item", "{n} items") : "") : size(n.size);
  const row = h(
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
    // A folder shows its item count, but sorts by its bytes: the tooltip says them.
    h("span", { class: "cell num", role: "gridcell", title: n.dir && n.count ? size(n.size) : null }, sizeText),
    h("span", { class: "cell num", role: "gridcell" }, !n.dir && n.packed > 0 ? size(n.packed) : ""),
    h("span", { class: "cell", role: "gridcell" }, when(n.mtime)),
    h("span", { class: "cell", role: "gridcell" }, n.dir ? "" : n.method),
  );
  if (actions.attachDragOut) {
    actions.attachDragOut(row, n, (node) => {
      state.selected = new Set([node.path]);
      state.anchor = i;
      refreshRows();
    });
  }
  return row;
}

// The Preview switch of the path bar (also F3 and Ctrl+P).
function previewSwitch() {
  const b = button(t("Preview"), () => togglePreview(), { title: t("Show a preview of the selected file") });
  b.setAttribute("aria-pressed", state.preview ? "true" : "false");
  b.classList.add("toggle");
  if (av) av.previewBtn = b;
  return b;
}

export function togglePreview() {
  state.preview = !state.preview;
  if (!av) return;
  av.previewBtn.setAttribute("aria-pressed", state.preview ? "true" : "false");
  av.pane.hidden = !state.preview;
  if (state.preview) showPreview(selectedNodes());
}

// The preview pane of the member view, when it is built.
function showPreview(nodes) {
  if (actions.renderPreview) actions.renderPreview(av.pane, nodes);
}

export function rowIndex(target) {
  const row = target.closest && target.closest(".row");
  return row && av && av.rowsEl.contains(row) ? Number(row.dataset.i) : -1;
}

export function focusRow(i) {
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

export function toggleRow(i) {
  const p = av.rows[i].path;
  if (state.selected.has(p)) state.selected.delete(p);
  else state.selected.add(p);
}

export function onRowClick(e) {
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

export function openRowMenu(i, x, y) {
  const f = actions.rowMenu;
  if (!f) return;
  // The menu acts on the selection: a row outside it becomes the selection first.
  if (!state.selected.has(av.rows[i].path)) {
    state.selected = new Set([av.rows[i].path]);
    state.anchor = i;
    refreshRows();
  }
  focusRow(i);
  f(av.rows[i], x, y);
}

// Scrolls a member's row to the middle of the table and focuses it.
export function focusPath(path) {
  if (!av) return;
  const i = av.rows.findIndex((n) => n.path === path);
  if (i < 0 || i >= av.drawn) return;
  av.wrap.scrollTop = Math.max(0, av.rowsEl.offsetTop + i * ROW_H - av.wrap.clientHeight / 2);
  paintRows();
  focusRow(i);
}

export function onRowKey(e) {
  const i = rowIndex(e.target);
  if (i < 0 || e.target.closest("input")) return;
  if (e.key === "Enter") {
    e.preventDefault();
    activate(av.rows[i]);
  } else if (e.key === "Delete") {
    const del = actions.deleteItems;
    if (state.archive.editable && del && state.selected.size) {
      e.preventDefault();
      del([...state.selected]);
    }
  } else if (["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"].includes(e.key)) {
    e.preventDefault();
    const page = Math.max(1, Math.floor((av.wrap.clientHeight - av.rowsEl.offsetTop) / ROW_H) - 1);
    const step = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page }[e.key];
    let j = e.key === "Home" ? 0 : e.key === "End" ? av.drawn - 1 : i + step;
    if (e.key.startsWith("Page")) j = Math.max(0, Math.min(av.drawn - 1, j));
    if (j < 0 || j >= av.drawn || j === i) return;
    if (e.shiftKey) {
      for (let k = Math.min(i, j); k <= Math.max(i, j); k++) state.selected.add(av.rows[k].path);
    } else {
      state.selected = new Set([av.rows[j].path]);
    }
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

export function selectAllShown() {
  for (const n of av.rows) state.selected.add(n.path);
  refreshRows();
}

export function renderStatus() {
  const nodes = selectedNodes();
  let text;
  if (nodes.length) {
    const files = new Set();
    for (const n of nodes) for (const f of filesUnder(n)) if (isFile(f)) files.add(f);
    let total = 0;
    for (const f of files) total += Math.max(0, f.size);
    text = tn(nodes.length, "{n} item selected, {files}", "{n} items selected, {files}", {
      files: tn(files.size, "{n} file", "{n} files"),
    });
    if (total > 0) text = t("{files}, {size}", { files: text, size: size(total) });
  } else if (state.filter) {
    text = tn(av.rows.length, "{n} match", "{n} matches");
  } else {
    text = t("{items} in this folder", { items: tn(nodeAt(state.cwd).children.size, "{n} item", "{n} items") });
  }
  av.status.textContent = text;
  if (state.preview) showPreview(nodes);
  const one = nodes.length === 1 && !nodes[0].dir ? nodes[0] : null;
  const extract = actions.extractDialog;
  av.statusButtons.replaceChildren(
    one ? button(t("Open"), () => activate(one)) : "",
    button(t("Extract selected"), () => extract && extract(nodes.map((n) => n.path)), {
      kind: nodes.length ? "primary" : "",
      disabled: !nodes.length || !extract,
    }),
  );
}

// ---------------------------------------------------------------- global keys

// The archive view's keys, while no dialog or menu is open.
export function archiveKeys(e, mod, field) {
  if (!av) return;
  const k = e.key.toLowerCase();
  if (e.key === "Backspace" && !field && !mod) {
    e.preventDefault();
    if (state.cwd === "" && state.parents.length && actions.backToOuter) actions.backToOuter();
    else goUp();
  } else if (mod && k === "a" && !field) {
    e.preventDefault();
    selectAllShown();
  } else if (mod && k === "f") {
    e.preventDefault();
    av.find.focus();
    av.find.select();
  } else if (e.key === "F3" || (mod && k === "p")) {
    e.preventDefault();
    togglePreview();
  } else if (
    !field &&
    !mod &&
    ["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"].includes(e.key) &&
    (e.target === document.body || e.target === $("view")) &&
    av.drawn
  ) {
    // Focus fell out of the list (the row under it was redrawn): take up where it was.
    e.preventDefault();
    focusRow(Math.min(Math.max(av.focus, state.anchor ?? 0, 0), av.drawn - 1));
  } else if (e.key === "Escape" && !field && state.selected.size) {
    state.selected = new Set();
    refreshRows();
  }
}

views.archive = renderArchive;
// What other views and lib call on the archive view without importing it.
Object.assign(actions, { openArchive, enterFolder, activate, goUp, selectAllShown, togglePreview, renderTable, focusPath });
