// The archive view's menus, copying names, adding and deleting members, backing up
// and removing versions, and searching the text inside the members.
import { state, api, isArchiveName } from "../lib/state.js";
import { t, tn, size, baseName, dirName, shortcut, deleteKey, lang, numFmt, filesAndLinks, sentences, spaced, clauses } from "../lib/text.js";
import { h, button, toast, ask, showMenu, pick, closeModal, formDialog, copyText } from "../lib/ui.js";
import { actions } from "../lib/render.js";
import { findNode, filesUnder, isFile, currentRows, selectedNodes } from "../lib/tree.js";
import { openArchive, openWithApp, enterFolder } from "../lib/nav.js";
import { runJob, finishJob, withJobPassword } from "../lib/jobs.js";

const isBackup = (a) => {
  const v = a.versions || [];
  return v.length > 0 && !!v[v.length - 1].Backup;
};
const local = (a) => !a.dropped && !a.nested && !a.remote;
const zpaqNote = (a) => (a.format === "zpaq" ? t("Older versions kept in the archive are removed.") : "");

// ---------------------------------------------------------------- menus

export function rowMenu(node, x, y) {
  const a = state.archive;
  const nodes = selectedNodes();
  const one = nodes.length === 1 ? nodes[0] : null;
  const files = new Set();
  const links = new Set();
  for (const n of nodes) for (const f of filesUnder(n)) (isFile(f) ? files : links).add(f);
  const paths = nodes.map((n) => n.path);
  const oneFile = one && !one.dir ? one : null;
  const nested = oneFile && isArchiveName(oneFile.name);
  showMenu(
    x,
    y,
    [
      one ? { label: one.dir ? t("Open folder") : nested ? t("Open archive") : t("Open"), key: "Enter", run: () => actions.activate(one) } : null,
      nested ? { label: t("Open with the default app"), run: () => openWithApp(oneFile) } : null,
      oneFile
        ? {
            label: t("Preview"),
            run: () => {
              if (!state.preview) actions.togglePreview();
            },
          }
        : null,
      {
        label: oneFile ? t("Extract…") : t("Extract {files}…", { files: filesAndLinks(files.size, links.size) }),
        run: () => actions.extractDialog && actions.extractDialog(paths),
      },
      a.editable ? { label: t("Delete…"), key: deleteKey(), run: () => deleteItems(paths) } : null,
      "-",
      { label: t("Checksums…"), run: () => actions.hashDialog && actions.hashDialog(paths) },
      {
        label: nodes.length === 1 ? t("Copy name") : t("Copy names"),
        run: () =>
          copyText(
            nodes.map((n) => n.name).join("\n"),
            nodes.length === 1 ? t("the name") : tn(nodes.length, "{n} name", "{n} names"),
          ),
      },
      {
        label: nodes.length === 1 ? t("Copy path in archive") : t("Copy paths in archive"),
        run: () => copyText(paths.join("\n"), nodes.length === 1 ? t("the path") : tn(nodes.length, "{n} path", "{n} paths")),
      },
      "-",
      { label: t("Select all"), key: shortcut("A"), run: () => actions.selectAllShown() },
    ],
    t("Actions for the selection"),
  );
}

export function folderMenu(x, y) {
  const a = state.archive;
  showMenu(
    x,
    y,
    [
      { label: t("Extract all…"), run: () => actions.extractDialog && actions.extractDialog([]) },
      { label: t("Test archive"), run: () => actions.testArchive && actions.testArchive() },
      a.editable ? "-" : null,
      a.editable ? { label: t("Add files…"), run: () => addDialog(false) } : null,
      a.editable ? { label: t("Add a folder…"), run: () => addDialog(true) } : null,
      "-",
      { label: t("Select all"), key: shortcut("A"), disabled: currentRows().length === 0, run: () => actions.selectAllShown() },
      { label: t("Up one folder"), key: "Backspace", disabled: state.cwd === "", run: () => actions.goUp() },
    ],
    t("Archive actions"),
  );
}

function below(el) {
  const r = el.getBoundingClientRect();
  return [r.left, r.bottom + 4];
}

export function addMenu(anchor) {
  const [x, y] = below(anchor);
  showMenu(
    x,
    y,
    [
      { label: t("Files…"), run: () => addDialog(false) },
      { label: t("A folder…"), run: () => addDialog(true) },
    ],
    t("Add to the archive"),
  );
}

export function moreMenu(anchor) {
  const a = state.archive;
  const [x, y] = below(anchor);
  const versions = a.versions || [];
  showMenu(
    x,
    y,
    [
      { label: t("Search inside files…"), run: () => searchDialog() },
      { label: t("Checksums of all files…"), run: () => actions.hashDialog && actions.hashDialog([]) },
      { label: t("File name encoding…"), disabled: a.format !== "zip", run: () => actions.charsetDialog && actions.charsetDialog() },
      {
        label: t("Repair…"),
        disabled: !((a.recovery > 0 || a.format === "zip") && local(a)),
        run: () => actions.repairArchive && actions.repairArchive(a.path),
      },
      "-",
      { label: t("Back up a new version…"), disabled: !(isBackup(a) && a.editable), run: () => backupDialog() },
      {
        label: t("Remove old versions…"),
        disabled: !(versions.length > 1 && a.format === "morwend" && local(a)),
        run: () => pruneDialog(),
      },
      "-",
      {
        label: t("Show in folder"),
        disabled: !local(a),
        run: () => api("reveal", { path: a.path }).catch((e) => toast(e.message, "error")),
      },
    ],
    t("More actions"),
  );
}

// ---------------------------------------------------------------- adding and deleting

// Opens the archive again after a change, however its finished dialog was closed, so
// that the view shows what the archive now holds; the folder that was open is shown
// again when it still exists.
async function reopen() {
  const a = state.archive;
  const cwd = state.cwd;
  await openArchive(a.path, { password: state.password, charset: state.charset, keepParents: true });
  if (state.archive && state.archive.path === a.path && cwd) {
    const n = findNode(cwd);
    if (n && n.dir) enterFolder(cwd);
  }
}

export async function runEdit(keys, title, done) {
  const a = state.archive;
  const run = await withJobPassword(a.name, (password) =>
    runJob("edit", title, Object.assign({ archive: a.path, password, total: a.total }, keys)),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => t("{done}. {name} is now {size}.", { done, name: a.name, size: size((st.result || {}).size || 0) }),
    onClosed: () => reopen(),
  });
}

export async function addDialog(folder) {
  const a = state.archive;
  const start = local(a) ? dirName(a.path) : "";
  const paths = folder ? await pick("openFolder", t("Add a folder"), start) : await pick("openFiles", t("Add files"), start);
  if (paths && paths.length) await addItems(paths);
}

export async function addItems(paths) {
  const a = state.archive;
  const here = findNode(state.cwd) || state.tree;
  const clashes = paths.map(baseName).filter((n) => here.children.has(n));
  let replace = false;
  if (clashes.length) {
    const where = state.cwd ? t("{archive}, in {folder}", { archive: a.name, folder: state.cwd }) : a.name;
    const text =
      sentences(clashes.length === 1 ? t("Replace it in {where}?", { where }) : t("Replace them in {where}?", { where }), zpaqNote(a));
    const list = clashes.length > 1 ? clashes.slice(0, 8) : [];
    if (clashes.length > 8) list.push(t("and {n} more", { n: clashes.length - 8 }));
    const choice = await ask({
      title:
        clashes.length === 1
          ? t("{name} is already in the archive", { name: clashes[0] })
          : t("{n} items are already in the archive", { n: clashes.length }),
      text,
      list,
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Replace"), value: "replace", primary: true },
      ],
    });
    if (choice !== "replace") return;
    replace = true;
  } else if (a.format === "zpaq") {
    const choice = await ask({
      title: t("Add to {name}?", { name: a.name }),
      text: sentences(t("Morwend rewrites the archive to add files."), zpaqNote(a)),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Add"), value: "add", primary: true },
      ],
    });
    if (choice !== "add") return;
  }
  const what = paths.length === 1 ? baseName(paths[0]) : tn(paths.length, "{n} item", "{n} items");
  await runEdit({ add: paths, addTo: state.cwd, replace }, t("Adding to {name}", { name: a.name }), t("Added {what}", { what }));
}

export async function deleteItems(paths) {
  if (!paths || !paths.length) return;
  const a = state.archive;
  const nodes = paths.map(findNode).filter(Boolean);
  const what = paths.length === 1 ? baseName(paths[0]) : tn(paths.length, "{n} item", "{n} items");
  let inAll = "";
  if (nodes.some((n) => n.dir)) {
    const files = new Set();
    for (const n of nodes) for (const f of filesUnder(n)) if (isFile(f)) files.add(f);
    inAll = t("That's {files} in all.", { files: tn(files.size, "{n} file", "{n} files") });
  }
  const text = sentences(inAll, t("This can't be undone."), zpaqNote(a));
  const choice = await ask({
    title: t("Delete {what} from {name}?", { what, name: a.name }),
    text,
    buttons: [
      { label: t("Cancel"), value: "cancel" },
      { label: t("Delete"), value: "delete", primary: true },
    ],
  });
  if (choice !== "delete") return;
  await runEdit({ remove: paths }, t("Deleting from {name}", { name: a.name }), t("Deleted {what}", { what }));
}

// ---------------------------------------------------------------- versions

// The zero time of the archive's clock ("0001-…") is no time.
function versionTime(v) {
  if (!v.Time || String(v.Time).startsWith("0001")) return null;
  const d = new Date(v.Time);
  return isNaN(d) ? null : d;
}

export function versionLabel(v, latest) {
  const d = versionTime(v);
  let text = t("Version {n}", { n: v.Num });
  if (d) {
    const opts = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
    if (d.getFullYear() !== new Date().getFullYear()) opts.year = "numeric";
    text = t("Version {n}, {when}", { n: v.Num, when: new Intl.DateTimeFormat(lang === "en" ? undefined : lang, opts).format(d) });
  }
  if (v.Note) text += ": " + v.Note;
  if (latest) text = spaced(text, t("(latest)"));
  return text;
}

export async function backupDialog() {
  const a = state.archive;
  const chosen = [];
  const list = h("ul", { class: "chosen" });
  const draw = () => {
    list.replaceChildren(...(chosen.length ? chosen.map((p) => h("li", null, p)) : [h("li", { class: "note" }, t("Nothing chosen yet."))]));
  };
  const addChosen = (paths) => {
    for (const p of paths || []) if (!chosen.includes(p)) chosen.push(p);
    draw();
  };
  draw();
  const note = h("input", { type: "text", placeholder: t("For example: before the upgrade"), "aria-label": t("Note (optional)") });
  const ok = await formDialog(
    [
      h("h2", null, t("Back up a new version")),
      h(
        "p",
        null,
        t(
          "Morwend compares what you choose with the latest version in {name} and stores only what changed. Older versions stay as they were.",
          { name: a.name },
        ),
      ),
      list,
      h(
        "div",
        { class: "row-buttons" },
        button(t("Add folder"), async () => addChosen(await pick("openFolder", t("Add folder"), ""))),
        button(t("Add files"), async () => addChosen(await pick("openFiles", t("Add files"), ""))),
      ),
      h("label", { class: "field-label" }, t("Note (optional)"), note),
    ],
    t("Back up"),
    () => {
      if (chosen.length) return true;
      toast(t("Choose the files or folders to back up."), "error");
      return false;
    },
  );
  if (!ok) return;
  const run = await withJobPassword(a.name, (password) =>
    runJob("create", t("Backing up to {name}", { name: a.name }), {
      inputs: chosen,
      output: a.path,
      level: -1,
      password,
      mode: "backup",
      backup: true,
      note: note.value.trim(),
    }),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      return t("Backed up to {name}: {a} added, {u} changed, {r} removed, {k} unchanged", {
        name: a.name,
        a: r.added || 0,
        u: r.updated || 0,
        r: r.removed || 0,
        k: r.unchanged || 0,
      });
    },
    onClosed: () => reopen(),
  });
}

export async function pruneDialog() {
  const a = state.archive;
  const versions = (a.versions || []).slice().reverse();
  const latest = versions[0];
  const boxes = [];
  let submit = null;
  const update = () => {
    const n = boxes.filter((b) => !b.checked).length;
    if (!submit) return;
    submit.textContent = n ? tn(n, "Remove {n} version", "Remove {n} versions") : t("Remove");
    submit.disabled = n === 0;
  };
  const rows = versions.map((v) => {
    const box = h("input", { type: "checkbox", checked: true, disabled: v === latest, value: String(v.Num), onchange: update });
    boxes.push(box);
    let detail = t("{files}, {size}", { files: tn(v.Files || 0, "{n} file", "{n} files"), size: size(v.Size || 0) });
    if (v.Added > 0) detail = clauses(detail, t("{size} of new data", { size: size(v.Added) }));
    return h("label", { class: "check" }, box, h("span", null, versionLabel(v, v === latest), h("br"), h("span", { class: "hint" }, detail)));
  });
  const keepLatest = button(
    t("Keep only the latest"),
    () => {
      for (const b of boxes) if (!b.disabled) b.checked = false;
      update();
    },
    { kind: "quiet" },
  );
  const shown = formDialog(
    [
      h("h2", null, t("Remove old versions")),
      h(
        "p",
        null,
        t(
          "Untick the versions to remove. Data only they use is deleted and the archive gets smaller. This can't be undone, and the versions left are numbered again from 1.",
        ),
      ),
      keepLatest,
      h("div", { class: "versions" }, rows),
    ],
    t("Remove"),
    null,
    true,
  );
  submit = document.querySelector("#modal .actions .btn.primary");
  update();
  if (!(await shown)) return;
  const keep = boxes.filter((b) => b.checked).map((b) => Number(b.value));
  const removed = boxes.length - keep.length;
  const run = await withJobPassword(a.name, (password) =>
    runJob("prune", t("Removing old versions from {name}", { name: a.name }), { archive: a.path, password, keep }),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) =>
      t("Removed {n}. {name} is now {size}.", {
        n: tn(removed, "{n} version", "{n} versions"),
        name: a.name,
        size: size((st.result || {}).size || 0),
      }),
    onClosed: () => reopen(),
  });
}

// ---------------------------------------------------------------- search

export const lastSearch = { pattern: "", regex: false, matchCase: false, namesOnly: false };
const SHOWN = 1000;
const MARKS = 50;

// The browser's expression for highlighting, or null when the pattern won't compile
// here (the server's expression syntax differs): the hits are listed unmarked.
export function highlighter(s) {
  const src = s.regex ? s.pattern : s.pattern.replace(/[.*+?^${}()|[\]\\/-]/g, "\\$&");
  try {
    return new RegExp(src, s.matchCase ? "g" : "gi");
  } catch {
    return null;
  }
}

// Text with at most MARKS matches wrapped in <mark>; empty matches are skipped.
export function marked(text, re) {
  if (!re) return [text];
  const out = [];
  let last = 0;
  let n = 0;
  re.lastIndex = 0;
  for (let m; n < MARKS && (m = re.exec(text)); ) {
    if (m[0] === "") {
      re.lastIndex++;
      continue;
    }
    out.push(text.slice(last, m.index), h("mark", null, m[0]));
    last = m.index + m[0].length;
    n++;
  }
  out.push(text.slice(last));
  return out;
}

// Shows a member: its folder opens (the top when the tree has no such folder), it
// becomes the only selection and its row is scrolled to the middle and focused.
export function revealEntry(path) {
  const i = path.lastIndexOf("/");
  const folder = i < 0 ? "" : path.slice(0, i);
  const f = findNode(folder);
  state.filter = "";
  state.pageSize = 2000;
  state.cwd = f && f.dir ? folder : "";
  state.selected = new Set(findNode(path) ? [path] : []);
  state.anchor = null;
  actions.renderTable();
  actions.focusPath(path);
}

export async function searchDialog() {
  const a = state.archive;
  const field = h("input", { type: "search", placeholder: t("Words to find"), "aria-label": t("Find"), "data-autofocus": "1" });
  field.value = lastSearch.pattern;
  const box = (key, label) => {
    const input = h("input", {
      type: "checkbox",
      checked: !!lastSearch[key],
      onchange: () => {
        lastSearch[key] = input.checked;
      },
    });
    return h("label", { class: "check" }, input, label);
  };
  const ok = await formDialog(
    [
      h("h2", null, t("Search inside {name}", { name: a.name })),
      h(
        "p",
        null,
        t("Finds text in the files themselves, including Word, Excel, PowerPoint, OpenDocument and PDF files, without extracting anything."),
      ),
      field,
      h("div", { class: "checks" }, box("matchCase", t("Match case")), box("regex", t("Regular expression")), box("namesOnly", t("File names only"))),
    ],
    t("Search"),
    () => field.value !== "",
  );
  if (!ok) return;
  lastSearch.pattern = field.value;
  const s = Object.assign({}, lastSearch);
  const re = highlighter(s);
  const list = h("div", { class: "hits", role: "list", "aria-label": t("Matches") });
  const more = h("p", { class: "hint" });
  let drawn = 0;
  const onItems = (items, extra) => {
    if (!list.isConnected) extra.replaceChildren(list, more);
    for (; drawn < items.length && drawn < SHOWN; drawn++) {
      const it = items[drawn];
      const name = h("span", { class: "hit-name" }, ...(it.inName ? marked(it.name, re) : [it.name]));
      const head = h("span", null, name, it.line > 0 ? " " + t("line {n}", { n: it.line }) : "");
      const body = it.inName
        ? null
        : it.binary
          ? h("span", { class: "hint" }, t("Matches in binary data"))
          : h("span", { class: "hit-line mono" }, ...marked(it.text || "", re));
      list.append(
        h(
          "button",
          {
            type: "button",
            class: "hit",
            role: "listitem",
            onclick: () => {
              closeModal();
              revealEntry(it.name);
            },
          },
          head,
          body,
        ),
      );
    }
    more.textContent = items.length > SHOWN ? t("Showing the first {n}.", { n: numFmt.format(SHOWN) }) : "";
  };
  const run = await withJobPassword(a.name, (password) =>
    runJob(
      "search",
      t("Searching {name}", { name: a.name }),
      {
        archive: a.path,
        password,
        charset: state.charset,
        total: a.total,
        pattern: s.pattern,
        regex: s.regex,
        ignoreCase: !s.matchCase,
        namesOnly: s.namesOnly,
      },
      (items, extra) => onItems(items, extra),
    ),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      if (!r.hits) return t("Nothing matches “{q}”.", { q: s.pattern });
      let text = t("{hits} in {files}", { hits: tn(r.hits, "{n} match", "{n} matches"), files: tn(r.files || 0, "{n} file", "{n} files") });
      if (r.capped) text = sentences(text, t("Stopped after the first {n}.", { n: numFmt.format(r.hits) }));
      return text;
    },
    extraButtons: () => [
      button(t("Search again"), () => {
        run.close();
        searchDialog();
      }),
    ],
  });
}

Object.assign(actions, {
  rowMenu,
  folderMenu,
  addMenu,
  moreMenu,
  addItems,
  deleteItems,
  versionLabel,
  searchDialog,
});
