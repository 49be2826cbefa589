// The format and level controls the create view and the convert dialog share: the
// format choice with its hint, the level slider with its label and note; and how a
// person's key is described.
import { state } from "./state.js";
import { t } from "./text.js";
import { h } from "./ui.js";

export const RECOMMENDED = [".morwend", ".7z", ".zip", ".zpaq", ".tar.zst", ".tar.xz", ".tar.gz"];
export const LEVELS = ["Store", "Fastest", "Fast", "Fast", "Normal", "Normal", "Good", "Better", "Best", "Ultra"];
export const ZPAQ_METHOD = [0, 1, 1, 2, 2, 3, 3, 4, 4, 5];
const OWN_TIER = ["Store", "Fast", "Fast", "Fast", "Normal", "Normal", "Normal", "Ultra", "Ultra", "Ultra"];

export function writable() {
  return (state.formats && state.formats.writable) || [];
}

export function formatOf(ext) {
  return writable().find((f) => f.ext === ext) || null;
}

// The format choice: recommended formats first, then one group per category. With
// `several`, formats that hold a single file are left out of the groups; with
// `noPackageTree`, the package formats, which only a package tree makes.
export function formatSelect(current, onChange, several, noPackageTree) {
  const all = writable();
  const sel = h("select", { "aria-label": t("Format"), class: "format-select" });
  const option = (f) => {
    const desc = formatDesc(f.desc);
    return h("option", { value: f.ext, selected: f.ext === current, title: desc }, f.ext + "  " + shortDesc(desc));
  };
  const rec = RECOMMENDED.map(formatOf).filter(Boolean);
  if (rec.length) sel.append(h("optgroup", { label: t("Recommended") }, rec.map(option)));
  const cats = [];
  for (const f of all) if (!cats.includes(f.category)) cats.push(f.category);
  for (const c of cats) {
    const fs = all.filter((f) => f.category === c && !RECOMMENDED.includes(f.ext) && !(several && f.single) && !(noPackageTree && f.packageTree));
    if (fs.length) sel.append(h("optgroup", { label: t(c) }, fs.map(option)));
  }
  sel.addEventListener("change", () => onChange(sel.value, formatOf(sel.value)));
  return sel;
}

// A format's description from the server, in the user's language: the tarballs and
// the files of every stream codec share one sentence around the codec's name.
export function formatDesc(desc) {
  const d = String(desc || "");
  const tarball = /^Tarball compressed with (.+)$/.exec(d) || /^(\S+)-(?:compress)?ed tarball$/.exec(d);
  if (tarball) return t("Tarball compressed with {name}", { name: engineName(tarball[1]) });
  const stream = /^(.+) compressed file$/.exec(d);
  if (stream) return t("{name} compressed file", { name: engineName(stream[1]) });
  return t(d);
}

// The engine that reads a type, as the server names it ("TAR + Snappy (framed)"): names
// stay as they are, the few that hold words ("Debian package", "(framed)") are in the
// table; a compressed tarball's engine is TAR and its codec's.
export function engineName(engine) {
  const e = String(engine || "");
  const tar = /^TAR \+ (.+)$/.exec(e);
  return tar ? "TAR + " + engineName(tar[1]) : t(e);
}

// How a method of the format is named in its choice: codec names are names, and only
// storing without compression is a word.
export function methodLabel(m) {
  return m === "store" ? t("Store") : m;
}

// A format's description without its trailing remark in brackets, ASCII or full-width
// as the language writes them, which the closed list would cut: ".morwend  Morwend
// archive", not half of what its compression is.
export function shortDesc(desc) {
  const cut = String(desc || "").replace(/\s*(?:\([^()]*\)|（[^（）]*）)\s*$/, "");
  return cut || String(desc || "");
}

export function formatHint(f) {
  if (!f) return "";
  const ext = f.ext;
  if (f.single) return t("Compresses a single file. To pack folders, use a .tar format or .7z.");
  if (ext === ".7z") return t("Strong compression that opens almost anywhere: 7-Zip, Keka and Morwend.");
  if (ext === ".zip") return t("Opens everywhere, including Windows and macOS without extra software.");
  if (ext === ".morwend") return t("Morwend's own format, with its own compression, and duplicates stored once. Opens in Morwend.");
  if (ext === ".zpaq") return t("The smallest archives Morwend makes, with duplicate data stored once. Opens in zpaq and Morwend.");
  if (ext.startsWith(".tar.") || ext.startsWith(".t")) return t("Keeps Unix permissions and links. Common on Linux and macOS.");
  return "";
}

export function levelLabel(ext, level) {
  if (ext === ".zpaq") return t("{level}, method {m}", { level: t(LEVELS[level]), m: ZPAQ_METHOD[level] });
  if (ext === ".morwend") return level === 0 ? t("Store") : t("{tier}, level {l}", { tier: t(OWN_TIER[level]), l: level });
  return t(LEVELS[level]);
}

export function levelNote(ext, level) {
  if (ext === ".zpaq" && level >= 7) return t("Levels this high take minutes per 100 MB, both to create and to open.");
  if (ext === ".morwend") {
    if (level >= 8) return t("Ultra runs at about 0.25 MB per second per core, both to create and to open.");
    if (level === 7) return t("Level 7 runs at about 0.6 MB per second per core, both to create and to open.");
    if (level >= 4) return t("Normal creates at about 3 MB per second per core and opens at about 9.");
    if (level === 3) return t("Level 3 is slow to create, about 2 MB per second per core, but opens as fast as levels 1 and 2.");
  }
  return "";
}

// The compression slider with its label and note, for the create view and the convert
// dialog. `get` gives the current extension; `onLevel` stores a new level.
export function levelControl(get, level, onLevel) {
  const label = h("span", { class: "level-label" });
  const note = h("p", { class: "hint" });
  const slider = h("input", { type: "range", min: "0", max: "9", step: "1", "aria-label": t("Compression level") });
  slider.value = String(level);
  const update = () => {
    const l = Number(slider.value);
    const text = levelLabel(get(), l);
    label.textContent = text;
    slider.setAttribute("aria-valuetext", text);
    note.textContent = levelNote(get(), l);
    note.hidden = !note.textContent;
  };
  slider.addEventListener("input", () => {
    onLevel(Number(slider.value));
    update();
  });
  update();
  return { el: h("div", null, h("div", { class: "level-row" }, slider, label), note), update, slider };
}

export function keyKind(k) {
  if (k.quantumSafe) return h("span", { class: "hint" }, t("Morwend key, safe from quantum computers"));
  return h("span", { class: "hint alert" }, t("{kind} key, not safe from quantum computers", { kind: k.kind || "SSH" }));
}
