// The web client's module rules, run with `node --test`: a view never imports another
// view and lib never imports a view; what two views share lives in lib/, and a view's
// entry points reach the others through the `actions` table. And no module reaches
// itself through its imports: every module of the page can be read and loaded on top
// of the ones below it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname, resolve, relative } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "../../src/gui/web");
const viewsDir = join(web, "views");

const IMPORT = /(?:^\s*import\b[^;]*?\bfrom\s*|^\s*import\s*|\bimport\(\s*)["']([^"']+)["']/gm;

// Every .js file below web/, as absolute paths.
function modules(dir = web) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...modules(p));
    else if (name.endsWith(".js")) out.push(p);
  }
  return out;
}

// Module -> the modules it imports (relative specifiers, resolved), for a map of sources.
function importGraph(sources) {
  const graph = new Map();
  for (const [file, src] of sources) {
    const deps = [];
    for (const m of src.matchAll(IMPORT)) if (m[1].startsWith(".")) deps.push(resolve(dirname(file), m[1]));
    graph.set(file, deps);
  }
  return graph;
}

// The first cycle found, as a list of modules from one back to itself; null when none.
function findCycle(graph) {
  const state = new Map(); // 1 on the current path, 2 done
  const path = [];
  const visit = (n) => {
    state.set(n, 1);
    path.push(n);
    for (const d of graph.get(n) || []) {
      if (state.get(d) === 1) return [...path.slice(path.indexOf(d)), d];
      if (!state.has(d)) {
        const c = visit(d);
        if (c) return c;
      }
    }
    path.pop();
    state.set(n, 2);
    return null;
  };
  for (const n of graph.keys()) {
    if (!state.has(n)) {
      const c = visit(n);
      if (c) return c;
    }
  }
  return null;
}

test("no view imports another view, and lib imports none", () => {
  const found = [];
  let seen = 0;
  for (const dir of [viewsDir, join(web, "lib")]) {
    for (const name of readdirSync(dir).filter((n) => n.endsWith(".js"))) {
      const src = readFileSync(join(dir, name), "utf8");
      for (const m of src.matchAll(IMPORT)) {
        seen++;
        if (dirname(resolve(dir, m[1])) === viewsDir) found.push(`${name} imports ${m[1]}`);
      }
    }
  }
  assert.ok(seen > 20, "the scan found the modules' imports");
  assert.deepEqual(found, []);
});

test("the cycle finder sees a circle however it is written", () => {
  const cases = [
    { name: "two modules", files: { "/w/a.js": 'import { x } from "./b.js";', "/w/b.js": 'import { y } from "./a.js";' }, cycle: true },
    {
      name: "three, through a folder and a dynamic import",
      files: { "/w/lib/a.js": 'import "./b.js";', "/w/lib/b.js": 'import {\n  z,\n} from "../c.js";', "/w/c.js": 'const m = await import("./lib/a.js");' },
      cycle: true,
    },
    { name: "itself", files: { "/w/a.js": 'export * from "./a.js";\nimport "./a.js";' }, cycle: true },
    { name: "a diamond", files: { "/w/a.js": 'import "./b.js";\nimport "./c.js";', "/w/b.js": 'import "./d.js";', "/w/c.js": 'import "./d.js";', "/w/d.js": "" }, cycle: false },
  ];
  for (const c of cases) assert.equal(findCycle(importGraph(Object.entries(c.files))) !== null, c.cycle, c.name);
});

test("no module of the page imports itself through others", () => {
  const files = modules();
  assert.ok(files.some((f) => f.endsWith("lib/text.js")) && files.some((f) => f.endsWith("app.js")), "the scan found the modules");
  const graph = importGraph(files.map((f) => [f, readFileSync(f, "utf8")]));
  for (const [file, deps] of graph) for (const d of deps) assert.ok(graph.has(d), `${relative(web, file)} imports ${relative(web, d)}, which isn't there`);
  const cycle = findCycle(graph);
  assert.equal(cycle && cycle.map((f) => relative(web, f)).join(" -> "), null);
});
