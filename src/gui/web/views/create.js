// The create view ("New archive"): its inputs, format, options, volume sizes and job.
import { state, api, joinPath, isWindows } from "../lib/state.js";
import { t, tn, $, size, baseName, dirName, spaced, clauses } from "../lib/text.js";
import { h, icon, button, toast, ask, pick } from "../lib/ui.js";
import { views, actions } from "../lib/render.js";
import { writable, formatOf, formatSelect, formatHint, levelControl, keyKind, methodLabel } from "../lib/controls.js";
import { openArchive, goCreate } from "../lib/nav.js";
import { runJob, finishJob } from "../lib/jobs.js";

export const SPLITS = [
  ["0", "Don't split"],
  ["25m", "25 MB (email)"],
  ["100m", "100 MB"],
  ["700m", "700 MB (CD)"],
  ["4095m", "4 GB (FAT32 drives)"],
  ["4482m", "4.7 GB (DVD)"],
  ["custom", "Other size…"],
];
export const RECOVERY = [
  ["0", "None"],
  ["1", "1%"],
  ["3", "3%"],
  ["5", "5%"],
  ["10", "10%"],
];

// The server repacks photos and documents only from this level up unless asked.
export const REPACK_FROM = 4;

export function repacks(level) {
  return level < 0 || level >= REPACK_FROM;
}

// Whether the chosen format takes a recovery record: its own, or as a self-extractor.
export function takesRecovery(f, sfx) {
  return !!(f && (f.recovery || (f.sfx && sfx)));
}

// Whether a single-file format can't take the inputs: several of them, or one folder.
export function singleBlocked(f, inputs, dirs) {
  return !!(f && f.single && (inputs.length > 1 || inputs.some((p) => dirs.get(p) === true)));
}

// Where a folder input would hold the control file of a package tree: the tree itself,
// or its DEBIAN folder added as it is.
export function controlPath(p) {
  return baseName(p) === "DEBIAN" ? joinPath(p, "control") : joinPath(p, "DEBIAN/control");
}

// Whether a package format can't be made of the inputs: once every input's stat is
// known, no folder among them is a package tree (`trees` holds what each folder's
// control file stat said).
export function packageBlocked(f, inputs, dirs, trees) {
  if (!f || !f.packageTree || !inputs.length) return false;
  if (!inputs.every((p) => dirs.has(p) && (dirs.get(p) !== true || trees.has(p)))) return false;
  return !inputs.some((p) => trees.get(p) === true);
}

export function passwordHint(ext) {
  if (ext === ".zpaq" || ext === ".morwend" || ext === ".7z")
    return t("Encrypts the whole archive, file names included, with AES-256. Leave empty for no password.");
  return t("Encrypts files with AES-256. Leave empty for no password.");
}

const UNITS = { "": 1, k: 1024, m: 1048576, g: 1073741824, t: 1099511627776 };

// A volume size such as "250m", "1.5g" or "250 MiB" in bytes; 0 for anything else.
export function parseSize(text) {
  const m = /^([0-9.]+)\s*([kmgt]?)(i?)(b?)$/.exec(String(text).trim().toLowerCase());
  if (!m || !/[0-9]/.test(m[1])) return 0;
  const v = Number(m[1]);
  if (!Number.isFinite(v)) return 0;
  return Math.round(v * UNITS[m[2]]);
}

export function splitList(text) {
  return String(text)
    .split(/[\r\n,;]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

function chosenFormat() {
  return formatOf(state.createFormat) || writable()[0] || null;
}

export function outputExt(f) {
  return state.createOpts.sfx && f && f.sfx ? ".exe" : f ? f.ext : state.createFormat;
}

function inTemp(p) {
  const dirs = (state.info && state.info.tempDirs) || [];
  return dirs.some((d) => p === d || p.startsWith(d.replace(/[\\/]$/, "") + "/") || p.startsWith(d.replace(/[\\/]$/, "") + "\\"));
}

export function suggestOutput() {
  const ins = state.createInputs;
  if (!ins.length) return "";
  const dropped = inTemp(ins[0]);
  const folder = dropped && state.info && state.info.downloads ? state.info.downloads : dirName(ins[0]);
  let stem = ins.length === 1 ? baseName(ins[0]) : baseName(dirName(ins[0]));
  if (!stem || /[\\/:]/.test(stem) || dropped) stem = t("Archive");
  return joinPath(folder, stem + outputExt(chosenFormat()));
}

export async function drawPeople(list, chosen) {
  let keys;
  try {
    keys = await api("keys");
  } catch (e) {
    list.replaceChildren(h("p", { class: "hint alert" }, e.message));
    return;
  }
  const all = Array.isArray(keys) ? keys : keys.keys || [];
  if (!all.length) {
    list.replaceChildren(
      h("p", { class: "hint" }, t("No one yet. Add a person with the public key they sent you, or make a key of your own in Settings.")),
    );
    return;
  }
  list.replaceChildren(
    ...all.map((k) => {
      const box = h("input", {
        type: "checkbox",
        checked: chosen.includes(k.name),
        onchange: () => {
          const i = chosen.indexOf(k.name);
          if (box.checked && i < 0) chosen.push(k.name);
          if (!box.checked && i >= 0) chosen.splice(i, 1);
        },
      });
      return h("label", { class: "check" }, box, h("span", null, k.mine ? t("{name} (you)", { name: k.name }) : k.name, h("br"), keyKind(k)));
    }),
  );
}

// The element refs of the drawn create view, for the create button.
let cv = null;
// Which inputs are folders, as their stat said, and which folders hold a package tree;
// and what the drawn view does on news.
const dirs = new Map();
const trees = new Map();
let whenStat = null;
const asking = new Set();

function field(label, ...kids) {
  return h("div", { class: "field" }, h("span", { class: "field-label" }, label), ...kids);
}

function check(label, hint, value, onChange, attrs = {}) {
  const box = h("input", Object.assign({ type: "checkbox", checked: value, onchange: () => onChange(box.checked) }, attrs));
  return h("label", { class: "check" }, box, h("span", null, label, hint ? h("br") : null, hint ? h("span", { class: "hint" }, hint) : null));
}

export function renderCreate() {
  const f = chosenFormat();
  const o = state.createOpts;
  const ins = state.createInputs;
  if (!state.createOutputTouched) state.createOutput = suggestOutput();

  // Contents
  const list = h("ul", { class: "inputs", "aria-label": t("Files to pack") });
  if (!ins.length) list.append(h("li", { class: "note" }, t("Add files or folders, or drop them onto this window.")));
  for (const p of ins) {
    const ic = icon("i-file", 20);
    const name = baseName(p);
    list.append(
      h(
        "li",
        { title: p },
        ic,
        h("span", { class: "text" }, h("span", { class: "name" }, name), h("span", { class: "where" }, dirName(p))),
        h(
          "button",
          {
            type: "button",
            class: "btn quiet icon-only",
            title: t("Remove"),
            "aria-label": t("Remove {name}", { name }),
            onclick: () => {
              state.createInputs = state.createInputs.filter((x) => x !== p);
              renderCreate();
            },
          },
          icon("i-x", 16),
        ),
      ),
    );
    if (dirs.get(p) === true) ic.replaceWith(icon("i-folder", 20));
    else if (!dirs.has(p))
      api("fs/stat?path=" + encodeURIComponent(p)).then(
        (st) => {
          dirs.set(p, !!(st && st.dir));
          if (st && st.dir) ic.replaceWith(icon("i-folder", 20));
          if (whenStat) whenStat();
        },
        () => {},
      );
  }
  const startIn = ins.length ? dirName(ins[0]) : "";
  const contents = h(
    "section",
    { class: "panel contents" },
    h("h2", null, ins.length ? tn(ins.length, "{n} item", "{n} items") : t("Contents")),
    h(
      "div",
      { class: "field-row" },
      button(t("Add files"), async () => {
        const got = await pick("openFiles", t("Add files"), startIn);
        if (got && got.length) goCreate(got);
      }),
      button(t("Add folder"), async () => {
        const got = await pick("openFolder", t("Add a folder"), startIn);
        if (got && got.length) goCreate(got);
      }),
    ),
    list,
  );

  // Settings
  const ext = () => (chosenFormat() || {}).ext || state.createFormat;
  const sel = formatSelect(f ? f.ext : "", (e, nf) => {
    state.createFormat = e;
    if (!nf || !nf.sfx) o.sfx = false;
    if (state.createOutputTouched && state.createOutput) {
      const dir = dirName(state.createOutput);
      let name = baseName(state.createOutput).replace(/\.exe$/i, "");
      const old = writable().find((w) => name.toLowerCase().endsWith(w.ext.toLowerCase()));
      if (old) name = name.slice(0, name.length - old.ext.length);
      state.createOutput = joinPath(dir, name + outputExt(nf));
    }
    renderCreate();
    // The choice is drawn anew; keep the keyboard on it, so arrow keys go on choosing.
    const again = $("view").querySelector(".format-select");
    if (again) again.focus();
  });
  const settings = [field(t("Format"), sel, h("p", { class: "hint" }, formatHint(f)))];
  // The repack box follows the level: below it the server doesn't repack, so the box
  // is off and can't be ticked there; the user's own choice comes back above it.
  let repackBox = null;
  const followLevel = () => {
    if (!repackBox) return;
    repackBox.disabled = !repacks(state.createLevel);
    repackBox.checked = o.recompress && repacks(state.createLevel);
  };
  const lvl = levelControl(ext, state.createLevel, (l) => {
    state.createLevel = l;
    followLevel();
  });
  const compression = [lvl.el];
  if (f && f.recompress) {
    const repack = check(
      t("Repack photos and documents"),
      t("Shrinks JPEG, PNG, PDF, Office and ZIP files inside the archive by about a fifth. They come back byte for byte identical; packing takes longer."),
      o.recompress,
      (v) => (o.recompress = v),
    );
    repackBox = repack.querySelector("input");
    followLevel();
    compression.push(repack);
  }
  settings.push(field(t("Compression"), ...compression));
  let method = null;
  if (f && f.methods && f.methods.length) {
    if (!f.methods.includes(state.createMethod)) state.createMethod = f.methods[0];
    method = h(
      "select",
      { "aria-label": t("Method"), onchange: () => (state.createMethod = method.value) },
      f.methods.map((m) => h("option", { value: m, selected: m === state.createMethod }, methodLabel(m))),
    );
    settings.push(field(t("Method"), method));
  }
  let pw = null;
  if (f && f.password) {
    pw = h("input", { type: "password", autocomplete: "new-password", "aria-label": t("Password") });
    settings.push(
      field(
        t("Password"),
        pw,
        h("p", { class: "hint" }, passwordHint(f.ext)),
        h(
          "div",
          { class: "field-row" },
          o.keyfile
            ? button(t("Remove key file"), () => {
                o.keyfile = "";
                renderCreate();
              })
            : button(t("Key file…"), async () => {
                const got = await pick("openFiles", t("Choose a key file"), "");
                if (got && got.length) {
                  o.keyfile = got[0];
                  renderCreate();
                }
              }),
          o.keyfile ? h("span", { class: "hint" }, t("Key file: {name}", { name: baseName(o.keyfile) })) : null,
        ),
        check(t("Remember this password"), "", o.savePassword, (v) => (o.savePassword = v)),
      ),
    );
  }
  if (f && f.people) {
    const people = h("div", { class: "people", role: "group", "aria-label": t("People who can open the archive") });
    drawPeople(people, o.people);
    settings.push(
      field(
        t("Encrypt for people"),
        people,
        h("p", { class: "hint" }, t("Instead of sharing a password, tick the people who may open the archive. Each opens it with their own private key.")),
        button(
          t("Add a person…"),
          async () => {
            const k = await actions.addContactDialog();
            if (k && k.name) {
              if (!o.people.includes(k.name)) o.people.push(k.name);
              drawPeople(people, o.people);
            }
          },
          { disabled: !actions.addContactDialog },
        ),
      ),
    );
  }
  const out = h("input", {
    type: "text",
    placeholder: t("Choose where to save"),
    "aria-label": t("Save as"),
    oninput: () => {
      state.createOutput = out.value;
      state.createOutputTouched = true;
    },
  });
  out.value = state.createOutput;
  settings.push(
    field(
      t("Save as"),
      h(
        "div",
        { class: "field-row" },
        out,
        button(t("Browse"), async () => {
          const got = await pick("save", t("Save archive as"), state.createOutput);
          if (got) {
            state.createOutput = got;
            state.createOutputTouched = true;
            renderCreate();
          }
        }),
      ),
    ),
  );

  // More options
  const sfxOn = o.sfx && f && f.sfx;
  // Open when an option in it is set, unless the user has opened or closed it: a redraw
  // (say after unticking one of its boxes) keeps it as they left it.
  const more = h("details", {
    class: "more-options",
    open:
      state.createMoreOpen ??
      (!!(o.exclude || o.include) || o.split !== "0" || o.recovery !== "0" || o.sfx || o.deleteAfter || o.streams || o.security || o.backup),
  });
  more.addEventListener("toggle", () => (state.createMoreOpen = more.open));
  more.append(h("summary", null, t("More options")));
  const ta = (label, key, ph) => {
    const el = h("textarea", { rows: "2", placeholder: ph, "aria-label": label, oninput: () => (o[key] = el.value) });
    el.value = o[key];
    return field(label, el);
  };
  more.append(
    h("div", { class: "two" }, ta(t("Leave out"), "exclude", "*.tmp, node_modules, .git"), ta(t("Only include"), "include", "*.jpg, docs/**")),
    h(
      "p",
      { class: "hint" },
      t("Patterns, separated by commas: *.tmp leaves out every .tmp file, node_modules a folder of that name anywhere, build/** everything under build."),
    ),
  );
  const custom = h("input", {
    type: "text",
    placeholder: "250m, 2g",
    "aria-label": t("Volume size"),
    hidden: o.split !== "custom",
    oninput: () => (o.splitCustom = custom.value),
  });
  custom.value = o.splitCustom;
  const split = h(
    "select",
    {
      "aria-label": t("Split into volumes"),
      disabled: !!sfxOn,
      onchange: () => {
        o.split = split.value;
        custom.hidden = o.split !== "custom";
      },
    },
    SPLITS.map(([v, l]) => h("option", { value: v, selected: v === o.split }, t(l))),
  );
  // A format that can't carry a record shows "None", as that is what it gets; the
  // choice comes back with a format that can.
  const canRecover = takesRecovery(f, o.sfx);
  const recovery = h(
    "select",
    {
      "aria-label": t("Recovery record"),
      disabled: !canRecover,
      onchange: () => (o.recovery = recovery.value),
    },
    RECOVERY.map(([v, l]) => h("option", { value: v, selected: v === (canRecover ? o.recovery : "0") }, t(l))),
  );
  more.append(h("div", { class: "two" }, field(t("Split into volumes"), split, custom), field(t("Recovery record"), recovery)));
  if (f && (f.recovery || f.sfx)) {
    more.append(
      h("p", { class: "hint" }, t("A recovery record lets Morwend repair the archive if part of it is damaged later (by a failing disk or a broken download).")),
    );
  }
  if (f && f.sfx) {
    more.append(
      check(t("Self-extracting (.exe)"), t("Opens itself on Windows, without Morwend installed."), o.sfx, (v) => {
        o.sfx = v;
        if (/\.(morwend|exe)$/i.test(state.createOutput)) state.createOutput = state.createOutput.replace(/\.(morwend|exe)$/i, outputExt(f));
        renderCreate();
      }),
    );
  }
  if (f && f.versions) {
    more.append(
      check(
        t("Keep every version"),
        t("Backing up into this archive again adds a new version instead of replacing it. Unchanged data is stored once, and you can go back to any version."),
        o.backup,
        (v) => (o.backup = v),
      ),
    );
  }
  more.append(
    check(t("Delete the files after archiving"), t("Only once the archive has been read back and checked."), o.deleteAfter, (v) => (o.deleteAfter = v)),
  );
  if (f && f.extras && isWindows()) {
    more.append(
      check(t("Keep alternate data streams"), t("Extra NTFS data attached to files, such as where a download came from."), o.streams, (v) => (o.streams = v)),
      check(t("Keep Windows permissions"), "", o.security, (v) => (o.security = v)),
    );
  }
  settings.push(more);
  // A single-file format can't pack several inputs or a folder: say so here and keep the
  // create button from starting a job that can only fail. Folders are known once their
  // stat has come back, so this is drawn again then.
  const singleWarn = h("p", { class: "single-warn", hidden: true });
  settings.push(singleWarn);
  if (f && f.flattens) settings.push(h("p", { class: "warn" }, t("{ext} stores files without their folders.", { ext: f.ext })));
  const createBtn = button(t("Create archive"), () => createArchive(), { kind: "primary", disabled: !ins.length });
  settings.push(h("div", { class: "actions" }, createBtn));
  // A package is made of a package tree: a folder whose DEBIAN folder holds the control
  // file. Folders are asked about it once their stat says they are folders.
  const askTrees = () => {
    if (!f || !f.packageTree) return;
    for (const p of state.createInputs) {
      if (dirs.get(p) !== true || trees.has(p) || asking.has(p)) continue;
      asking.add(p);
      api("fs/stat?path=" + encodeURIComponent(controlPath(p))).then(
        (st) => trees.set(p, !!(st && st.exists && !st.dir)),
        () => trees.set(p, false),
      ).finally(() => {
        asking.delete(p);
        if (whenStat) whenStat();
      });
    }
  };
  const showSingle = () => {
    askTrees();
    const single = singleBlocked(f, state.createInputs, dirs);
    const pkg = !single && packageBlocked(f, state.createInputs, dirs, trees);
    const blocked = single || pkg;
    singleWarn.hidden = !blocked;
    singleWarn.classList.toggle("warn", blocked);
    singleWarn.textContent = single
      ? state.createInputs.length > 1
        ? t("{ext} holds a single file. Choose .tar{ext} or .7z to pack several.", { ext: f.ext })
        : t("{ext} holds a single file, and {name} is a folder. Choose .tar{ext} or .7z to pack it.", { ext: f.ext, name: baseName(state.createInputs[0]) })
      : pkg
        ? t("{ext} is made of a package tree: add the folder whose DEBIAN folder holds the control file.", { ext: f.ext })
        : "";
    createBtn.disabled = !state.createInputs.length || blocked;
  };
  showSingle();
  whenStat = showSingle;

  cv = { out, pw, method };
  $("view").replaceChildren(
    h(
      "div",
      { class: "create" },
      h("h1", null, t("New archive")),
      h("p", { class: "lead" }, t("Choose what to pack, the format and where to save it.")),
      h("div", { class: "columns" }, contents, h("section", { class: "panel settings" }, settings)),
    ),
  );
}

async function statOf(path) {
  try {
    const st = await api("fs/stat?path=" + encodeURIComponent(path));
    return st && st.exists ? st : null;
  } catch {
    return null;
  }
}

// The volume size chosen, in bytes; null when the custom text doesn't parse.
function volumeSize() {
  const o = state.createOpts;
  if (o.split === "custom") {
    const n = parseSize(o.splitCustom);
    return n > 0 ? n : null;
  }
  return o.split === "0" ? 0 : parseSize(o.split);
}

export async function createArchive() {
  const f = chosenFormat();
  const o = state.createOpts;
  const output = state.createOutput;
  if (!output) {
    if (cv) cv.out.focus();
    return;
  }
  const exists = await statOf(output);
  const vol = volumeSize();
  const sfx = !!(o.sfx && f && f.sfx);
  let mode = f && f.versions && o.backup && !sfx && vol === 0 ? "backup" : "";
  const name = baseName(output);
  if (exists && mode === "backup") {
    const c = await ask({
      title: t("{name} already exists", { name }),
      text: t("Add these files to it as a new version, or replace it with a new archive?"),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Replace"), value: "replace" },
        { label: t("Add a version"), value: "backup", primary: true },
      ],
    });
    if (c === "replace") mode = "";
    else if (c !== "backup") return;
  } else if (exists) {
    const canUpdate = !sfx && vol === 0 && !(f && f.single);
    const c = await ask({
      title: t("{name} already exists", { name }),
      text: canUpdate
        ? t("Replace it with a new archive, or bring it up to date: Update adds new and changed files, Sync also removes files that are no longer here.")
        : t("A file with this name already exists in that folder."),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        canUpdate ? { label: t("Sync"), value: "sync" } : null,
        canUpdate ? { label: t("Update"), value: "update" } : null,
        { label: t("Replace"), value: "replace", primary: true },
      ].filter(Boolean),
    });
    if (c === "sync" || c === "update") mode = c;
    else if (c !== "replace") return;
  }
  let password = cv && cv.pw ? cv.pw.value : "";
  if (password && o.keyfile) {
    try {
      password = (await api("keyfile", { password, path: o.keyfile })).password;
    } catch (e) {
      toast(e.message, "error");
      return;
    }
  }
  const split = vol;
  if (split == null) {
    toast(t("Enter a volume size such as 250m or 2g."), "error");
    return;
  }
  if (o.deleteAfter) {
    const c = await ask({
      title: t("Delete the originals?"),
      text: t("After the archive is written and checked, Morwend deletes the files and folders you added. This can't be undone."),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Create and delete"), value: "go", primary: true },
      ],
    });
    if (c !== "go") return;
  }
  const backup = !!(f && f.versions && o.backup);
  const keepsExtras = !!(f && f.extras && isWindows());
  const body = {
    inputs: state.createInputs.slice(),
    output,
    level: state.createLevel,
    method: f && f.methods && f.methods.length ? (cv && cv.method ? cv.method.value : state.createMethod) : "",
    password,
    exclude: splitList(o.exclude),
    include: splitList(o.include),
    split: sfx ? 0 : split,
    recovery: takesRecovery(f, sfx) ? Number(o.recovery) / 100 : 0,
    sfx,
    deleteAfter: o.deleteAfter,
    streams: keepsExtras && o.streams,
    security: keepsExtras && o.security,
    mode,
    savePassword: o.savePassword && password !== "",
    recipients: f && f.people ? o.people.slice() : [],
    backup,
  };
  if (f && f.recompress) body.recompress = o.recompress && repacks(state.createLevel);
  const title =
    mode === "backup" ? t("Backing up to {name}", { name })
    : mode === "update" || mode === "sync" ? t("Updating {name}", { name })
    : t("Creating {name}", { name });
  const run = await runJob("create", title, body);
  if (!run) return;
  finishJob(run, {
    okText: (st) => createdText(st.result || {}, mode),
    revealPath: (st) => (st.result && st.result.output) || output,
    onDone: (st) => {
      state.createInputs = [];
      state.createOutputTouched = false;
      openArchive((st.result && st.result.output) || output, { password });
    },
  });
}

export function createdText(r, mode) {
  const name = baseName(r.output || "");
  if (r.backup) {
    return t("Backed up to {name}: {a} added, {u} changed, {r} removed, {k} unchanged", {
      name,
      a: r.added || 0,
      u: r.updated || 0,
      r: r.removed || 0,
      k: r.unchanged || 0,
    });
  }
  if (mode === "update" || mode === "sync") {
    if (!r.rewritten) return t("{name} is already up to date", { name });
    return t("Updated {name}: {a} added, {u} updated, {r} removed, {k} unchanged", {
      name,
      a: r.added || 0,
      u: r.updated || 0,
      r: r.removed || 0,
      k: r.unchanged || 0,
    });
  }
  let text = t("Created {name}, {size}", { name, size: size(r.size) });
  if (r.input > 0 && r.input > r.size) text = spaced(text, t("({pct}% of {size})", { pct: Math.round((r.size * 100) / r.input), size: size(r.input) }));
  if (r.volumes && r.volumes.length > 1) text = clauses(text, tn(r.volumes.length, "in {n} volume", "in {n} volumes"));
  if (r.deleted) text = t("{first}. {next}", { first: text, next: tn(r.deleted, "{n} original deleted", "{n} originals deleted") });
  return text;
}

views.create = renderCreate;
