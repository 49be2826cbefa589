// The web client's module rule, run with `node --test`: a view never imports another
// view and lib never imports a view; what two views share lives in lib/, and a view's
// entry points reach the others through the `actions` table.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "../../src/gui/web");
const viewsDir = join(web, "views");

test("no view imports another view, and lib imports none", () => {
  const found = [];
  let seen = 0;
  for (const dir of [viewsDir, join(web, "lib")]) {
    for (const name of readdirSync(dir).filter((n) => n.endsWith(".js"))) {
      const src = readFileSync(join(dir, name), "utf8");
      for (const m of src.matchAll(/(?:^\s*import\b[^;]*?\bfrom\s*|^\s*import\s*|\bimport\(\s*)["']([^"']+)["']/gm)) {
        seen++;
        if (dirname(resolve(dir, m[1])) === viewsDir) found.push(`${name} imports ${m[1]}`);
      }
    }
  }
  assert.ok(seen > 20, "the scan found the modules' imports");
  assert.deepEqual(found, []);
});
