// Texts through the translation table, numbers, sizes, dates and names in paths. It
// takes nothing from the page's state: the language comes in through `setLanguage`.

// ---------------------------------------------------------------- texts

export const LANGUAGES = [
  ["", "System default"],
  ["en", "English"],
  ["es", "Español"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["ja", "日本語"],
  ["zh-CN", "简体中文"],
];

export let lang = "en";
export let plural = new Intl.PluralRules("en");
export let numFmt = new Intl.NumberFormat("en");
export let dateFmt = new Intl.DateTimeFormat(undefined, dateOptions());

export function table() {
  const all = globalThis.MORWEND_I18N || {};
  return lang !== "en" && Object.prototype.hasOwnProperty.call(all, lang) ? all[lang] : null;
}

// Fills the placeholders; numbers are written with the language's digit grouping, as
// the counts of plural texts are. A space that the text puts beside a placeholder is
// kept or left out as the language joins the two sides (`spaced`): "3 個のリンク" fills
// "{files} を展開" as "3 個のリンクを展開", while "photo.jpg を展開" keeps its space.
export function fill(text, vars) {
  const out = [];
  let last = 0;
  for (const m of text.matchAll(/\{([A-Za-z0-9_]+)\}/g)) {
    out.push({ lit: text.slice(last, m.index) });
    const k = m[1];
    if (!vars || !Object.prototype.hasOwnProperty.call(vars, k)) out.push({ lit: m[0] });
    else {
      const v = vars[k];
      out.push({ val: typeof v === "number" && Number.isFinite(v) ? numFmt.format(v) : String(v) });
    }
    last = m.index + m[0].length;
  }
  out.push({ lit: text.slice(last) });
  let s = "";
  for (let i = 0; i < out.length; i++) {
    const p = out[i];
    if (p.val !== undefined) {
      // The space before the value, when the text ends in one.
      if (s.endsWith(" ") && tight(s.slice(-2, -1), p.val[0])) s = s.slice(0, -1);
      s += p.val;
      continue;
    }
    let lit = p.lit;
    const prev = out[i - 1];
    if (prev && prev.val !== undefined && lit.startsWith(" ") && tight(prev.val.slice(-1), lit[1])) lit = lit.slice(1);
    s += lit;
  }
  return s;
}

// Japanese and Chinese set no space between two of their own characters, nor beside
// full-width punctuation ("（", "、", "。"); other languages keep every space.
const WIDE = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/u;
const WIDE_PUNCT = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]/u;
function tight(a, b) {
  if (!a || !b || (lang !== "ja" && lang !== "zh-CN")) return false;
  return (WIDE.test(a) && WIDE.test(b)) || WIDE_PUNCT.test(a) || WIDE_PUNCT.test(b);
}

// Pieces of one line, one after another: a space between them, left out where the
// language sets none ("190 KB（321 KB 的 59%）" in Chinese, "190 KB (59% of 321 KB)" in
// English).
export function spaced(...parts) {
  let out = "";
  for (const p of parts) {
    if (!p) continue;
    out += out && !tight(out.slice(-1), p[0]) ? " " + p : p;
  }
  return out;
}

export function t(text, vars) {
  const tab = table();
  const v = tab && Object.prototype.hasOwnProperty.call(tab, text) ? tab[text] : undefined;
  return fill(typeof v === "string" ? v : text, vars);
}

export function tn(count, one, other, vars) {
  const all = Object.assign({ n: numFmt.format(count) }, vars);
  const tab = table();
  const v = tab && Object.prototype.hasOwnProperty.call(tab, one) ? tab[one] : undefined;
  let form;
  if (typeof v === "string") form = v;
  else if (v && typeof v === "object") form = v[plural.select(count)] ?? v.other ?? v.one;
  if (typeof form !== "string") form = count === 1 ? one : other;
  return fill(form, all);
}

// A percentage in the language's own style: its digit grouping, its decimal sign and
// where it puts the sign ("25,323%", "25.323 %", "25 323 %"). `digits` is the most
// fraction digits shown.
export function percent(value, digits = 0) {
  return new Intl.NumberFormat(lang, { style: "percent", maximumFractionDigits: digits }).format((Number(value) || 0) / 100);
}

// Clauses of one sentence, joined with the language's comma ("、" in Japanese, "，" in
// Chinese).
export function clauses(first, ...more) {
  return more.reduce((list, item) => t("{list}, {item}", { list, item }), first);
}

// Sentences one after another: a space between them, except after a full-width full
// stop, question or exclamation mark, which carries its own room.
export function sentences(...parts) {
  let out = "";
  for (const p of parts) {
    if (!p) continue;
    out += out && !/[。！？]$/.test(out) ? " " + p : p;
  }
  return out;
}

// What a selection holds, as the extract dialog, its conflicts question and the row
// menu name it: files, links, or both.
export function filesAndLinks(files, links) {
  const f = tn(files, "{n} file", "{n} files");
  if (!links) return f;
  const l = tn(links, "{n} link", "{n} links");
  return files ? t("{files} and {links}", { files: f, links: l }) : l;
}

export function pickLang(setting) {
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

export function dateOptions() {
  return { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
}

// Makes `setting` (a language code, or "" for the system's) the language of every text,
// number and date from now on, and of the document; gives the language taken.
export function setLanguage(setting) {
  lang = pickLang(setting);
  document.documentElement.lang = lang;
  plural = new Intl.PluralRules(lang);
  numFmt = new Intl.NumberFormat(lang);
  dateFmt = new Intl.DateTimeFormat(lang === "en" ? undefined : lang, dateOptions());
  return lang;
}

// ---------------------------------------------------------------- small helpers

export function $(id) {
  return document.getElementById(id);
}


export function size(n) {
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

export function when(sec) {
  if (!sec) return "";
  return dateFmt.format(new Date(sec * 1000));
}

export function baseName(p) {
  const parts = String(p).split(/[\\/]/).filter((s) => s !== "");
  return parts.length ? parts[parts.length - 1] : p;
}

export function dirName(p) {
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  if (i < 0) return "";
  return i === 0 ? p[0] : p.slice(0, i);
}

// A file that isn't where it was named (the "missing" path of an error), said in the
// page's language.
export function missingText(path) {
  return t("{name} isn't in {folder}", { name: baseName(path), folder: dirName(path) || path });
}

export function isURL(p) {
  return /^(https?|s3|webdavs?|davs?|sftp):\/\//i.test(p);
}

export function hostOf(p) {
  try {
    return new URL(p).host || p;
  } catch {
    return p;
  }
}

export const isMac = /Mac/.test(navigator.platform || "");

export function shortcut(key) {
  return (isMac ? "⌘" : "Ctrl+") + key;
}

export function deleteKey() {
  return isMac ? "⌦" : "Del";
}

// ---------------------------------------------------------------- the API
