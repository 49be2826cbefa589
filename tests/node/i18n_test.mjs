// The translation table against the client's English texts, run with `node --test`.
// i18n_fixture.json holds the English keys (with the plural keys, the job phases and
// the rows whose translations are fixed), taken once from the list the client was
// written to; "extra" are texts added since, translated like the others.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "../../src/gui/web");
const fixture = JSON.parse(readFileSync(join(here, "i18n_fixture.json"), "utf8"));
const english = [...fixture.keys, ...fixture.extra];

const sandbox = {};
sandbox.window = sandbox;
vm.createContext(sandbox);
vm.runInContext(readFileSync(join(web, "i18n.js"), "utf8"), sandbox);
const table = sandbox.MORWEND_I18N;
const LANGS = ["de", "es", "fr", "ja", "zh-CN"];
const placeholders = (s) => new Set([...String(s).matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]));

test("the languages, in order", () => {
  assert.deepEqual(Object.keys(table), LANGS);
});

test("every language maps exactly the English keys", () => {
  const want = [...english].sort();
  for (const l of LANGS) assert.deepEqual(Object.keys(table[l]).sort(), want, l);
});

test("translations use only their key's placeholders", () => {
  for (const l of LANGS) {
    for (const [k, v] of Object.entries(table[l])) {
      const allowed = placeholders(k);
      const forms = typeof v === "string" ? [v] : Object.values(v);
      for (const f of forms) {
        assert.equal(typeof f, "string", `${l}: ${k}`);
        assert.notEqual(f, "", `${l}: ${k} is empty`);
        for (const p of placeholders(f)) assert.ok(allowed.has(p), `${l}: ${k} uses ${p}`);
      }
    }
  }
});

test("plural keys have both forms where the language has plurals, one string elsewhere", () => {
  for (const k of Object.keys(fixture.plural)) {
    for (const l of ["de", "es", "fr"]) {
      const v = table[l][k];
      assert.equal(typeof v, "object", `${l}: ${k}`);
      assert.deepEqual(Object.keys(v).sort(), ["one", "other"], `${l}: ${k}`);
    }
    for (const l of ["ja", "zh-CN"]) assert.equal(typeof table[l][k], "string", `${l}: ${k}`);
  }
  for (const l of LANGS) {
    for (const [k, v] of Object.entries(table[l])) {
      if (typeof v !== "string") assert.ok(k in fixture.plural, `${l}: ${k} has plural forms but isn't a count`);
    }
  }
});

// The table's objects belong to the vm's realm, whose Object.prototype isn't ours; a
// strict deep comparison would fail on that alone, so compare them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

test("the fixed rows are exact", () => {
  for (const [k, want] of Object.entries(fixture.rows)) {
    for (const l of LANGS) assert.deepEqual(plain(table[l][k]), want[l], `${l}: ${k}`);
  }
});

test("the product name and the words kept as they are survive", () => {
  for (const k of english) {
    for (const word of ["Morwend", "AES-256", "X25519", "ML-KEM", "OpenSSH", "MORWEND-SECRET-KEY-1"]) {
      if (!k.includes(word)) continue;
      for (const l of LANGS) {
        const v = table[l][k];
        for (const f of typeof v === "string" ? [v] : Object.values(v)) assert.ok(f.includes(word), `${l}: ${k} lost ${word}`);
      }
    }
  }
});

// Every literal the client passes to t( or as tn('s singular must be a key; a text
// that isn't would show in English whatever the language.
function modules(dir) {
  const out = [];
  for (const n of readdirSync(dir)) {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) out.push(...modules(p));
    else if (n.endsWith(".js") && n !== "i18n.js") out.push(p);
  }
  return out;
}

function unquote(lit) {
  return JSON.parse(lit[0] === "'" ? '"' + lit.slice(1, -1).replace(/\\'/g, "'").replace(/"/g, '\\"') + '"' : lit);
}

test("every text the client translates is a key", () => {
  const keys = new Set(english);
  const lit = String.raw`("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')`;
  const missing = [];
  let seen = 0;
  for (const file of modules(web)) {
    const src = readFileSync(file, "utf8");
    for (const m of src.matchAll(new RegExp(String.raw`\bt\(\s*` + lit, "g"))) {
      seen++;
      const k = unquote(m[1]);
      if (!keys.has(k)) missing.push(`${file}: ${k}`);
    }
    for (const m of src.matchAll(new RegExp(String.raw`\btn\(\s*[^,]+,\s*` + lit, "g"))) {
      seen++;
      const k = unquote(m[1]);
      if (!keys.has(k)) missing.push(`${file}: ${k}`);
      else if (!(k in fixture.plural)) missing.push(`${file}: ${k} is counted but isn't a plural key`);
    }
  }
  assert.ok(seen > 300, "the scan found the client's texts");
  assert.deepEqual(missing, []);
});

// Japanese and Chinese set no space between two of their own characters, nor beside
// full-width punctuation; the client drops the space a text puts beside a placeholder
// when the value it fills in meets it that way, but a space in the text itself stays.
const WIDE = /[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]/u;
const WIDE_PUNCT = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]/u;

test("Japanese and Chinese texts put no space where the language sets none", () => {
  const bad = [];
  for (const l of ["ja", "zh-CN"]) {
    for (const [k, v] of Object.entries(table[l])) {
      for (const m of String(v).matchAll(/(?=(.) (.))/gu)) {
        const [a, b] = [m[1], m[2]];
        if ((WIDE.test(a) && WIDE.test(b)) || WIDE_PUNCT.test(a) || WIDE_PUNCT.test(b)) bad.push(`${l}: ${k} => ${v}`);
      }
    }
  }
  assert.deepEqual(bad, []);
});

