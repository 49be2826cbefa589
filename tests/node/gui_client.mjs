// Drives the web client in Debian's chromium (headless) for the gui client tests.
//   node gui_client.mjs fake <page address with token> <screenshot.png>
//   node gui_client.mjs create <page address with token> <screenshot.png>
//   node gui_client.mjs realcreate <page address with token> <folder>
//   node gui_client.mjs realmember <page address with token> <zip>
//   node gui_client.mjs realextract <page address with token> <destination folder>
//   node gui_client.mjs realwarnings <page address with token> <folder>
//   node gui_client.mjs realleftout <page address with token> <folder>
//   node gui_client.mjs real <page address with token> <folder> <archive in folder>
//   node gui_client.mjs menus <page address with token> <screenshot folder>
//   node gui_client.mjs realedit <page address with token> <folder with add/clash.txt>
//   node gui_client.mjs newcomer <page address with token> <folder of test archives>
//   node gui_client.mjs languages <page address with token> <screenshot folder>
//   node gui_client.mjs realoptions <page address with token> <folder>
//   node gui_client.mjs reallinks <page address with token> <destination folder>
// Exits 0 when every check holds, 1 on the first that fails (with a screenshot beside
// the given one).
import { chromium } from "playwright-core";
import { statSync, writeFileSync } from "node:fs";

const [mode, url, arg1, arg2] = process.argv.slice(2);

// A page stuck in a loop would hold an evaluation forever; the run ends anyway.
setTimeout(() => {
  console.log("FAIL: the browser run took over four minutes");
  process.exit(1);
}, 240000).unref();

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // Only here, for the test machine: no user namespaces, no GPU, a small /dev/shm.
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-zygote"],
});
const page = await browser.newPage({ viewport: { width: 1200, height: 760 }, locale: "en-US" });
// CI runs these beside other test programs on two cores: waits allow for that.
page.setDefaultTimeout(60000);
const pageErrors = [];
page.on("pageerror", (e) => pageErrors.push(String(e)));

// Each stage is printed as it starts, so a failure or a hang shows where it happened.
const t0 = Date.now();
function stage(what) {
  console.log(`${((Date.now() - t0) / 1000).toFixed(1)}s ${what}`);
}

// The built-in file browser's path field, once the browser's first listing has filled
// it: text typed before that listing lands can be overwritten by it.
async function browserField() {
  await page.waitForFunction(() => !!document.querySelector(".browser-top input")?.value);
  return page.locator(".browser-top input");
}

class CheckFailed extends Error {}
function check(cond, what) {
  if (!cond) throw new CheckFailed(what);
}
function eq(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new CheckFailed(`${what}: got ${g}, want ${w}`);
}

const rowNames = () => page.$$eval(".rows .row .nm", (els) => els.map((e) => e.textContent));
const statusText = () => page.textContent(".statusbar .status");
const rowByName = (name) => page.locator(".rows .row", { has: page.locator(".nm", { hasText: new RegExp(`^${name.replace(/\./g, "\\.")}$`) }) });

async function fake() {
  stage("Start-up: the archive named on the command line opens, and the token leaves the address.");
  await page.goto(url);
  await page.waitForSelector(".card h1");
  eq(await page.textContent(".card h1"), "small.zip", "archive from the command line");
  check(!page.url().includes("#"), "token left in the address: " + page.url());
  eq(await page.title(), "small.zip - Morwend", "window title");

  stage("The tree: folders first (implied ones too), names compared lower-cased.");
  eq(await rowNames(), ["deep", "empty", "src", "alpha.md", "beta.md", "gamma.md", "inner.tar", "link", "readme.txt", "Zeta.TXT"], "top rows");
  const deep = rowByName("deep");
  eq(await deep.locator(".cell").nth(2).textContent(), "1 item", "implied folder's count");
  eq(await deep.locator(".cell").nth(4).textContent(), "", "implied folder has no time");
  eq(await rowByName("empty").locator(".cell").nth(2).textContent(), "", "empty folder's size column");
  eq(await rowByName("readme.txt").locator(".cell").nth(2).textContent(), "1.5 KB", "file size");
  check((await rowByName("link").textContent()).includes("links to readme.txt"), "link target shown");
  check(await rowByName("inner.tar").locator("use[href='#i-box']").count() === 1, "archive member gets the product mark");
  eq(await statusText(), "10 items in this folder", "status");
  const facts = await page.$$eval(".facts dt", (els) => els.map((e) => e.textContent));
  eq(facts, ["Format", "Files", "Folders", "Unpacked", "Archive", "Packed to", "Recovery record"], "facts");

  stage("Sorting by size keeps folders first in both directions.");
  await page.click("[data-sort=size]");
  eq(await rowNames(), ["empty", "src", "deep", "link", "Zeta.TXT", "gamma.md", "alpha.md", "readme.txt", "inner.tar", "beta.md"], "size ascending");
  await page.click("[data-sort=size]");
  eq(await rowNames(), ["deep", "src", "empty", "beta.md", "inner.tar", "readme.txt", "alpha.md", "gamma.md", "Zeta.TXT", "link"], "size descending");
  check((await page.getAttribute("[role=columnheader][aria-sort]", "aria-sort")) === "descending", "sorted heading marked");
  await page.click("[data-sort=name]");

  stage("Selection: shift-click from row 3 to row 7 selects five; ctrl+shift adds; the status counts files below, not links.");
  const row = (i) => page.locator(`.rows .row[data-i="${i}"]`);
  await row(3).click();
  await row(7).click({ modifiers: ["Shift"] });
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.length), 5, "shift range");
  await row(0).click({ modifiers: ["Control"] });
  await row(1).click({ modifiers: ["Control", "Shift"] });
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.length), 7, "ctrl+shift adds");
  check((await statusText()).startsWith("7 items selected, 5 files, "), "selection status: " + (await statusText()));
  await page.keyboard.press("Escape");
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.length), 0, "escape clears");
  stage("Keys: Down moves the selection, Shift+Down extends it.");
  await row(3).click();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Shift+ArrowDown");
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.map((r) => r.dataset.i)), ["4", "5"], "arrow keys");

  stage("Folders: double-click enters, the crumbs follow, Backspace goes up.");
  await rowByName("src").dblclick();
  eq(await rowNames(), ["util", "main.cpp"], "inside src");
  eq(await page.$$eval(".crumbs button", (e) => e.map((b) => b.textContent)), ["small.zip", "src"], "crumbs");
  await page.keyboard.press("Backspace");
  eq((await rowNames())[0], "deep", "backspace goes up");

  stage("Find: matches in every folder with their folder, counted in the status.");
  await page.fill("input[type=search]", "I");
  eq(await rowNames(), ["util", "file.bin", "inner.tar", "link", "main.cpp"], "find rows");
  check((await rowByName("file.bin").textContent()).includes("in deep/one"), "found row names its folder");
  check((await rowByName("util").textContent()).includes("in src"), "found folder names its folder");
  eq(await statusText(), "5 matches", "match count");
  await page.fill("input[type=search]", "zzz");
  eq(await page.textContent(".empty"), 'Nothing matches "zzz".', "no match text");
  await page.fill("input[type=search]", "");

  await page.screenshot({ path: arg1 });

  stage("Texts, sizes and languages, through the page's own functions.");
  const texts = await page.evaluate(async () => {
    // The texts take their language as given, with no state of the page behind them.
    const { size, tn, t, pickLang, setLanguage } = await import("/lib/text.js");
    const out = {};
    out.sizes = [1023, 1024, 1536, 1048576, 123456789, -1].map(size);
    out.plural = [tn(1, "{n} file", "{n} files"), tn(1234, "{n} file", "{n} files")];
    out.partial = t("Copy the {algo} of {name}", { algo: "SHA-256" });
    globalThis.MORWEND_I18N = {
      de: { "{n} file": { one: "{n} Datei", other: "{n} Dateien" }, "{n} match": { one: "{n} Treffer", other: "{n} Treffer" } },
      es: {},
      fr: { "{n} B": "{n} o" },
      ja: { "{n} file": "{n} 個のファイル" },
      "zh-CN": {},
    };
    Object.defineProperty(navigator, "languages", { value: ["pt-BR", "fr-CA"], configurable: true });
    out.pick = [pickLang(""), pickLang("de-AT"), pickLang("zh-TW"), pickLang("en-GB")];
    Object.defineProperty(navigator, "languages", { value: ["en-GB", "fr"], configurable: true });
    out.pick.push(pickLang(""));
    setLanguage("de");
    out.de = [tn(1, "{n} file", "{n} files"), tn(1234, "{n} file", "{n} files"), tn(2, "{n} match", "{n} matches"), document.documentElement.lang];
    setLanguage("ja");
    out.ja = [tn(1, "{n} file", "{n} files"), tn(5, "{n} file", "{n} files")];
    setLanguage("fr");
    out.fr = [size(500), size(2048)];
    globalThis.MORWEND_I18N = {};
    setLanguage("");
    return out;
  });
  eq(texts.sizes, ["1023 B", "1 KB", "1.5 KB", "1 MB", "118 MB", ""], "sizes");
  eq(texts.plural, ["1 file", "1,234 files"], "English plurals");
  eq(texts.partial, "Copy the SHA-256 of {name}", "missing placeholder stays");
  eq(texts.pick, ["fr", "de", "zh-CN", "en", "en"], "language choice");
  eq(texts.de, ["1 Datei", "1.234 Dateien", "2 Treffer", "de"], "German");
  eq(texts.ja, ["1 個のファイル", "5 個のファイル"], "Japanese");
  check(texts.fr[0] === "500 o" && /^2 KB$/.test(texts.fr[1]), "French sizes: " + texts.fr);

  stage("The version rule: a request about the archive shown carries the version shown, edits and other paths don't.");
  const sent = await page.evaluate(async () => {
    const { state, api } = await import("/lib/state.js");
    state.version = 2;
    const p = state.archive.path;
    const r = [await api("extract", { archive: p }), await api("edit", { archive: p }), await api("extract", { archive: "/other.zip" })];
    state.version = 0;
    return r.map((b) => b.version ?? null);
  });
  eq(sent, [2, null, null], "version rule");

  stage("A menu opened at the bottom right corner stays inside the window; Tab closes it.");
  const box = await page.evaluate(async () => {
    const { showMenu } = await import("/lib/ui.js");
    const { shortcut } = await import("/lib/text.js");
    showMenu(window.innerWidth - 2, window.innerHeight - 2, [{ label: "One", run() {} }, "-", { label: "Two", key: shortcut("O") }], "Test");
    const r = document.querySelector(".menu").getBoundingClientRect();
    return { right: window.innerWidth - r.right, bottom: window.innerHeight - r.bottom, focused: document.activeElement.textContent };
  });
  check(box.right >= 4 && box.bottom >= 4, "menu kept inside: " + JSON.stringify(box));
  eq(box.focused, "One", "menu focuses its first item");
  await page.keyboard.press("Tab");
  eq(await page.$$eval(".menu", (e) => e.length), 0, "tab closes the menu");

  stage("The built-in file browser (no native dialog here): hidden names are left out, a double-click opens.");
  await page.click("#btnOpen");
  await page.waitForSelector(".browser-item");
  const listed = () => page.$$eval(".browser-item span", (e) => e.map((s) => s.textContent));
  eq(await listed(), ["Up one level", "small.zip"], "browser starts in the open archive's folder");
  await page.click(".browser-item:has-text('Up one level')");
  await page.waitForSelector(".browser-item:has-text('big.tar')");
  eq(await listed(), ["Up one level", "docs", "big.tar", "secret.7z"], "browser list");
  await page.dblclick(".browser-item:has-text('big.tar')");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "big.tar");
  check(await page.locator(".toast", { hasText: "only the first 500,000 entries" }).count() === 1, "truncation toast");

  stage("Paging a folder of 100,000 members: 2,000 rows at first, drawn only where seen.");
  await rowByName("many").dblclick();
  await page.waitForSelector(".more button");
  eq(await page.getAttribute("[role=grid]", "aria-rowcount"), "2001", "first page");
  eq(await page.textContent(".more button"), "Show 2,000 more of 100,000", "more button");
  const inDom = await page.$$eval(".rows .row", (e) => e.length);
  check(inDom < 100, "rows in the document: " + inDom);
  await page.click(".more button");
  eq(await page.getAttribute("[role=grid]", "aria-rowcount"), "4001", "second page");
  await page.$eval(".tablewrap", (w) => (w.scrollTop = w.scrollHeight));
  await page.waitForSelector('.rows .row[data-i="3999"]');
  eq(await page.textContent('.rows .row[data-i="3999"] .nm'), "f003999.dat", "last row of the second page");
  await page.fill("input[type=search]", "f09999");
  eq(await statusText(), "10 matches", "find across 100,000 members");
  await page.keyboard.press("Control+a");
  await page.locator(".rows .row").first().focus();
  await page.keyboard.press("Control+a");
  check((await statusText()).startsWith("10 items selected, 10 files"), "select all: " + (await statusText()));

  stage("Openable with a password only: the prompt, a wrong password, then the right one.");
  await page.evaluate(async () => {
    const { browse } = await import("/lib/ui.js");
    browse("openFiles", "Pick", "/fake").then((r) => (window.picked = r));
  });
  await page.waitForSelector(".browser-item:has-text('secret.7z')");
  await page.click(".modal .btn.primary");
  eq(await page.evaluate(() => window.picked), ["/fake"], "openFiles with nothing chosen gives the folder");
  await page.evaluate(async () => {
    const { openArchive } = await import("/views/archive.js");
    openArchive("/fake/secret.7z");
  });
  await page.waitForSelector("#pwInput");
  eq(await page.textContent(".modal h2"), "This archive is encrypted", "prompt heading");
  await page.fill("#pwInput", "nope");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "That password didn't work");
  await page.fill("#pwInput", "pw");
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "secret.7z");
  eq(await page.evaluate(async () => (await import("/lib/state.js")).state.password), "pw", "password in use");

  stage("Home: recent archives, a missing one struck through and reported.");
  await page.click("#goHome");
  await page.waitForSelector(".recent-item");
  eq(await page.textContent(".home p"), "Drop an archive anywhere in this window to look inside it, or drop files and folders to compress them. Morwend reads 42 archive and compression formats.", "home text");
  const missing = page.locator(".recent-item.missing");
  eq(await missing.getAttribute("title"), "/fake/gone.7z (missing)", "missing tooltip");
  await missing.click();
  await page.locator(".toast.error", { hasText: "gone.7z is no longer at /fake" }).waitFor();
  await page.click(".recent-item:not(.missing)");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");

  stage("A reload keeps the token (the start-up paths are handed out once, so home shows).");
  await page.reload();
  await page.waitForSelector(".recent-item");
  check(await page.locator(".fatal").count() === 0, "reload lost the token");
}


// The writable formats the create view and the convert dialog choose from.
const WRITABLE = [
  { ext: ".morwend", desc: "Morwend archive", engine: "own", category: "Archives", single: false, password: true, people: true, recompress: true, versions: true, recovery: true, sfx: true },
  { ext: ".7z", desc: "7z archive", engine: "own", category: "Archives", single: false, password: true },
  { ext: ".zip", desc: "ZIP archive", engine: "own", category: "Archives", single: false, password: true, methods: ["deflate", "store"] },
  { ext: ".tar.gz", desc: "tar, gzip", engine: "own", category: "Archives", single: false },
  { ext: ".ar", desc: "Unix ar", engine: "own", category: "Archives", single: false, flattens: true },
  { ext: ".gz", desc: "gzip", engine: "zlib", category: "Compressed files", single: true },
];
const ALL = [
  { Ext: ".zip", Desc: "ZIP archive", Engine: "own", Category: "Archives", CanRead: true, CanWrite: true },
  { Ext: ".rar", Desc: "RAR archive", Engine: "own", Category: "Archives", CanRead: true, CanWrite: false },
  { Ext: ".gz", Desc: "gzip", Engine: "zlib", Category: "Compressed files", CanRead: true, CanWrite: true },
];

// Answers one API path from the test: `fn(body, url)` gives the JSON (or
// { status, json }); every request body is kept in `sent[path]`.
// Answering a path again replaces its answer.
const sent = {};
const answers = {};
async function answer(path, fn) {
  const first = !answers[path];
  answers[path] = fn;
  if (!first) return;
  await page.route((u) => new URL(u).pathname === "/api/" + path, async (route) => {
    const req = route.request();
    let body = null;
    try {
      body = req.postDataJSON();
    } catch {
      body = null;
    }
    (sent[path] ||= []).push(body);
    let r = await answers[path](body, new URL(req.url()));
    if (!r || r.status === undefined) r = { status: 200, json: r };
    await route.fulfill({ status: r.status, contentType: "application/json", body: JSON.stringify(r.json) });
  });
}

// A job whose statuses come one by one from `steps` (the last one repeats).
function jobSteps(steps) {
  let i = 0;
  return () => steps[Math.min(i++, steps.length - 1)];
}

const modalTitle = () => page.textContent(".modal h2");
const buttonsIn = (sel) => page.$$eval(sel + " button", (b) => b.map((x) => x.textContent));

async function create() {
  await answer("formats", () => ({ writable: WRITABLE, all: ALL }));
  await answer("keys", () => ({ status: 404, json: { error: "no keys here" } }));
  await page.goto(url);
  await page.waitForSelector(".card h1");

  stage("Volume sizes and pattern lists.");
  const parsed = await page.evaluate(async () => {
    const { parseSize, splitList } = await import("/views/create.js");
    return {
      sizes: ["1.5g", "250 MiB", "25m", "4095m", " 12 ", "2 kb", "junk", "", "m", "1.2.3m", "5x", "."].map(parseSize),
      lists: splitList(" *.tmp, node_modules;\n.git\n\n ,"),
    };
  });
  eq(parsed.sizes, [1610612736, 262144000, 26214400, 4293918720, 12, 2048, 0, 0, 0, 0, 0, 0], "parseSize");
  eq(parsed.lists, ["*.tmp", "node_modules", ".git"], "splitList");

  stage("Suggested names: three inputs in one folder, two dropped files.");
  const names = await page.evaluate(async () => {
    const { state } = await import("/lib/state.js");
    const { suggestOutput } = await import("/views/create.js");
    const out = [];
    state.createInputs = ["/fake/photos/a.jpg", "/fake/photos/b.jpg", "/fake/photos/c.jpg"];
    out.push(suggestOutput());
    state.createInputs = ["/fake/photos/a.jpg"];
    out.push(suggestOutput());
    state.info.tempDirs = ["/tmp/morwend-drop-abc"];
    state.info.downloads = "/fake/Downloads";
    state.createInputs = ["/tmp/morwend-drop-abc/x.txt", "/tmp/morwend-drop-abc/y.txt"];
    out.push(suggestOutput());
    state.createInputs = [];
    return out;
  });
  eq(names, ["/fake/photos/photos.morwend", "/fake/photos/a.jpg.morwend", "/fake/Downloads/Archive.morwend"], "suggested outputs");

  stage("The create view: labels, warnings, the level slider and its spoken value.");
  await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/a.txt", "/fake/docs/b.txt"]));
  await page.waitForSelector(".create");
  eq(await page.textContent(".create h1"), "New archive", "heading");
  eq(await page.textContent(".contents h2"), "2 items", "contents heading");
  eq(await page.getByRole("list", { name: "Files to pack" }).locator("li").count(), 2, "inputs listed");
  eq(await page.getByRole("textbox", { name: "Save as" }).inputValue(), "/fake/docs/docs.morwend", "output suggested");
  const slider = page.getByRole("slider", { name: "Compression level" });
  await slider.fill("0");
  eq(await page.textContent(".level-label"), "Store", "own format at level 0");
  await slider.fill("8");
  eq(await page.textContent(".level-label"), "Ultra, level 8", "own format at level 8");
  eq(await slider.getAttribute("aria-valuetext"), "Ultra, level 8", "spoken value");
  check((await page.textContent(".create")).includes("Ultra runs at about 0.25 MB per second per core"), "ultra note");
  const groups = await page.$$eval(".format-select optgroup", (g) => g.map((x) => [x.label, [...x.children].map((o) => o.value)]));
  eq(groups, [["Recommended", [".morwend", ".7z", ".zip", ".tar.gz"]], ["Archives", [".ar"]], ["Compressed files", [".gz"]]], "format groups");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".gz");
  check((await page.textContent(".warn")).includes(".gz holds a single file. Choose .tar.gz or .7z to pack several."), "single-file warning");
  eq(await page.getByRole("textbox", { name: "Save as" }).inputValue(), "/fake/docs/docs.gz", "output follows the format");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".ar");
  eq(await page.textContent(".warn"), ".ar stores files without their folders.", "flattening warning");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".zip");
  eq(await page.$$eval(".warn", (w) => w.length), 0, "no warning for zip");
  eq(await page.getByRole("combobox", { name: "Method" }).inputValue(), "deflate", "first method chosen");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-create.png") });

  stage("An existing output asks Replace, Update or Sync; with a volume size only Replace; Keep every version offers a version.");
  await answer("fs/stat", (b, u) => ({ exists: true, dir: !u.searchParams.get("path").includes(".") }));
  const createBtn = page.getByRole("button", { name: "Create archive" });
  await createBtn.click();
  await page.waitForSelector(".modal[open] h2");
  eq(await modalTitle(), "docs.zip already exists", "question title");
  eq(await buttonsIn(".modal .actions"), ["Cancel", "Sync", "Update", "Replace"], "replace/update/sync");
  await page.keyboard.press("Escape");
  await page.locator("details.more-options summary").click();
  await page.getByRole("combobox", { name: "Split into volumes" }).selectOption("custom");
  await page.getByRole("textbox", { name: "Volume size" }).fill("junk");
  await createBtn.click();
  await page.waitForSelector(".modal[open] h2");
  eq(await buttonsIn(".modal .actions"), ["Cancel", "Replace"], "volumes: only replace");
  const before = (sent.create || []).length;
  await page.click(".modal .btn.primary");
  await page.locator(".toast.error", { hasText: "Enter a volume size such as 250m or 2g." }).waitFor();
  eq((sent.create || []).length, before, "a bad volume size sends nothing");
  await page.getByRole("combobox", { name: "Split into volumes" }).selectOption("0");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".morwend");
  check(await page.$eval("details.more-options", (d) => d.open), "More options stays open when the format changes");
  await page.getByRole("checkbox", { name: /Keep every version/ }).check();
  await createBtn.click();
  await page.waitForSelector(".modal[open] h2");
  eq(await buttonsIn(".modal .actions"), ["Cancel", "Replace", "Add a version"], "backup question");
  await page.keyboard.press("Escape");
  await page.getByRole("checkbox", { name: /Keep every version/ }).uncheck();
  await page.getByRole("combobox", { name: "Format" }).selectOption(".zip");
  await answer("create", () => ({ job: "u1" }));
  await answer("job", () => ({ state: "done", elapsed: 1, result: { output: "/fake/docs/docs.zip", rewritten: false, size: 10 } }));
  await createBtn.click();
  await page.click(".modal .btn:has-text('Update')");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(await page.textContent(".modal h2"), "Updating docs.zip", "update title");
  eq(await page.textContent(".job-phase"), "docs.zip is already up to date", "nothing to update");
  eq([sent.create.at(-1).mode, sent.create.at(-1).split], ["update", 0], "update body");
  await page.click(".modal .btn:has-text('Done')");
  await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/a.txt", "/fake/docs/b.txt"]));
  await page.waitForSelector(".create");

  stage("The create job: sliding bar while the total is unknown, then the rate and the time left, then Done.");
  await answer("fs/stat", () => ({ exists: false }));
  let release;
  const gate = new Promise((r) => (release = r));
  // A megabyte a second, with 90 seconds to go after two.
  const TOTAL = 4096 + 92 * 1048576;
  const steps = jobSteps([
    { state: "running", phase: "Counting", bytesDone: 4096, bytesTotal: 0, elapsed: 0 },
    { state: "running", phase: "Compressing", current: "a.txt", bytesDone: 4096 + 1048576, bytesTotal: TOTAL, filesDone: 1, elapsed: 1 },
    { state: "running", phase: "Compressing", current: "b.txt", bytesDone: 4096 + 2097152, bytesTotal: TOTAL, filesDone: 2, elapsed: 2 },
    { state: "done", phase: "Compressing", bytesDone: TOTAL, bytesTotal: TOTAL, elapsed: 3, result: { output: "/fake/docs/docs.zip", size: 1048576, input: 4194304, volumes: ["/fake/docs/docs.zip"] } },
  ]);
  let polls = 0;
  await answer("create", () => ({ job: "c1" }));
  await answer("job", async (b, u) => {
    eq(u.searchParams.get("id"), "c1", "job id polled");
    polls++;
    if (polls === 2) await gate;
    return steps();
  });
  await page.getByRole("textbox", { name: "Save as" }).fill("/fake/docs/docs.zip");
  await createBtn.click();
  const bar = page.getByRole("progressbar", { name: "Creating docs.zip" });
  await page.waitForFunction(() => document.querySelector(".job-phase")?.textContent === "Counting");
  check(await bar.evaluate((b) => b.classList.contains("sliding")), "sliding bar while the total is 0");
  eq(await page.textContent(".job-stats"), "4 KB", "bytes without a total");
  eq(await page.getAttribute(".modal", "data-locked"), "1", "progress dialog locked");
  await page.keyboard.press("Escape");
  check(await page.locator(".modal[open]").count() === 1, "escape doesn't close a running job");
  release();
  await page.waitForFunction(() => document.querySelector(".job-current")?.textContent === "b.txt");
  eq(await page.textContent(".job-stats"), "2 MB of 92 MB · 2 files · 1 MB/s · about 2 min left", "rate and time left");
  eq(await bar.getAttribute("aria-valuenow"), "2", "percentage");
  check(!(await bar.evaluate((b) => b.classList.contains("sliding"))), "determinate once the total is known");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(await page.textContent(".job-phase"), "Created docs.zip, 1 MB (25% of 4 MB)", "result line");
  eq(await page.evaluate(() => document.activeElement.textContent), "Done", "focus on Done");
  eq(await buttonsIn(".modal .actions"), ["Show in folder", "Done"], "result buttons");
  const body = sent.create[sent.create.length - 1];
  eq(
    [body.inputs, body.output, body.level, body.method, body.password, body.split, body.recovery, body.mode, body.recipients, body.backup, "recompress" in body],
    [["/fake/docs/a.txt", "/fake/docs/b.txt"], "/fake/docs/docs.zip", 8, "deflate", "", 0, 0, "", [], false, false],
    "create body",
  );
  await page.screenshot({ path: arg1.replace(/\.png$/, "-job.png") });
  const opened = page.waitForRequest((r) => r.url().endsWith("/api/open") && r.postDataJSON().path === "/fake/docs/docs.zip");
  await page.click(".modal .btn.primary");
  await opened;
  eq(await page.evaluate(async () => (await import("/lib/state.js")).state.createInputs), [], "inputs emptied after Done");

  stage("A single-file format is refused before the job, for one folder as for several inputs.");
  await answer("fs/stat", (b, u) => {
    const dir = u.searchParams.get("path").endsWith("/folder");
    return { exists: dir, dir };
  });
  await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/folder"]));
  await page.waitForSelector(".create");
  const format = page.getByRole("combobox", { name: "Format" });
  await format.selectOption(".gz");
  await page.waitForSelector(".single-warn:not([hidden])");
  eq(await page.textContent(".single-warn"), ".gz holds a single file, and folder is a folder. Choose .tar.gz or .7z to pack it.", "a folder: said before the job");
  check(await page.getByRole("button", { name: "Create archive" }).isDisabled(), "no job for a folder");
  await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/a.zip"]));
  await page.waitForFunction(() => document.querySelector(".single-warn")?.textContent.includes("pack several"));
  check(await page.getByRole("button", { name: "Create archive" }).isDisabled(), "no job for several inputs");
  await page.evaluate(async () => {
    const { state } = await import("/lib/state.js");
    state.createInputs = ["/fake/docs/a.zip"];
    (await import("/views/create.js")).renderCreate();
  });
  await page.waitForTimeout(200);
  check(await page.locator(".single-warn").isHidden(), "one file: no warning");
  check(!(await page.getByRole("button", { name: "Create archive" }).isDisabled()), "one file: create allowed");

  stage("The format list shows whole labels; the long description is the option's tooltip.");
  await page.evaluate(async () => {
    const { state } = await import("/lib/state.js");
    state.formats.writable[0].desc = "Morwend archive (Morwend's own LZ and context-mixing compression)";
  });
  await format.selectOption(".morwend");
  const cut = async () =>
    page.$eval(".format-select", (sel) => {
      const cs = getComputedStyle(sel);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const text = sel.options[sel.selectedIndex].text;
      // The closed list keeps room for its arrow at the end.
      const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 20;
      return [text, sel.options[sel.selectedIndex].title, ctx.measureText(text).width > room];
    });
  eq(await cut(), [".morwend Morwend archive", "Morwend archive (Morwend's own LZ and context-mixing compression)", false], "label whole");
  await page.setViewportSize({ width: 800, height: 600 });
  eq((await cut())[2], false, "label whole at 800 px");
  await page.setViewportSize({ width: 1200, height: 760 });

  stage("The repack box follows the level, and the body sends what it shows.");
  const level = page.getByRole("slider", { name: "Compression level" });
  const repack = page.getByRole("checkbox", { name: /Repack photos and documents/ });
  await level.fill("0");
  check((await repack.isDisabled()) && !(await repack.isChecked()), "Store: off and disabled");
  await level.fill("3");
  check((await repack.isDisabled()) && !(await repack.isChecked()), "level 3: off and disabled");
  await level.fill("4");
  check(!(await repack.isDisabled()) && (await repack.isChecked()), "level 4: on");
  await repack.uncheck();
  await level.fill("1");
  await level.fill("7");
  check(!(await repack.isChecked()), "the user's own choice comes back above the levels that repack");
  await repack.check();
  await level.fill("0");
  await answer("fs/stat", () => ({ exists: false }));
  await answer("create", () => ({ job: "r1" }));
  await answer("job", () => ({ state: "done", elapsed: 1, result: { output: "/fake/docs/a.zip.morwend", size: 10, input: 10 } }));
  await page.getByRole("button", { name: "Create archive" }).click();
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq([sent.create.at(-1).level, sent.create.at(-1).recompress], [0, false], "Store asks for no repacking");
  await page.click(".modal .btn:has-text('Done')");

  stage("Unticking Self-extracting keeps More options open, as the user left it.");
  await page.evaluate(async () => ((await import("/lib/state.js")).state.createMoreOpen = null));
  await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/a.zip"]));
  await page.waitForSelector(".create");
  check(!(await page.$eval("details.more-options", (d) => d.open)), "closed at first");
  await page.locator("details.more-options summary").click();
  const sfx = page.getByRole("checkbox", { name: /Self-extracting/ });
  await sfx.check();
  await sfx.uncheck();
  check(await page.$eval("details.more-options", (d) => d.open), "still open after the redraw");
  check(await sfx.isVisible(), "the box is still under the pointer");
  await page.locator("details.more-options summary").click();
  await page.evaluate(async () => (await import("/views/create.js")).renderCreate());
  check(!(await page.$eval("details.more-options", (d) => d.open)), "closed by the user: stays closed");
  await page.evaluate(async () => ((await import("/lib/state.js")).state.createMoreOpen = null));

  stage("A job that fails shows its error; Cancel sends job/cancel once and a cancelled job closes with a toast.");
  const failing = jobSteps([{ state: "running", elapsed: 0 }, { state: "error", error: "disk full: no space left on device", code: "diskfull" }]);
  await answer("job", () => failing());
  await page.evaluate(async () => {
    const { runJob, finishJob } = await import("/lib/jobs.js");
    runJob("create", "Failing", {}).then((r) => finishJob(r, { okText: () => "ok" }));
  });
  await page.waitForFunction(() => document.querySelector(".job-phase")?.textContent === "Stopped with an error");
  eq(await page.textContent("[role=alert].job-current"), "disk full: no space left on device", "error text as alert");
  eq(await buttonsIn(".modal .actions"), ["Close"], "close only");
  await page.click(".modal .btn.primary");

  stage("A job that stops after its clean-up put something back shows that with its error; a cancelled one too. Neither shows a speed or a time left.");
  const note = "/fake/docs/a.txt: an extraction was interrupted while replacing this file; the original is back in its place";
  // A megabyte a second, up to the end: a rate and a time left while running, none after.
  const MB = 1048576;
  const moving = [
    { state: "running", elapsed: 0, bytesDone: 0, bytesTotal: 20 * MB },
    { state: "running", elapsed: 1, bytesDone: MB, bytesTotal: 20 * MB, filesDone: 1 },
  ];
  const ended = { elapsed: 2, bytesDone: 2 * MB, bytesTotal: 20 * MB, filesDone: 2 };
  const stopped = {
    error: jobSteps([...moving, { ...ended, state: "error", error: "/fake/docs/a.txt already exists", result: { warnings: [note] } }]),
    cancelled: jobSteps([...moving, { ...ended, state: "cancelled", result: { warnings: [note] } }]),
  };
  for (const [end, phaseWant] of [["error", "Stopped with an error"], ["cancelled", "Cancelled"]]) {
    await answer("job", () => stopped[end]());
    await page.evaluate(async () => {
      const { runJob, finishJob } = await import("/lib/jobs.js");
      runJob("create", "Stopping", {}).then((r) => finishJob(r, { okText: () => "ok" }));
    });
    await page.waitForFunction((want) => document.querySelector(".job-phase")?.textContent === want, phaseWant);
    if (end === "error") eq(await page.textContent("[role=alert].job-current"), "/fake/docs/a.txt already exists", "the error stays the alert");
    eq(await page.textContent(".modal .job-stats"), "2 MB of 20 MB · 2 files", end + ": the figures without a speed or a time left");
    eq(await buttonsIn(".modal > .actions"), ["Show warnings", "Close"], end + ": the warnings offered beside Close");
    check((await page.locator(".job-warn-count").count()) === 0, end + ": no word of finishing");
    await page.getByRole("button", { name: "Show warnings" }).click();
    eq(await page.locator("ul.job-warnings li").allTextContents(), [note], end + ": the clean-up's note listed");
    await page.getByRole("button", { name: "Close" }).click();
    check((await page.locator(".modal[open]").count()) === 0, end + ": closed");
  }
  stage("A run that warned more often than its result lists: the count and the list's end say how many in all, in each language.");
  const listed = [];
  for (let i = 1; i <= 20; i++) listed.push(`a_.txt: "a\\x${String(i).padStart(2, "0")}.txt" is given the name "a_ (${i + 1}).txt"`);
  const many = { ...ended, state: "done", result: { files: 303, warnings: listed, warningsTotal: 303 } };
  for (const [lang, count, more] of [
    ["en", "Finished with 303 warnings", "and 283 more"],
    ["de", "Fertig mit 303 Warnungen", "und 283 weitere"],
    ["es", "Terminado con 303 advertencias", "y 283 más"],
    ["fr", "Terminé avec 303 avertissements", "et 283 de plus"],
    ["ja", "完了しました（警告 303 件）", "ほか 283 個"],
    ["zh-CN", "已完成，有 303 条警告", "以及另外 283 项"],
  ]) {
    await answer("job", () => many);
    await page.evaluate(async (lang) => {
      (await import("/lib/text.js")).setLanguage(lang);
      const { runJob, finishJob } = await import("/lib/jobs.js");
      runJob("create", "Extracting", {}).then((r) => finishJob(r, { okText: () => "ok" }));
    }, lang);
    await page.waitForSelector(".modal .job-phase.ok");
    eq(await page.textContent(".job-warn-count"), count, lang + ": every warning counted");
    await page.click(".modal .actions button[aria-controls]");
    const rows = await page.locator("ul.job-warnings li").allTextContents();
    eq(rows.length, 21, lang + ": the listed ones and a line for the rest");
    eq(rows.slice(0, 20), listed, lang + ": the listed ones in their order");
    eq(rows[20], more, lang + ": the rest counted");
    await page.click(".modal .btn.primary");
    check((await page.locator(".modal[open]").count()) === 0, lang + ": closed");
  }
  await page.evaluate(async () => (await import("/lib/text.js")).setLanguage("en"));

  let cancelled = false;
  await answer("job/cancel", () => ((cancelled = true), { ok: true }));
  await answer("job", () => (cancelled ? { state: "cancelled", elapsed: 1 } : { state: "running", elapsed: 0.5 }));
  await page.evaluate(async () => {
    const { runJob, finishJob } = await import("/lib/jobs.js");
    runJob("create", "Slow", {}).then((r) => finishJob(r, { okText: () => "ok" }));
  });
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.locator(".toast", { hasText: "Cancelled" }).waitFor();
  eq(sent["job/cancel"].length, 1, "one cancel request");
  check(await page.locator(".modal[open]").count() === 0, "cancelled job's dialog closed");

  stage("Convert: no single-file format for several files; the password retry; the result.");
  await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/docs/small.zip"));
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");
  await page.getByRole("button", { name: "Convert" }).click();
  await page.waitForSelector(".modal .format-select");
  eq(await modalTitle(), "Convert small.zip", "convert title");
  const offered = await page.$$eval(".modal .format-select option", (o) => o.map((x) => x.value));
  check(!offered.includes(".gz") && offered.includes(".zip"), "several files: no single-file format: " + offered);
  eq(await page.getByRole("textbox", { name: "Save as" }).inputValue(), "/fake/docs/small.morwend", "convert output");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".tar.gz");
  eq(await page.getByRole("textbox", { name: "Save as" }).inputValue(), "/fake/docs/small.tar.gz", "output follows");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-convert.png") });
  let tries = 0;
  await answer("convert", (b) => ({ job: "v" + ++tries }));
  await answer("job", (b, u) => {
    const pw = sent.convert[sent.convert.length - 1].password;
    return pw === "right"
      ? { state: "done", elapsed: 1, result: { output: "/fake/docs/small.tar.gz", size: 2048 } }
      : { state: "error", error: "password", code: "password" };
  });
  await page.click(".modal .btn.primary");
  await page.waitForSelector("#pwInput");
  eq(await modalTitle(), "This archive is encrypted", "first prompt");
  await page.fill("#pwInput", "wrong");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "That password didn't work");
  await page.fill("#pwInput", "right");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(await page.textContent(".job-phase"), "Converted to small.tar.gz (2 KB)", "convert result");
  eq(sent.convert.map((b) => b.password), ["", "wrong", "right"], "passwords tried");
  const total = await page.evaluate(async () => (await import("/lib/state.js")).state.archive.total);
  eq([sent.convert[0].archive, sent.convert[0].output, sent.convert[0].level, sent.convert[0].total], ["/fake/docs/small.zip", "/fake/docs/small.tar.gz", 5, total], "convert body");
  await page.click(".modal .btn.primary");

  stage("Converting an archive of one file offers the single-file formats.");
  await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/secret.7z", { password: "pw" }));
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "secret.7z");
  await page.getByRole("button", { name: "Convert" }).click();
  await page.waitForSelector(".modal .format-select");
  check((await page.$$eval(".modal .format-select option", (o) => o.map((x) => x.value))).includes(".gz"), "one file: .gz offered");
  await page.keyboard.press("Escape");

  stage("The formats view: the table, the count and a search with no match.");
  await page.click("#btnFormats");
  await page.waitForSelector(".formats-table");
  eq(await page.textContent(".formats .count"), "3 file types, 2 can be created", "count");
  eq(await page.$$eval(".formats-table tr.category", (r) => r.map((x) => x.textContent)), ["Archives", "Compressed files"], "category rows");
  eq(await page.$$eval(".formats-table .badge", (r) => r.map((x) => x.textContent)), ["Open and create", "Open", "Open and create"], "badges");
  eq(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Find a format", "search focused");
  await page.keyboard.type("rar");
  eq(await page.textContent(".formats .count"), "1 match", "one match");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-formats.png") });
  await page.getByRole("searchbox", { name: "Find a format" }).fill("nothing like it");
  eq(await page.textContent(".formats .count"), "0 matches", "no match");
  eq(await page.$$eval(".formats-table tbody tr", (r) => r.length), 0, "empty table");

  stage("The folder walker: batches until an empty one, nested folders, a plain file.");
  const walked = await page.evaluate(async () => {
    const { walkDropped } = await import("/lib/jobs.js");
    const file = (name) => ({ isFile: true, isDirectory: false, name, file: (ok) => ok(new File(["x"], name)) });
    const dir = (name, batches) => ({
      isFile: false,
      isDirectory: true,
      name,
      createReader: () => {
        let i = 0;
        return { readEntries: (ok) => setTimeout(() => ok(batches[i++] || []), 0) };
      },
    });
    const tree = dir("top", [[file("a"), dir("sub", [[file("c")], []])], [file("b")], []]);
    const r = await walkDropped([{ entry: tree }, { entry: null, file: new File(["y"], "plain.txt") }, { entry: dir("empty", [[]]) }]);
    return [r.pairs.map((p) => p[0]), r.folder];
  });
  eq(walked, [["top/a", "top/sub/c", "top/b", "plain.txt"], true], "walked pairs");

  stage("Extract all with smart placement sends fail and smart, without a conflicts request.");
  await answer("conflicts", () => ({ count: 0 }));
  await answer("reveal", () => ({ ok: true }));
  let bomb = true;
  await answer("extract", () => ({ job: "e" + (sent.extract || []).length }));
  await answer("job", () => {
    const last = sent.extract[sent.extract.length - 1];
    if (last.policy === "fail" && !last.smart && bomb && !last.force)
      return {
        state: "error",
        code: "bomb",
        error: "this archive expands to more than 27740 times its size (1.0 GiB from 37.8 KiB); it may be a decompression bomb. Extraction was stopped",
        result: { bomb: { expanded: 1073741824, archive: 38707 } },
      };
    return { state: "done", elapsed: 1, result: { files: 9, bytes: 3097468, dest: "/fake/docs/small" } };
  });
  await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/docs/small.zip"));
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");
  await page.getByRole("button", { name: "Extract all" }).click();
  await page.waitForSelector(".modal[open] form");
  // Nine files and a link: every member that isn't a folder, the link counted apart.
  eq(await modalTitle(), "Extract all 9 files and 1 link", "extract heading: the link counted apart");
  eq(await page.getByRole("textbox", { name: "Destination folder" }).inputValue(), "/fake", "smart: the parent folder");
  check(await page.locator(".modal fieldset.choices").isHidden(), "no existing-file choices with smart placement");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-extract.png") });
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(await page.textContent(".job-phase"), "Extracted 9 files (2.95 MB)", "extract result");
  const ex = sent.extract[sent.extract.length - 1];
  eq([ex.policy, ex.smart, ex.force, ex.dest, ex.items], ["fail", true, false, "/fake", []], "smart extract body");
  eq(sent.conflicts, undefined, "no conflicts request");
  // The page asks for the reveal without waiting on it, so its request may land a moment
  // after the result line shows.
  for (let i = 0; i < 50 && !sent.reveal; i++) await new Promise((r) => setTimeout(r, 100));
  eq((sent.reveal || []).map((b) => b.path), ["/fake/docs/small"], "shown when done");
  await page.click(".modal .btn.primary");

  stage("Unticking smart placement after typing keeps the destination; a bomb stop reruns with force.");
  await page.getByRole("button", { name: "Extract all" }).click();
  await page.waitForSelector(".modal[open] form");
  await page.getByRole("textbox", { name: "Destination folder" }).fill("/fake/typed");
  await page.getByRole("checkbox", { name: /Put everything in a folder named “small”/ }).uncheck();
  eq(await page.getByRole("textbox", { name: "Destination folder" }).inputValue(), "/fake/typed", "typed destination kept");
  check(await page.locator(".modal fieldset.choices").isVisible(), "choices shown without smart placement");
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "This archive expands enormously");
  eq(
    await page.textContent(".modal p"),
    "This archive expands to more than 27,740 times its size (1 GB from 37.8 KB). It may be a decompression bomb, so extraction was stopped. Extract it anyway only if you trust where it came from.",
    "bomb text: sentences, grouped digits, the program's units",
  );
  eq(await page.$$eval(".modal .actions .btn.primary", (b) => b.length), 0, "neither button primary");
  await page.click(".modal .btn:has-text('Extract anyway')");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(sent.extract.slice(-2).map((b) => [b.policy, b.force, b.dest]), [["fail", false, "/fake/typed"], ["fail", true, "/fake/typed"]], "rerun with force");
  eq(sent.conflicts.map((b) => [b.names.length, b.names.includes("link")]), [[9, false], [1, true]], "ask me: the files and the link asked about apart");
  await page.click(".modal .btn.primary");

  stage("A test that fails with repairable damage offers Repair…, except for a dropped copy.");
  await answer("test", () => ({ job: "t1" }));
  await answer("job", () => ({ state: "error", error: "zip: damaged central directory. Repair can rebuild it." }));
  for (const dropped of [false, true]) {
    await page.evaluate(async (d) => ((await import("/lib/state.js")).state.archive.dropped = d), dropped);
    await page.getByRole("button", { name: "Test" }).click();
    await page.waitForFunction(() => document.querySelector(".job-phase")?.textContent === "Stopped with an error");
    eq(await buttonsIn(".modal .actions"), dropped ? ["Close"] : ["Repair…", "Close"], "repair offered: dropped " + dropped);
    await page.click(".modal .btn.primary");
  }
  await page.evaluate(async () => ((await import("/lib/state.js")).state.archive.dropped = false));

  stage("Checksums: an upper-case pasted SHA-256 matches its row.");
  const SUM = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  await answer("hash", () => ({ job: "h1" }));
  await answer("job", () => ({
    state: "done",
    elapsed: 1,
    items: [{ name: "readme.txt", sums: { sha256: SUM } }, { name: "alpha.md", sums: { sha256: "00".repeat(32) } }],
    result: { files: 2 },
  }));
  await page.evaluate(async () => {
    (await import("/views/dialogs.js")).hashDialog(["readme.txt", "alpha.md"]);
  });
  await page.waitForSelector(".modal[open] form");
  eq(await page.textContent(".modal p"), "Compute checksums of 2 files. Compare them with ones a download page lists to make sure files arrived intact.", "checksum text");
  eq(await page.$$eval(".modal input[type=checkbox]:checked", (b) => b.map((x) => x.value)), ["sha256"], "only sha256 ticked");
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".job-phase.ok"));
  eq(await page.textContent(".job-phase"), "Checksums of 2 files", "checksum result");
  eq(sent.hash[0].algos, ["sha256"], "algos sent");
  const cmp = page.getByRole("textbox", { name: "Checksum to compare" });
  await cmp.fill("  " + SUM.toUpperCase() + " ");
  eq(await page.$$eval(".hash-table tr.match td:first-child", (r) => r.map((x) => x.textContent)), ["readme.txt"], "upper-case match");
  eq(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Checksum to compare", "focus stays in the field");
  check(await page.getByRole("button", { name: "Copy the SHA256 of readme.txt" }).count() === 1, "copy button label");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-checksums.png") });
  await page.click(".modal .btn.primary");

  stage("An address without a scheme is refused in the link dialog, with no request.");
  let opens = 0;
  const countOpen = (r) => r.url().endsWith("/api/open") && opens++;
  page.on("request", countOpen);
  await page.click("#goHome");
  await page.getByRole("button", { name: "Open from a link…" }).click();
  await page.getByRole("textbox", { name: "Address" }).fill("example.com/a.zip");
  await page.click(".modal .btn.primary");
  await page.locator(".toast.error", { hasText: "Enter an address that starts with https://, s3://, webdav:// or sftp://." }).waitFor();
  check(await page.locator(".modal[open]").count() === 1, "dialog stays");
  eq(await page.evaluate(() => document.activeElement.id), "urlField", "focus back in the field");
  eq(opens, 0, "no open request");
  page.off("request", countOpen);
  await page.keyboard.press("Escape");

  stage("Light and dark: the create view in the dark theme.");
  await page.evaluate(async () => {
    document.documentElement.dataset.theme = "dark";
    (await import("/lib/nav.js")).goCreate(["/fake/docs/a.txt"]);
  });
  await page.waitForSelector(".create");
  await page.screenshot({ path: arg1.replace(/\.png$/, "-create-dark.png") });
}

async function real() {
  const beat = page.waitForResponse((r) => r.url().endsWith("/api/heartbeat") && r.status() === 200);
  await page.goto(url);
  await beat;
  check(!page.url().includes("#"), "token left in the address: " + page.url());
  await page.waitForSelector(".card h1");
  eq(await page.textContent(".card h1"), "cmdline.tar", "archive from the command line");
  eq(await rowNames(), ["docs", "readme.txt"], "top rows");
  await rowByName("docs").dblclick();
  eq(await rowNames(), ["deep", "a.txt"], "inside docs");
  stage("The built-in file browser, when the program has no native dialog here.");
  await page.click("#btnOpen");
  const field = await browserField();
  await field.fill(arg1);
  await field.press("Enter");
  await page.dblclick(`.browser-item:has-text('${arg2}')`);
  await page.waitForFunction((n) => document.querySelector(".card h1")?.textContent === n, arg2);
  eq(await rowNames(), ["a.txt"], "archive chosen in the browser");
  return 0;
}

// The real program with three files on its command line: they land in the create
// view; a zip made there, then a tar.gz converted to zip.
async function realCreate() {
  const dir = arg1;
  await page.goto(url);
  await page.waitForSelector(".create");
  eq(await page.textContent(".contents h2"), "3 items", "three inputs");
  // Named after their folder, with the first writable format's extension when the own
  // format can't be written.
  const suggested = await page.getByRole("textbox", { name: "Save as" }).inputValue();
  check(suggested.startsWith(dir + "/src/src."), "named after their folder: " + suggested);

  stage("Create a zip through the view, by keyboard only.");
  // Tab until the element that `is` picks has the focus, whatever lies between.
  const tabTo = async (what, is) => {
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press("Tab");
      if (await page.evaluate(is)) return;
    }
    throw new CheckFailed("Tab never reaches " + what);
  };
  await tabTo("the format", () => document.activeElement.getAttribute("aria-label") === "Format");
  for (let i = 0; i < 300 && (await page.evaluate(() => document.activeElement.value)) !== ".zip"; i++) {
    await page.keyboard.press(i < 150 ? "ArrowDown" : "ArrowUp");
  }
  eq(await page.evaluate(() => [document.activeElement.getAttribute("aria-label"), document.activeElement.value]), ["Format", ".zip"], "zip chosen by arrow keys");
  await tabTo("the output", () => document.activeElement.getAttribute("aria-label") === "Save as");
  await page.keyboard.press("Control+a");
  await page.keyboard.type(dir + "/made.zip");
  await tabTo("Create archive", () => document.activeElement.textContent === "Create archive");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Created made.zip, "), "result: " + (await page.textContent(".job-phase")));
  eq(await page.evaluate(() => document.activeElement.textContent), "Done", "focus on Done");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "made.zip");

  stage("Convert a tar.gz to zip.");
  await page.evaluate(async (p) => (await import("/views/archive.js")).openArchive(p), dir + "/in.tar.gz");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "in.tar.gz");
  await page.getByRole("button", { name: "Convert" }).click();
  const offered = await page.$$eval(".modal .format-select option", (o) => o.map((x) => x.value));
  check(offered.includes(".zip") && !offered.includes(".gz") && !offered.includes(".xz"), "no single-file format for several files: " + offered);
  await page.getByRole("combobox", { name: "Format" }).selectOption(".zip");
  eq(await page.getByRole("textbox", { name: "Save as" }).inputValue(), dir + "/in.zip", "converted output");
  await page.click(".modal .btn.primary");
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Converted to in.zip ("), "convert result: " + (await page.textContent(".job-phase")));
  await page.click(".modal .btn.primary");

  stage("Dropped files: two zips ask extract-or-pack, and land in one morwend-drop folder.");
  await page.click("#goHome");
  await page.waitForSelector(".home");
  // A drop as the browser makes it, with File objects (no file-system entries), so the
  // walker falls back to the files.
  const drop = (files) =>
    page.evaluate((files) => {
      const dt = new DataTransfer();
      for (const [name, text] of files) dt.items.add(new File([text], name));
      window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt }));
      const shown = !document.getElementById("dropOverlay").hidden;
      const label = document.getElementById("dropText").textContent;
      window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, cancelable: true }));
      return [shown, label];
    }, files);
  eq(await drop([["a.zip", "PK not really"], ["b.zip", "PK nor this"]]), [true, "Drop to open or pack"], "overlay on drag enter");
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "2 archives dropped");
  eq(await buttonsIn(".modal .actions"), ["Cancel", "Pack into an archive", "Extract all"], "extract-or-pack question");
  await page.click(".modal .btn:has-text('Pack into an archive')");
  await page.waitForSelector(".create");
  const inputs = await page.evaluate(async () => (await import("/lib/state.js")).state.createInputs);
  eq(inputs.length, 2, "both dropped files in the create view");
  const folder = inputs[0].slice(0, inputs[0].lastIndexOf("/"));
  check(/\/morwend-drop-[^/]+$/.test(folder), "copied into a morwend-drop folder: " + folder);
  eq(inputs, [folder + "/a.zip", folder + "/b.zip"], "one folder for the drop");
  check(
    (await page.getByRole("textbox", { name: "Save as" }).inputValue()).includes("/Archive."),
    "dropped copies are named Archive: " + (await page.getByRole("textbox", { name: "Save as" }).inputValue()),
  );
  await page.evaluate(async () => ((await import("/lib/state.js")).state.createInputs = []));

  stage("A dropped text file that doesn't open as an archive ends in the create view.");
  await page.click("#goHome");
  await page.waitForSelector(".home");
  await drop([["notes.txt", "just some text"]]);
  await page.waitForFunction(async () => {
    const { state } = await import("/lib/state.js");
    return state.view === "create" && state.createInputs.length === 1 && state.createInputs[0].endsWith("/notes.txt");
  });
  return 0;
}

// The real program with a zip of text, a picture, a large text, a late file and a zip
// inside a folder: the preview pane, the nested archive and a drag out.
async function realMember() {
  const zipPath = arg1;
  const { execFileSync } = await import("node:child_process");
  await page.goto(url);
  await page.waitForSelector(".card h1");
  const sw = page.getByRole("button", { name: "Preview" });
  eq(await sw.getAttribute("aria-pressed"), "false", "preview off at first");
  await page.keyboard.press("F3");
  eq(await sw.getAttribute("aria-pressed"), "true", "F3 turns the preview on");
  const pane = page.getByRole("complementary", { name: "Preview" });
  eq(await pane.locator(".note").textContent(), "Select a file to see a preview here.", "empty pane");

  stage("Previews: text, a picture, a large text cut with its note.");
  await rowByName("note.txt").click();
  await pane.locator(".preview-text").waitFor();
  eq(await pane.locator(".preview-text").textContent(), "hello from the note\n", "text preview");
  await rowByName("pic.png").click();
  await pane.locator("img").waitFor();
  await page.waitForFunction(() => document.querySelector(".preview img")?.complete);
  check((await pane.locator("img").evaluate((i) => i.naturalWidth)) > 0, "picture decoded");
  await page.screenshot({ path: process.cwd() + "/gui_preview.png" });
  await rowByName("big.txt").click();
  await pane.locator(".preview-text").waitFor();
  eq(await pane.locator(".note").textContent(), "Showing the beginning of the file.", "cut text note");
  check((await pane.locator(".preview-text").textContent()).length < 1048576, "only the beginning");

  stage("A late answer is dropped.");
  let releaseLate;
  const late = new Promise((r) => (releaseLate = r));
  await page.route("**/api/preview", async (route) => {
    if (route.request().postDataJSON().name === "late.txt") await late;
    await route.continue();
  });
  await rowByName("late.txt").click();
  eq(await pane.locator(".note").textContent(), "Loading…", "loading");
  await rowByName("note.txt").click();
  await pane.locator(".preview-text").waitFor();
  releaseLate();
  await page.waitForResponse((r) => r.url().endsWith("/api/preview"));
  await page.waitForTimeout(200);
  eq(await pane.locator(".preview-text").textContent(), "hello from the note\n", "the later choice stays");
  await page.unroute("**/api/preview");

  stage("Dragging a member out gives a one-time download address without the token or the password.");
  const registered = page.waitForResponse((r) => r.url().endsWith("/api/download") && r.request().method() === "POST");
  const dl = await rowByName("note.txt").evaluate((row) => {
    const dt = new DataTransfer();
    row.dispatchEvent(new DragEvent("dragstart", { dataTransfer: dt, bubbles: true }));
    return dt.getData("DownloadURL");
  });
  check(dl.startsWith("application/octet-stream:note.txt:" + new URL(url).origin + "/api/download?ticket="), "DownloadURL: " + dl);
  check(!/[?&]t=/.test(dl) && !/password/.test(dl), "no token or password in " + dl);
  check(/ticket=[0-9a-f]{32}$/.test(dl), "32-hex ticket: " + dl);
  eq((await registered).status(), 200, "ticket registered");
  const address = dl.slice(dl.indexOf(":", "application/octet-stream:note.txt".length) + 1);
  const fetched = await page.evaluate(async (u) => {
    const a = await fetch(u);
    const first = [a.status, await a.text()];
    const b = await fetch(u);
    return [first, b.status];
  }, address);
  const want = execFileSync("unzip", ["-p", zipPath, "note.txt"]).toString();
  eq(fetched, [[200, want], 403], "download once, refused after");

  stage("A zip inside a folder opens, and Backspace goes back to the folder.");
  await rowByName("box").dblclick();
  await rowByName("inner.zip").dblclick();
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "inner.zip");
  eq(await rowNames(), ["x.txt"], "inside the nested zip");
  check(await page.getByRole("button", { name: "Back to outer.zip" }).count() === 1, "back button");
  await page.locator(".rows .row").first().focus();
  await page.keyboard.press("Backspace");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "outer.zip");
  await page.waitForFunction(() => document.querySelector(".crumbs [aria-current=location]")?.textContent === "box");
  eq(await rowNames(), ["inner.zip"], "back in the folder that was open");
  return 0;
}

// The real program: extracting 20 files onto 20 that exist asks, names 8 and the rest,
// and Replace writes the archive's bytes.
async function realExtract() {
  const dest = arg1;
  await page.goto(url);
  await page.waitForSelector(".card h1");
  await page.getByRole("button", { name: "Extract all" }).click();
  await page.waitForSelector(".modal[open] form");
  await page.getByRole("checkbox", { name: /Put everything in a folder named/ }).uncheck();
  await page.getByRole("textbox", { name: "Destination folder" }).fill(dest);
  await page.getByRole("radio", { name: /Ask me/ }).check();
  await page.getByRole("checkbox", { name: "Show the folder when done" }).uncheck();
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "20 files already exist");
  const list = await page.$$eval(".modal li", (l) => l.map((x) => x.textContent));
  eq(list.length, 9, "8 names and the rest: " + list);
  eq(list[8], "and 12 more", "the rest counted");
  eq(await page.textContent(".modal p"), "These are in " + dest + ":", "where");
  await page.screenshot({ path: process.cwd() + "/gui_conflicts.png" });
  await page.click(".modal .btn.primary");
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Extracted 20 files ("), "result: " + (await page.textContent(".job-phase")));
  await page.click(".modal .btn.primary");
  return 0;
}

// A finished job's warnings, shown by the job runner: its count beside the result and
// the list behind "Show warnings", to read and copy. Gives the list's texts and whether
// it scrolls in its box. `all`: what Copy gives, when the list names only some.
async function readWarnings(count, all) {
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  eq(await page.textContent(".job-warn-count"), count, "warnings counted beside the result");
  const show = page.getByRole("button", { name: "Show warnings" });
  eq(await show.getAttribute("aria-expanded"), "false", "the list starts closed");
  check(!(await page.locator("ul.job-warnings").isVisible()), "list hidden at first");
  await show.click();
  const list = page.locator("ul.job-warnings");
  await list.waitFor();
  eq(await page.getByRole("button", { name: "Hide warnings" }).getAttribute("aria-expanded"), "true", "the button says the list is open");
  const texts = await list.locator("li").allTextContents();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
  await page.locator(".job-warnings-box").getByRole("button", { name: "Copy" }).click();
  await page.locator(".toast", { hasText: "Copied the warnings" }).last().waitFor();
  // The toast of an earlier copy may still be the one showing, so the clipboard is read until
  // this copy has landed (or the time runs out, and the check below fails).
  const want = all ? all.join("\n") : texts.join("\n");
  let copied = "";
  for (let i = 0; i < 100 && copied !== want; i++) {
    copied = await page.evaluate(() => navigator.clipboard.readText());
    if (copied !== want) await page.waitForTimeout(100);
  }
  eq(copied, want, "all the warnings copied as lines");
  const scrolls = await list.evaluate((el) => el.scrollHeight > el.clientHeight && getComputedStyle(el).overflowY === "auto");
  return { texts, scrolls };
}

// The real program: an extract of two selected members, one of which left the archive
// after it was listed, and a ZPAQ archive made of a folder with 30 symbolic links.
async function realWarnings() {
  const dir = arg1;
  const { execFileSync } = await import("node:child_process");
  await page.goto(url);
  await page.waitForSelector(".card h1");

  stage("Extract a.txt and b.txt after b.txt was taken out of the archive.");
  await rowByName("a.txt").click();
  await rowByName("b.txt").click({ modifiers: ["Control"] });
  eq(await statusText(), "2 items selected, 2 files, 12 B", "both selected");
  execFileSync("zip", ["-qd", dir + "/kept.zip", "b.txt"]);
  await page.getByRole("button", { name: "Extract selected" }).click();
  await page.waitForSelector(".modal[open] form");
  await page.getByRole("textbox", { name: "Destination folder" }).fill(dir + "/out");
  await page.getByRole("checkbox", { name: "Show the folder when done" }).uncheck();
  await page.click(".modal .btn.primary");
  const extracted = await readWarnings("Finished with 1 warning");
  eq(extracted.texts, ["b.txt: not in the archive"], "the missing member named");
  check((await page.textContent(".job-phase")).startsWith("Extracted 1 file ("), "result: " + (await page.textContent(".job-phase")));
  check(!(await page.textContent(".job-phase")).includes("details"), "no word of details that weren't restored");
  await page.getByRole("button", { name: "Done" }).click();

  stage("A ZPAQ archive of a folder with links names every link it left out.");
  await page.evaluate(async (p) => (await import("/lib/nav.js")).goCreate([p]), dir + "/src");
  await page.waitForSelector(".create");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".zpaq");
  await page.getByRole("textbox", { name: "Save as" }).fill(dir + "/made.zpaq");
  await page.getByRole("button", { name: "Create archive" }).click();
  const made = await readWarnings("Finished with 30 warnings");
  const want = [];
  for (let i = 0; i < 30; i++) want.push(`zpaq: src/link${String(i).padStart(2, "0")} left out: ZPAQ archives can't hold symbolic links`);
  eq([...made.texts].sort(), want, "each link named");
  check(made.scrolls, "a long list scrolls in its box");
  await page.screenshot({ path: process.cwd() + "/gui_job_warnings.png" });
  await page.getByRole("button", { name: "Done" }).click();
  return 0;
}

// The real program: a tarball whose link points outside, extracted into an empty
// folder, and an ARC archive made of a folder of long names and a link.
async function realLeftOut() {
  const dir = arg1;
  await page.goto(url);
  await page.waitForSelector(".card h1");

  stage("Extract a tarball whose only link points outside.");
  await page.getByRole("button", { name: "Extract all" }).click();
  await page.waitForSelector(".modal[open] form");
  await page.getByRole("checkbox", { name: /Put everything in a folder named/ }).uncheck();
  await page.getByRole("textbox", { name: "Destination folder" }).fill(dir + "/out");
  await page.getByRole("checkbox", { name: "Show the folder when done" }).uncheck();
  await page.click(".modal .btn.primary");
  const extracted = await readWarnings("Finished with 1 warning");
  eq(extracted.texts, ['dangling: symbolic link to "/nonexistent" left out: it points outside the destination'], "the link named");
  const phase = await page.textContent(".job-phase");
  check(phase.startsWith("Extracted 1 file (6 B), refused 1 link "), "result: " + phase);
  check(!phase.includes("kept"), "nothing said to be kept: " + phase);
  await page.getByRole("button", { name: "Done" }).click();

  stage("An ARC archive names each file it renamed and the link it left out, the first 50 in the list.");
  await page.evaluate(async (p) => (await import("/lib/nav.js")).goCreate([p]), dir + "/src");
  await page.waitForSelector(".create");
  await page.getByRole("combobox", { name: "Format" }).selectOption(".arc");
  await page.getByRole("textbox", { name: "Save as" }).fill(dir + "/made.arc");
  await page.getByRole("button", { name: "Create archive" }).click();
  const all = ["arc: src/soft left out: ARC archives can't hold symbolic links"];
  for (let i = 0; i < 60; i++) {
    const n = String(i).padStart(2, "0");
    const stored = i === 0 ? "LONGNAME.TXT" : i < 10 ? `LONGNA~${i}.TXT` : `LONGN~${i}.TXT`;
    all.push(`arc: src/sub/long name ${n}.txt stored as ${stored}: ARC holds 8.3 names without folders`);
  }
  const made = await readWarnings("Finished with 61 warnings", all);
  eq(made.texts.length, 51, "50 named and the rest counted");
  eq(made.texts.slice(0, 50), all.slice(0, 50), "the first 50 named in order");
  eq(made.texts[50], "and 11 more", "the rest counted");
  await page.getByRole("button", { name: "Done" }).click();
  return 0;
}

// The menus, versions, search, settings, keys and benchmark views against canned
// answers: the routes behind some of them are built elsewhere.
async function menus() {
  const shots = arg1;
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.goto(url);
  await page.waitForSelector(".card h1");
  const row = (i) => page.locator(`.rows .row[data-i="${i}"]`);
  const menuItems = () => page.$$eval(".menu button", (b) => b.map((x) => x.querySelector(".label").textContent));

  stage("Right-click on a row outside the selection makes it the selection; the menu acts on it.");
  await row(3).click();
  await row(4).click({ modifiers: ["Control"] });
  await row(6).click({ button: "right" });
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.map((r) => r.dataset.i)), ["6"], "selection replaced");
  eq(await page.getAttribute(".menu", "aria-label"), "Actions for the selection", "row menu label");
  check((await menuItems()).includes("Delete…"), "editable archive offers Delete…");
  await page.keyboard.press("Escape");

  stage("Search: hits stream in, 1,001 show the first 1,000; an uncompilable pattern lists hits unmarked.");
  const hits = (n, name) =>
    Array.from({ length: n }, (_, i) => ({ name: i === 0 ? name : "src/main.cpp", line: i + 1, text: "int (main) x", inName: false, binary: i === 1 }));
  await answer("search", () => ({ job: "s1" }));
  await answer("job", () => ({ state: "done", phase: "Searching", items: hits(1001, "gone/away.txt"), result: { hits: 1001, files: 2, capped: false } }));
  await page.click(".pathbar button:has-text('Search inside')");
  await page.fill(".modal input[type=search]", "(main");
  await page.check(".modal label:has-text('Regular expression') input");
  await page.click(".modal .btn.primary");
  await page.waitForSelector(".job-phase.ok");
  eq(await page.$$eval(".hits .hit", (e) => e.length), 1000, "first 1,000 listed");
  eq(await page.getAttribute(".hits", "aria-label"), "Matches", "hits labelled");
  eq(await page.textContent(".job-extra p.hint"), "Showing the first 1,000.", "more than shown");
  eq(await page.$$eval(".hits mark", (e) => e.length), 0, "no marks for an uncompilable pattern");
  eq(await page.textContent(".job-phase"), "1,001 matches in 2 files", "result line");
  eq(sent.search[0].ignoreCase, true, "ignoreCase is the opposite of Match case");
  stage("Choosing a hit in a folder the tree doesn't hold reveals the top.");
  await page.click(".hits .hit >> nth=0");
  eq(await page.$$eval(".crumbs button", (b) => b.map((x) => x.textContent)), ["small.zip"], "top folder");
  stage("A capped search says where it stopped; a plain pattern is marked.");
  await answer("job", () => ({ state: "done", phase: "Searching", items: hits(3, "src/main.cpp"), result: { hits: 5000, files: 1, capped: true } }));
  await page.click(".pathbar button:has-text('Search inside')");
  eq(await page.inputValue(".modal input[type=search]"), "(main", "last pattern kept");
  check(await page.isChecked(".modal label:has-text('Regular expression') input"), "regex box remembered");
  await page.uncheck(".modal label:has-text('Regular expression') input");
  await page.fill(".modal input[type=search]", "MAIN");
  await page.click(".modal .btn.primary");
  await page.waitForSelector(".job-phase.ok");
  eq(await page.textContent(".job-phase"), "5,000 matches in 1 file Stopped after the first 5,000.", "capped");
  eq(await page.$$eval(".hits .hit >> nth=0 >> mark", (e) => e.map((m) => m.textContent)), ["main"], "marks ignore case");
  eq(await page.textContent(".hits .hit >> nth=1 >> .hint"), "Matches in binary data", "binary hit");
  await page.screenshot({ path: shots + "/gui_search.png" });
  await page.click(".hits .hit >> nth=0");
  eq(await page.$$eval(".rows .row[aria-selected=true] .nm", (e) => e.map((r) => r.textContent)), ["main.cpp"], "hit revealed and selected");
  check(await page.evaluate(() => document.activeElement.classList.contains("row")), "revealed row focused");

  stage("A versioned archive that can't be edited: no Delete, and the Delete key does nothing.");
  const versions = [1, 2, 3].map((n) => ({ Num: n, Time: n === 1 ? "0001-01-01T00:00:00Z" : `2026-0${n}-01T10:00:00Z`, Note: n === 2 ? "before upgrade" : "", Files: n * 10, Size: n * 1000, Added: n === 1 ? 0 : 500, Backup: true }));
  await answer("open", (b) => ({
    path: b.path, name: "v.morwend", size: 4096, chain: "Morwend", files: 1, dirs: 0, total: 5, packed: 5, entries: [{ n: "a.txt", t: 0, s: 5, p: 5 }],
    editable: false, editNote: "read-only here", format: "morwend", recovery: 0, versions, version: 3, remote: false, dropped: false, nested: false,
  }));
  await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/v.morwend"));
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "v.morwend");
  eq(await page.$$eval(".pathbar select option", (o) => o.map((x) => x.textContent)), ["Version 3, Mar 1, 10:00 AM (latest)", "Version 2, Feb 1, 10:00 AM: before upgrade", "Version 1"], "version labels");
  await row(0).click({ button: "right" });
  check(!(await menuItems()).includes("Delete…"), "no Delete… when not editable");
  await page.keyboard.press("Escape");
  await row(0).click();
  await page.keyboard.press("Delete");
  check(!(await page.$eval("#modal", (m) => m.open)), "Delete is inert");

  stage("Prune: Remove starts disabled; unticking one reads Remove 1 version.");
  await page.click(".holder-buttons button:has-text('More')");
  eq(await page.getAttribute(".menu", "aria-label"), "More actions", "more menu");
  check(await page.isDisabled(".menu button:has-text('Back up a new version…')"), "back up needs an editable archive");
  await page.click(".menu button:has-text('Remove old versions…')");
  const submit = page.locator(".modal .actions .btn.primary");
  eq(await submit.textContent(), "Remove", "nothing unticked");
  check(await submit.isDisabled(), "Remove disabled");
  check(await page.isDisabled(".modal .versions input >> nth=0"), "latest can't be unticked");
  await page.uncheck(".modal .versions input >> nth=2");
  eq(await submit.textContent(), "Remove 1 version", "singular");
  await page.click(".modal button:has-text('Keep only the latest')");
  eq(await submit.textContent(), "Remove 2 versions", "plural");
  await page.screenshot({ path: shots + "/gui_prune.png" });
  await answer("prune", () => ({ job: "p1" }));
  await answer("job", () => ({ state: "done", phase: "Removing old versions", result: { size: 2048 } }));
  await submit.click();
  await page.waitForSelector(".job-phase.ok");
  eq(sent.prune[0].keep, [3], "keeps the ticked");
  eq(await page.textContent(".job-phase"), "Removed 2 versions. v.morwend is now 2 KB.", "prune result");
  await page.click(".modal .btn.primary");

  stage("Settings: a saved password shows 12 bullets, Show and Hide; the integration section is absent.");
  const long = "abcdefghijklmnopqrstuvwxyz0123";
  await answer("passwords", () => [{ password: long, note: "work" }, { password: "pw", note: "" }]);
  await answer("integration", () => ({ status: 404, json: { error: "not here" } }));
  await answer("keys", () => [
    { name: "me", public: "morwend1qqqq", kind: "Morwend", fingerprint: "ab:cd", quantumSafe: true, mine: true },
    { name: "Bob", public: "ssh-ed25519 AAAA bob", kind: "Ed25519", fingerprint: "ef:01", quantumSafe: false, mine: false },
  ]);
  await page.click("#btnSettings");
  await page.waitForSelector(".pw-row");
  const first = page.locator(".pw-row >> nth=0");
  eq(await first.locator(".secret").textContent(), "•".repeat(12), "12 bullets");
  eq(await first.locator(".secret").getAttribute("aria-label"), "Password (hidden)", "masked label");
  await first.locator("button:has-text('Show')").click();
  eq(await first.locator(".secret").textContent(), long, "shown whole");
  await first.locator("button:has-text('Hide')").click();
  eq(await first.locator(".secret").textContent(), "•".repeat(12), "hidden again");
  eq(await first.locator("button:has-text('Remove')").getAttribute("aria-label"), "Remove the password for work", "remove label");
  eq(await page.$$eval(".settings h2", (e) => e.map((x) => x.textContent)), ["Appearance", "Extracting", "Passwords", "Keys", "About"], "sections");
  check((await page.textContent(".settings")).includes("Saved passwords are kept in a file only your account can read."), "non-Windows text");
  eq(await page.$$eval(".key-row .hint.alert", (e) => e.length), 1, "the SSH key is marked not quantum-safe");
  await page.screenshot({ path: shots + "/gui_settings.png" });

  stage("Share copies the public key; the clipboard holds it.");
  await page.click(".key-row >> nth=0 >> button:has-text('Share')");
  await page.click(".modal button:has-text('Copy')");
  // The label changes once the clipboard has taken the text, which is not at once.
  await page.waitForFunction(() => document.querySelector(".modal .actions .btn.primary")?.textContent === "Copied");
  eq(await page.evaluate(() => navigator.clipboard.readText()), "morwend1qqqq", "clipboard");
  await page.click(".modal button:has-text('Close')");

  stage("Importing a protected key first reveals the passphrase, then imports.");
  await answer("keys/import", (b) => (b.passphrase === "pw" ? { name: b.name, public: "ssh-ed25519 AAAA", mine: true } : { status: 400, json: { error: "the key is protected", code: "passphrase" } }));
  await page.click(".settings button:has-text('Import a key…')");
  check((await page.textContent(".modal p")).includes("MORWEND-SECRET-KEY-1"), "import text names the prefix");
  check(await page.isHidden(".modal label:has-text('Passphrase')"), "passphrase hidden at first");
  await page.fill(".modal label:has-text('Name') input", "laptop");
  await page.fill(".modal textarea", "-----BEGIN OPENSSH PRIVATE KEY-----\nxyz\n-----END OPENSSH PRIVATE KEY-----");
  await page.click(".modal .btn.primary");
  await page.waitForSelector(".modal label:has-text('Passphrase') >> visible=true");
  eq(await page.textContent(".modal [role=alert]"), "This key is protected. Enter its passphrase.", "asks for the passphrase");
  check(await page.evaluate(() => document.activeElement.type === "password"), "passphrase focused");
  await page.fill(".modal label:has-text('Passphrase') input", "pw");
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => !document.getElementById("modal").open);
  eq(sent["keys/import"].map((b) => b.passphrase), ["", "pw"], "second submit sends the passphrase");

  stage("Benchmark: an error row spans the row and doesn't count for the best speed.");
  await answer("benchmark", () => ({ job: "b1" }));
  const rowsB = [
    { Label: "mwf 1", ratio: 0.3, pack_mbs: 150.25, unpack_mbs: 900 },
    { Label: "mwc 2", ratio: 0.2, pack_mbs: 1.5, unpack_mbs: 1.4 },
    { Label: "broken", error: "out of memory", pack_mbs: 5000 },
  ];
  // The first row arrives while the run goes on; the run was held to one processor.
  let releaseBench;
  const benchGate = new Promise((r) => (releaseBench = r));
  let benchPolls = 0;
  await answer("job", async () => {
    if (++benchPolls === 1) return { state: "running", phase: "Measuring", items: rowsB.slice(0, 1) };
    await benchGate;
    return { state: "done", phase: "Measuring", items: rowsB, result: { cores: 1 } };
  });
  await page.click("#btnTools");
  eq(await page.getAttribute(".menu", "aria-label"), "Tools", "tools menu");
  await page.click(".menu button:has-text('Benchmark')");
  await page.click(".benchmark .btn.primary");
  await page.waitForSelector(".bench tbody tr");
  check(!(await page.$eval("#modal", (m) => m.open)), "no dialog over the benchmark's rows");
  const covered = await page.$eval(".bench tbody tr", (r) => {
    const b = r.getBoundingClientRect();
    const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return !(at && r.contains(at));
  });
  check(!covered, "the first row is in sight while the run goes on");
  check(await page.isVisible(".bench-progress .job-bar"), "progress shown above the rows");
  await page.screenshot({ path: shots + "/gui_benchmark_running.png" });
  releaseBench();
  await page.waitForSelector(".job-phase.ok");
  eq(await page.textContent(".job-phase"), "Finished. Speeds are for this computer, using 1 processor.", "finished line counts the processors it ran on");
  await page.click(".bench-progress .btn.primary");
  eq(await page.$$eval(".bench-progress > *", (e) => e.length), 0, "Close takes the progress away");
  eq(await page.getAttribute(".bench tbody tr >> nth=2 >> td", "colspan"), "4", "error spans the row");
  eq(await page.textContent(".bench tbody tr >> nth=0 >> td >> nth=1"), "150.3 MB/s", "speed with one decimal");
  eq(await page.$eval(".bench tbody tr >> nth=0 >> .speed-bar", (b) => b.style.width), "100%", "best speed is the best without errors");
  eq(await page.textContent(".bench thead .sr-only"), "Packing speed", "bar heading for assistive technology");
  await page.screenshot({ path: shots + "/gui_benchmark.png" });
  await page.evaluate(async () => {
    const { saveSettings } = await import("/lib/settings.js");
    await saveSettings({ theme: "dark" });
  });
  await page.click("#btnSettings");
  await page.waitForSelector(".pw-row");
  await page.screenshot({ path: shots + "/gui_settings_dark.png" });
  return 0;
}

// The real program edits a zip: a clashing name asks to replace (unzip -l then shows
// the new file), deleting a folder names its file count, and right-click replaces the
// selection.
async function realEdit() {
  const dir = arg1;
  await page.goto(url);
  await page.waitForSelector(".card h1");
  stage("Adding a file whose name is taken asks to replace it.");
  await page.click(".holder-buttons button:has-text('Add')");
  eq(await page.getAttribute(".menu", "aria-label"), "Add to the archive", "add menu");
  await page.click(".menu button:has-text('Files…')");
  const field = await browserField();
  await field.fill(dir + "/add/clash.txt");
  await field.press("Enter");
  await page.waitForSelector(".modal h2:has-text('is already in the archive')");
  eq(await page.textContent(".modal h2"), "clash.txt is already in the archive", "clash question");
  eq(await page.textContent(".modal p"), "Replace it in edit.zip?", "where");
  await page.click(".modal button:has-text('Replace')");
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Added clash.txt. edit.zip is now "), "added: " + (await page.textContent(".job-phase")));
  // Closed with Escape rather than Done, the view still shows what the archive now holds.
  await page.keyboard.press("Escape");
  await page.waitForFunction(async () => {
    const { state } = await import("/lib/state.js");
    return (state.archive.entries || []).some((e) => e.n === "clash.txt" && e.s === 34);
  });
  await page.waitForSelector(".rows .row");
  eq(await rowNames(), ["docs", "clash.txt", "keep.txt"], "the listing after adding");

  stage("Deleting a folder says how many files it holds.");
  const folder = page.locator(".rows .row", { has: page.locator(".nm", { hasText: /^docs$/ }) });
  await folder.click({ button: "right" });
  await page.click(".menu button:has-text('Delete…')");
  eq(await page.textContent(".modal h2"), "Delete docs from edit.zip?", "delete question");
  eq(await page.textContent(".modal p"), "That's 3 files in all. This can't be undone.", "file count");
  await page.click(".modal button:has-text('Delete')");
  await page.waitForSelector(".job-phase.ok", { timeout: 60000 });
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => ![...document.querySelectorAll(".rows .row .nm")].some((e) => e.textContent === "docs"));
  eq(await rowNames(), ["clash.txt", "keep.txt"], "the listing after deleting");
  const facts = await page.$$eval(".card dl > div", (ds) => Object.fromEntries(ds.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])));
  eq([facts.Files, facts.Folders], ["2", undefined], "the counts after deleting");
  eq(await statusText(), "2 items in this folder", "the status after deleting");
  return 0;
}

// What a new user ran into, against the real program: the program's folder holds
// many.zip (2,500 files in one folder, a folder "docs"), note.txt (no archive),
// cut.tar.gz and cut.zip (cut short), long.tar (a long name is its base name, given as
// arg2); the opener on the program's PATH exits 3, as on a desktop without handlers;
// the command line named a path that isn't there.
async function newcomer() {
  const dir = arg1;
  const waitToast = async (re) => {
    try {
      await page.waitForFunction((src) => [...document.querySelectorAll(".toast")].some((e) => new RegExp(src).test(e.textContent)), re.source);
    } catch {
      await page.screenshot({ path: dir + "/newcomer-failed.png" }).catch(() => {});
      throw new CheckFailed(`no toast like ${re}; toasts: ${JSON.stringify(await page.$$eval(".toast", (els) => els.map((e) => e.textContent)))}`);
    }
  };
  const openPath = (p) => page.evaluate(async (path) => (await import("/views/archive.js")).openArchive(path), p);
  const focused = () => page.evaluate(() => ({ row: document.activeElement.classList.contains("row"), i: document.activeElement.dataset.i }));

  stage("A command-line path that isn't there is said, and the home view shows.");
  await page.goto(url);
  await waitToast(new RegExp("^missing\\.tar is no longer at " + dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$"));
  await page.waitForSelector(".home");

  stage("An archive that isn't there is said in plain words, in the page's language.");
  const inDir = dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  for (const [lang, words] of [["en", "isn't in"], ["de", "ist nicht in"], ["fr", "n’est pas dans"]]) {
    await page.evaluate(async (l) => (await import("/lib/settings.js")).saveSettings({ language: l }), lang);
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((e) => e.remove()));
    await openPath(dir + "/gone.zip");
    await waitToast(new RegExp(`^gone\\.zip ${words} ${inDir}$`));
  }
  await page.evaluate(async () => (await import("/lib/settings.js")).saveSettings({ language: "en" }));

  stage("Errors name the file once; a file cut short is called damaged or incomplete.");
  await openPath(dir + "/note.txt");
  await waitToast(/^Couldn't open note\.txt: unrecognised archive format$/);
  await openPath(dir + "/cut.tar.gz");
  await waitToast(/^Couldn't open cut\.tar\.gz: the archive is damaged or incomplete \(.*unexpected end of data\)$/);
  await openPath(dir + "/cut.zip");
  await waitToast(/^Couldn't open cut\.zip: zip: the archive is damaged or incomplete/);
  await page.screenshot({ path: dir + "/newcomer-errors.png" });

  stage("A slow open shows that it works, and a later open wins over it.");
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/open", async (route) => {
    const body = route.request().postDataJSON();
    if (body.path.endsWith("/" + arg2)) await held;
    await route.continue();
  });
  const slow = openPath(dir + "/" + arg2);
  await page.waitForSelector(".opening");
  check(await page.$eval("#view", (v) => v.classList.contains("busy") && v.getAttribute("aria-busy") === "true"), "view marked busy");
  eq(await page.textContent(".opening [role=status]"), "Loading… " + arg2, "busy note");
  await page.screenshot({ path: dir + "/newcomer-opening.png" });
  await openPath(dir + "/many.zip");
  eq(await page.textContent(".card h1"), "many.zip", "the later open");
  release();
  await slow;
  await page.waitForTimeout(300);
  eq(await page.textContent(".card h1"), "many.zip", "the superseded answer is dropped");
  check(!(await page.$eval("#view", (v) => v.classList.contains("busy"))), "busy mark gone");
  eq(await page.$$eval(".opening", (e) => e.length), 0, "busy note gone");
  await page.unroute("**/api/open");

  stage("An open is cancelled from its busy note: the program is told, the page stays as it was.");
  let releaseHeld;
  const heldOpen = new Promise((r) => (releaseHeld = r));
  let openId = "";
  await page.route("**/api/open", async (route) => {
    openId = route.request().postDataJSON().openId;
    await heldOpen;
    await route.continue();
  });
  const cancelled = openPath(dir + "/" + arg2);
  await page.waitForSelector(".opening button");
  const told = page.waitForRequest("**/api/open/cancel");
  await page.click(".opening button:has-text('Cancel')");
  const cancelBody = (await told).postDataJSON();
  check(openId !== "" && cancelBody.id === openId, "the cancel names the open: " + JSON.stringify([openId, cancelBody]));
  eq(await page.$$eval(".opening", (e) => e.length), 0, "busy note gone at once");
  check(!(await page.$eval("#view", (v) => v.classList.contains("busy"))), "busy mark gone at once");
  releaseHeld();
  await cancelled;
  await page.waitForTimeout(300);
  eq(await page.textContent(".card h1"), "many.zip", "the cancelled open's answer is dropped");
  const failedToasts = await page.$$eval(".toast", (els, name) => els.filter((e) => e.textContent.includes("Couldn't open " + name)).length, arg2);
  eq(failedToasts, 0, "no error for a cancelled open");
  await page.unroute("**/api/open");

  stage("Select all takes the whole folder, not the rows drawn so far.");
  await rowByName("files").dblclick();
  await page.waitForFunction(() => document.querySelectorAll(".rows .row").length > 0);
  eq(await page.textContent(".more button"), "Show 500 more of 2,500", "paged");
  await page.locator('.rows .row[data-i="0"]').click();
  await page.keyboard.press("Control+A");
  check((await statusText()).startsWith("2,500 items selected, 2,500 files"), "ctrl+a: " + (await statusText()));
  check(await page.isChecked(".head input[type=checkbox]"), "header box ticked");
  await page.uncheck(".head input[type=checkbox]");
  eq(await statusText(), "2,500 items in this folder", "header box clears all");
  await page.check(".head input[type=checkbox]");
  check((await statusText()).startsWith("2,500 items selected"), "header box selects all: " + (await statusText()));

  stage("Page keys move by rows the list draws, and focus stays on a row.");
  await page.locator('.rows .row[data-i="0"]').click();
  await page.keyboard.press("PageDown");
  let f = await focused();
  check(f.row && Number(f.i) > 5, "PageDown: " + JSON.stringify(f));
  await page.keyboard.press("End");
  eq(await focused(), { row: true, i: "1999" }, "End");
  await page.keyboard.press("PageUp");
  f = await focused();
  check(f.row && Number(f.i) < 1995, "PageUp: " + JSON.stringify(f));
  await page.keyboard.press("Home");
  eq(await focused(), { row: true, i: "0" }, "Home");
  await page.keyboard.press("ArrowDown");
  eq(await focused(), { row: true, i: "1" }, "arrows after Home");
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.map((r) => r.dataset.i)), ["1"], "selection follows");
  // A scroll by the wheel must not drop the focused row out of the document.
  await page.$eval(".tablewrap", (w) => (w.scrollTop = 40000));
  await page.waitForTimeout(100);
  await page.keyboard.press("ArrowDown");
  eq(await focused(), { row: true, i: "2" }, "arrows after a scroll");
  await page.click(".more button");
  eq(await focused(), { row: true, i: "2000" }, "focus after Show more");

  stage("Opening a member whose program can't be found says so.");
  await page.keyboard.press("Home");
  await page.keyboard.press("Enter");
  await waitToast(/^Couldn't open f0000\.txt: no program is set up to open it$/);
  await page.keyboard.press("Backspace");

  stage("Folder sizes: the count shown, the bytes it sorts by as a tooltip; names carry their path.");
  const files = rowByName("files");
  eq(await files.locator(".cell").nth(2).textContent(), "2,500 items", "count shown whole");
  check(/^\d/.test((await files.locator(".cell").nth(2).getAttribute("title")) || ""), "bytes as tooltip");
  check(await files.locator(".cell").nth(2).evaluate((c) => c.scrollWidth <= c.clientWidth), "count not cut");
  eq(await rowByName("f0001.txt").count(), 0, "inside only");
  await page.fill("input[type=search]", "f0001");
  eq(await page.getAttribute(".rows .row .cell.name", "title"), "files/f0001.txt", "found row's tooltip");

  stage("At 800 px the found name stays and the folder gives way.");
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForTimeout(100);
  check(await page.$eval(".rows .row .nm", (n) => n.scrollWidth <= n.clientWidth), "found name whole at 800 px");
  await page.fill("input[type=search]", "");
  await page.setViewportSize({ width: 1200, height: 760 });

  stage("A long name: title and crumbs shrink, the buttons and the find box stay in sight.");
  await openPath(dir + "/" + arg2);
  for (const [w, hgt] of [[1280, 800], [800, 600]]) {
    await page.setViewportSize({ width: w, height: hgt });
    await page.waitForTimeout(150);
    const inView = (sel) =>
      page.$eval(sel, (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight;
      });
    for (const sel of ["input[type=search]", ".holder-buttons .btn.quiet", ".holder-buttons .btn.primary", ".statusbar .btn"])
      check(await inView(sel), `${sel} in view at ${w}px`);
    check(await page.$eval("#view", (v) => v.scrollWidth <= v.clientWidth), `no sideways scroll at ${w}px`);
    eq(await page.getAttribute(".crumbs button", "title"), arg2, "crumb tooltip");
    eq(await page.getAttribute(".card h1", "title"), dir + "/" + arg2, "title tooltip");
    await page.screenshot({ path: `${dir}/newcomer-long-${w}.png` });
  }
  await page.setViewportSize({ width: 1200, height: 760 });

  stage("The built-in file browser: keys stay in it, a typed file path opens the file.");
  await page.click("#btnOpen");
  const field = await browserField();
  await field.fill(dir);
  const listed = page.waitForResponse((r) => r.url().includes("/api/fs/list?dir=" + encodeURIComponent(dir)));
  await field.press("Enter");
  await listed;
  await page.waitForSelector(".browser-item:has-text('many.zip')");
  // The dialog lists its start folder too (the same folder here): let both listings land.
  await page.waitForTimeout(800);
  await page.focus(".browser-item >> nth=0");
  await page.keyboard.press("ArrowDown");
  check(await page.evaluate(() => document.activeElement.classList.contains("browser-item") && document.activeElement !== document.querySelector(".browser-item")), "arrow moves in the list");
  await page.focus(".browser-item >> nth=0"); // "Up one level"
  await page.keyboard.press("Enter");
  try {
    await page.waitForFunction((d) => document.querySelector(".browser-top input").value !== d, dir, { timeout: 5000 });
  } catch {
    throw new CheckFailed("Up one level: " + JSON.stringify(await page.evaluate(() => [[...document.querySelectorAll(".browser-item")].map((e) => e.textContent).slice(0, 4), document.querySelector(".browser-top input")?.value, document.activeElement.outerHTML.slice(0, 120), document.getElementById("modal").open])));
  }
  check(await page.evaluate(() => !!document.activeElement.closest(".modal")), "focus stays in the dialog after Up");
  await field.fill(dir + "/many.zip");
  await field.press("Enter");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "many.zip");
  check(!(await page.$eval("#modal", (m) => m.open)), "dialog closed");

  stage("Typing before the first listing arrives is kept.");
  await page.route("**/api/fs/list*", async (route) => {
    await new Promise((r) => setTimeout(r, 600));
    await route.continue();
  });
  await page.click("#btnOpen");
  await field.waitFor();
  await field.type(dir + "/no");
  await page.waitForTimeout(900);
  eq(await field.inputValue(), dir + "/no", "typed text kept");
  await page.keyboard.press("Escape");
  await page.unroute("**/api/fs/list*");

  stage("The bar's focus ring is light on slate; the skip link covers no bar button.");
  await page.focus("#goHome");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Shift+Tab");
  const ring = await page.$eval("#goHome", (b) => getComputedStyle(b).outlineColor);
  eq(ring, "rgb(233, 238, 241)", "focus ring colour on the bar");
  await page.focus("#skipLink");
  await page.waitForTimeout(300);
  const overlap = await page.evaluate(() => {
    const a = document.getElementById("skipLink").getBoundingClientRect();
    return [...document.querySelectorAll(".bar button")].some((b) => {
      const r = b.getBoundingClientRect();
      return a.left < r.right && r.left < a.right && a.top < r.bottom && r.top < a.bottom;
    });
  });
  check(!overlap, "skip link over a bar button");

  stage("When the program has gone, the page says so instead of a raw network error.");
  const quit = await page.evaluate(async () => {
    const res = await fetch("/api/quit", { method: "POST", headers: { "X-Morwend-Token": sessionStorage.getItem("morwend-token") } });
    return res.status;
  });
  eq(quit, 200, "quit");
  // The program ends after its shutdown; wait until nothing answers any more.
  await page.waitForFunction(
    async () => {
      try {
        await fetch("/api/info", { headers: { "X-Morwend-Token": sessionStorage.getItem("morwend-token") } });
        return false;
      } catch {
        return true;
      }
    },
    null,
    { timeout: 15000, polling: 200 },
  );
  // Connections the browser keeps open are served through the program's 2-second
  // shutdown; past it the process is gone.
  await page.waitForTimeout(3000);
  const said = await page.evaluate(async () => {
    const { api } = await import("/lib/state.js");
    try {
      await api("openitem", { archive: "x", name: "y" });
      return "answered";
    } catch (e) {
      return e.message;
    }
  });
  eq(said, "Morwend isn't running any more. Close this window and open Morwend again.", "a request after the end");
  return 0;
}

// The archive, create and settings views in each language, chosen through the settings
// as a user would. Each view is kept as a screenshot, and fails when a text sticks out
// of its box or when a text the table translates still shows in English (a string the
// view builds without passing it through the table).
// An archive of one file, and what each language calls it.
const ONE_ZIP = { path: "/fake/one.zip", name: "one.zip", size: 4096, chain: "ZIP", single: false, writable: true, entries: [{ n: "only.txt", t: 0, s: 1000, p: 500, m: 1700000000 }], files: 1, dirs: 0, total: 1000, packed: 500, encrypted: false, truncated: false, suggestDest: "/fake/one", parentDir: "/fake", dropped: false, editable: true, editNote: "", format: "zip", charset: "", recovery: 0, remote: false, versions: null, version: 0, toPeople: null, hasSecurity: false, hasStreams: false, nested: false, volumes: 0 };
// Archives only this run opens: one file, a listing packed to far more than its size
// with a recovery record, and one that holds only links.
const GROWN_ZIP = Object.assign({}, ONE_ZIP, { path: "/fake/grown.zip", name: "grown.zip", total: 1000, packed: 253230, recovery: 0.125, chain: "ZIP" });
const LINKS_ZIP = Object.assign({}, ONE_ZIP, {
  path: "/fake/links.zip",
  name: "links.zip",
  entries: [{ n: "a", t: 2, s: 0, p: 0, l: "x" }, { n: "b", t: 2, s: 0, p: 0, l: "y" }],
  files: 0,
  total: 0,
  packed: 0,
});
const MIXED_ZIP = Object.assign({}, LINKS_ZIP, {
  path: "/fake/mixed.zip",
  name: "mixed.zip",
  entries: [...LINKS_ZIP.entries, { n: "c.txt", t: 0, s: 10, p: 10, m: 1700000000 }],
  files: 1,
  total: 10,
});
const LANG_ARCHIVES = { "/fake/one.zip": ONE_ZIP, "/fake/grown.zip": GROWN_ZIP, "/fake/links.zip": LINKS_ZIP, "/fake/mixed.zip": MIXED_ZIP };
// What each language shows for the numbers above: "Packed to" and "Recovery record" (the
// language's spaces as plain ones), the extract dialog's heading for links.zip, the
// extract result of the canned job, the delete question for small.zip's folder src, and
// the question when mixed.zip's file and links are all there.
const NUMBERS = {
  de: {
    facts: ["25.323 %", "12,5 %"],
    links: "Alle 2 Verknüpfungen entpacken",
    result: "3 Dateien entpackt (0 B), 1.203 vorhandene behalten, 2 Verknüpfungen abgelehnt",
    deleting: "Das sind insgesamt 2 Dateien. Das kann nicht rückgängig gemacht werden.",
    clash: "1 Datei und 2 Verknüpfungen existieren bereits",
  },
  es: {
    facts: ["25.323 %", "12,5 %"],
    links: "Extraer los 2 enlaces",
    result: "Extraídos 3 archivos (0 B), 1203 existentes conservados, 2 enlaces rechazados",
    deleting: "Son 2 archivos en total. Esto no se puede deshacer.",
    clash: "1 archivo y 2 enlaces ya existen",
  },
  fr: {
    facts: ["25 323 %", "12,5 %"],
    links: "Extraire les 2 liens",
    result: "3 fichiers extraits (0 o), 1\u202f203 existants conservés, 2 liens refusés",
    deleting: "Cela fait 2 fichiers au total. Cette action est irréversible.",
    clash: "1 fichier et 2 liens existent déjà",
  },
  ja: {
    facts: ["25,323%", "12.5%"],
    links: "2 個のリンクをすべて展開",
    result: "3 個のファイルを展開しました(0 B)、既存の 1,203 個を残しました、2 個のリンクを拒否しました",
    deleting: "合計 2 個のファイルです。この操作は元に戻せません。",
    clash: "1 個のファイルと 2 個のリンクがすでにあります",
  },
  "zh-CN": {
    facts: ["25,323%", "12.5%"],
    links: "解压全部 2 个链接",
    result: "已解压 3 个文件（0 B），保留了 1,203 个现有项，拒绝了 2 个链接",
    deleting: "共计 2 个文件。此操作无法撤消。",
    clash: "1 个文件和 2 个链接已存在",
  },
};
const ONE = {
  de: { status: "1 Element ausgewählt, 1 Datei", extract: "1 Datei entpacken" },
  es: { status: "1 elemento seleccionado, 1 archivo", extract: "Extraer 1 archivo" },
  fr: { status: "1 élément sélectionné, 1 fichier", extract: "Extraire 1 fichier" },
  ja: { status: "1 項目を選択、1 個のファイル", extract: "1 個のファイルを展開" },
  "zh-CN": { status: "已选择 1 项，1 个文件", extract: "解压 1 个文件" },
};

// The job phases the program reports, as each language shows them: the edit's
// compacting, and extracting several archives, which names the archive under way.
const PHASES = {
  de: { Compacting: "Verdichten", "Extracting photos.zip": "photos.zip wird entpackt", Removing: "Alte Versionen werden entfernt" },
  es: { Compacting: "Compactando", "Extracting photos.zip": "Extrayendo photos.zip", Removing: "Quitando versiones antiguas" },
  fr: { Compacting: "Compactage", "Extracting photos.zip": "Extraction de photos.zip", Removing: "Suppression des anciennes versions" },
  ja: { Compacting: "コンパクト化中", "Extracting photos.zip": "photos.zip を展開しています", Removing: "古いバージョンを削除中" },
  "zh-CN": { Compacting: "正在整理", "Extracting photos.zip": "正在解压 photos.zip", Removing: "正在删除旧版本" },
};
// Engines that are names, the same in every language; an engine made of these joined
// by " + " is one too. Every other engine and every description reads in the language.
const SAME_EVERYWHERE = new Set([
  "7z", "AppleSingle/AppleDouble", "ar", "ARC", "ARJ", "Base64", "BinHex 4.0", "Brotli", "bzip2", "cpio", "gzip", "ISO 9660", "LHA/LZH", "LZ4", "lzip",
  "lzop (LZO)", "MacBinary", "Morwend", "RAR", "S2", "SquashFS", "TAR", "uuencode", "WARC", "XAR", "xxencode", "xz", "yEnc", "zlib", "Zoo", "ZIP", "ZPAQ", "Zstandard",
]);
// The benchmark's methods as the program names them, and as each language shows them.
const BENCH_LABELS = ["Morwend 1 (Fast)", "Morwend 3 (Fast, strongest)", "Morwend 5 (Normal)", "Morwend 9 (Ultra)", "ZIP (Deflate)", "tar.zst (Zstandard)"];
const BENCH_SHOWN = {
  de: ["Morwend 1 (Schnell)", "Morwend 3 (Schnell, stärkste Stufe)", "Morwend 5 (Normal)", "Morwend 9 (Ultra)", "ZIP (Deflate)", "tar.zst (Zstandard)"],
  es: ["Morwend 1 (Rápida)", "Morwend 3 (Rápida, la más fuerte)", "Morwend 5 (Normal)", "Morwend 9 (Ultra)", "ZIP (Deflate)", "tar.zst (Zstandard)"],
  fr: ["Morwend 1 (Rapide)", "Morwend 3 (Rapide, la plus forte)", "Morwend 5 (Normale)", "Morwend 9 (Ultra)", "ZIP (Deflate)", "tar.zst (Zstandard)"],
  ja: ["Morwend 1（高速）", "Morwend 3（高速、最も高圧縮）", "Morwend 5（標準）", "Morwend 9（ウルトラ）", "ZIP（Deflate）", "tar.zst（Zstandard）"],
  "zh-CN": ["Morwend 1（快速）", "Morwend 3（快速，压缩率最高）", "Morwend 5（标准）", "Morwend 9（极限）", "ZIP（Deflate）", "tar.zst（Zstandard）"],
};
// Counted phrases joined to what follows as Japanese and Chinese join them: no space
// before their own characters or full-width brackets; a result line's clauses and
// sentences with the language's own comma and full stop.
const COUNTED = {
  ja: { links: "3 個のリンクを展開…", noErrors: "1,200 個のファイルにエラーはありません(10.3 KB)", created: "c.zip を作成しました、190 KB (321 KB の 59%)、2 個のボリューム。元のファイル 3 個を削除" },
  "zh-CN": { links: "解压 3 个链接…", noErrors: "1,200 个文件中没有错误（10.3 KB）", created: "已创建 c.zip，190 KB（321 KB 的 59%），共 2 个分卷。已删除 3 个原文件" },
};
// Writable formats as the program describes them, one of each category, for the
// create view in each language.
const WRITABLE_AS_SERVED = [
  { ext: ".morwend", desc: "Morwend archive (Morwend's own LZ and context-mixing compression)", engine: "Morwend", category: "Archive", single: false, password: true, people: true, recompress: true, versions: true, recovery: true, sfx: true },
  { ext: ".zip", desc: "ZIP archive", engine: "ZIP", category: "Archive", single: false, password: true, methods: ["deflate", "store", "zstd", "bzip2", "xz"] },
  { ext: ".jar", desc: "Java archive", engine: "ZIP", category: "Archive", single: false, methods: ["deflate", "store", "zstd", "bzip2", "xz"] },
  { ext: ".tar.zst", desc: "Tarball compressed with Zstandard", engine: "TAR + Zstandard", category: "Compressed tarball", single: false },
  { ext: ".tgz", desc: "gzip-compressed tarball", engine: "TAR + gzip", category: "Compressed tarball", single: false },
  { ext: ".gz", desc: "gzip compressed file", engine: "gzip", category: "Compressed stream", single: true },
  { ext: ".iso", desc: "ISO 9660 CD/DVD image (Joliet, Rock Ridge)", engine: "ISO 9660", category: "Disk image", single: false },
  { ext: ".uu", desc: "uuencoded file(s)", engine: "uuencode", category: "Encoding", single: false },
  { ext: ".lzh", desc: "LHA/LHarc archive", engine: "LHA", category: "Legacy archive", single: false, methods: ["lh5", "lh6", "lh7", "lh0"] },
  { ext: ".deb", desc: "Debian/Ubuntu package", engine: "Debian package", category: "Package", single: false, packageTree: true },
];

// Every phase the program's jobs report.
const SERVER_PHASES = [
  "Backing up", "Checking", "Checking the recovery record", "Compacting", "Compressing", "Computing checksums", "Deleting the originals", "Extracting",
  "Extracting photos.zip", "Measuring", "Packing", "Reading files", "Removing old versions", "Repairing", "Salvaging", "Searching", "Testing", "Unpacking", "Verifying",
];

async function languages() {
  const shots = arg1;
  // One archive more than the canned server has; the others go through to it.
  await page.route((u) => new URL(u).pathname === "/api/open", (route) => {
    const own = LANG_ARCHIVES[route.request().postDataJSON().path];
    return own ? route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(own) }) : route.continue();
  });
  await answer("settings", (b) => b);
  // Every recognised type as the program serves it; the create view chooses from a few.
  let served = [];
  await page.route((u) => new URL(u).pathname === "/api/formats", async (route) => {
    served = (await (await route.fetch()).json()).all;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ writable: WRITABLE_AS_SERVED, all: served }) });
  });
  await answer("reveal", () => ({ ok: true }));
  await answer("extract", () => ({ job: "x1" }));
  await answer("conflicts", (b) => ({ count: b.names.length, sample: b.names }));
  // An extraction that kept what was there: nothing written, so nothing left to write.
  await answer("job", () => ({ state: "done", phase: "Extracting", bytesDone: 0, bytesTotal: 0, filesDone: 0, elapsed: 1, result: { files: 3, bytes: 0, skipped: 1203, refused: 2, dest: "/fake/one" } }));
  await answer("passwords", () => [{ password: "correct horse battery", note: "work" }]);
  await answer("integration", () => ({ status: 404, json: { error: "not here" } }));
  await answer("keys", () => [
    { name: "me", public: "morwend1qqqq", kind: "Morwend", fingerprint: "ab:cd", quantumSafe: true, mine: true },
    { name: "Bob", public: "ssh-ed25519 AAAA bob", kind: "Ed25519", fingerprint: "ef:01", quantumSafe: false, mine: false },
  ]);
  await page.goto(url);
  await page.waitForSelector(".card h1");

  // Texts wider than their box, and visible texts the table would have translated.
  const problems = (root) =>
    page.evaluate((root) => {
      const lang = document.documentElement.lang;
      const table = globalThis.MORWEND_I18N[lang];
      const out = [];
      const scope = document.querySelector(root);
      const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
      for (const e of scope.querySelectorAll("button, label, h1, h2, h3, th, .hint, select, legend, p, span, a")) {
        if (!shown(e) || e.closest(".rows, .crumbs, .statusbar .path")) continue;
        const cs = getComputedStyle(e);
        if (cs.overflowX !== "visible" && cs.textOverflow !== "ellipsis") continue;
        if (e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0) out.push(`overflows (${e.scrollWidth} > ${e.clientWidth}): ${e.textContent.trim().slice(0, 60)}`);
      }
      // A placeholder doesn't scroll: measure it in the field's font against the room inside.
      const ctx = document.createElement("canvas").getContext("2d");
      for (const e of scope.querySelectorAll("input[placeholder]")) {
        if (!shown(e)) continue;
        const cs = getComputedStyle(e);
        ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        const need = ctx.measureText(e.placeholder).width;
        if (need > room + 1) out.push(`placeholder cut (${Math.ceil(need)} > ${Math.floor(room)}): ${e.placeholder}`);
      }
      for (const e of [...scope.querySelectorAll("button, a"), document.getElementById("btnSettings")]) {
        const r = e.getBoundingClientRect();
        if (shown(e) && (r.right > innerWidth + 1 || r.left < -1)) out.push(`outside the window: ${e.textContent.trim().slice(0, 60)}`);
      }
      const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent.trim();
        const v = Object.prototype.hasOwnProperty.call(table, text) ? table[text] : undefined;
        // The archive's facts and rows hold its data (a method called Store, say).
        if (!n.parentElement || n.parentElement.closest("dd, .rows") || !shown(n.parentElement)) continue;
        if (typeof v === "string" && v !== text) out.push(`still English: ${text} (in ${n.parentElement.className || n.parentElement.tagName})`);
      }
      for (const e of scope.querySelectorAll("[aria-label], [placeholder], [title], optgroup")) {
        for (const a of ["aria-label", "placeholder", "title", "label"]) {
          const text = e.getAttribute(a);
          if (text && typeof table[text] === "string" && table[text] !== text) out.push(`still English (${a}): ${text}`);
        }
      }
      return out;
    }, root);

  // The long views scroll inside the page; the second screenshot shows their end.
  const scrollToEnd = () =>
    page.evaluate(() => {
      for (const e of document.querySelectorAll("main, main *")) if (e.scrollHeight > e.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(e).overflowY)) e.scrollTop = e.scrollHeight;
    });

  // At 1,280 px the archive's buttons stand in one row, each on one line, and so they do
  // inside an archive opened from another, with the "Back to" button before them.
  const toolbarInOneRow = async (lang) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const nested of [false, true]) {
      await page.evaluate(async (nested) => {
        const { state } = await import("/lib/state.js");
        const outer = { path: "/fake/docs/nested.zip", name: "nested.zip", cwd: "", password: "", charset: "" };
        state.parents = nested ? [outer] : [];
        await (await import("/views/archive.js")).openArchive("/fake/docs/small.zip", { keepParents: true });
      }, nested);
      await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");
      const buttons = await page.$$eval(".holder-buttons .btn", (bs) => bs.map((b) => [b.textContent, Math.round(b.getBoundingClientRect().top), b.getBoundingClientRect().height]));
      const where = `${lang}${nested ? " inside nested.zip" : ""}`;
      eq(buttons.length, nested ? 7 : 6, `${where}: the buttons`);
      if (nested) check(buttons[0][0].includes("nested.zip"), `${where}: the back button reads ${buttons[0][0]}`);
      for (const [text, top, height] of buttons) check(top === buttons[0][1] && height <= 33, `${where}: the button ${text} at ${top} (${height} px high) beside ${JSON.stringify(buttons)}`);
      if (nested) await page.screenshot({ path: `${shots}/gui_lang_${lang}_nested_1280.png` });
    }
    await page.evaluate(async () => ((await import("/lib/state.js")).state.parents = []));
    await page.setViewportSize({ width: 1200, height: 760 });
  };
  await toolbarInOneRow("en");

  for (const lang of ["de", "es", "fr", "ja", "zh-CN"]) {
    stage(`${lang}: chosen in the settings, the archive view reads in it.`);
    await page.evaluate(async (l) => (await import("/lib/settings.js")).saveSettings({ language: l }), lang);
    eq(sent.settings.at(-1).language, lang, "language saved");
    eq(await page.getAttribute("html", "lang"), lang, "page language");
    const settingsLabel = await page.evaluate((l) => globalThis.MORWEND_I18N[l]["Settings"], lang);
    eq(await page.textContent("#btnSettings"), settingsLabel, "skeleton translated");
    const phases = await page.evaluate(async (all) => {
      const { phaseText } = await import("/lib/jobs.js");
      return Object.fromEntries(all.map((p) => [p, phaseText(p)]));
    }, SERVER_PHASES);
    for (const [p, want] of Object.entries(PHASES[lang])) eq(phases[p === "Removing" ? "Removing old versions" : p], want, `${lang} phase ${p}`);
    for (const p of SERVER_PHASES) check(phases[p] !== p && !phases[p].includes(p), `${lang}: the phase ${p} reads ${phases[p]}`);
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/docs/small.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_archive.png` });
    eq(await problems("main"), [], `${lang} archive view`);
    await toolbarInOneRow(lang);

    stage(`${lang}: an archive of one file: its count has its own wording, in the status and the extract dialog.`);
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/one.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "one.zip");
    await page.locator(".rows .row").first().click();
    check((await statusText()).startsWith(ONE[lang].status), `${lang} status: ${await statusText()}`);
    await page.click(".holder-buttons .btn.primary");
    await page.waitForSelector(".modal[open] form");
    eq(await modalTitle(), ONE[lang].extract, `${lang} extract heading`);
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_extract.png` });
    eq(await problems(".modal"), [], `${lang} extract dialog`);
    await page.keyboard.press("Escape");

    stage(`${lang}: numbers and joiners: percentages in the language's style, the extract dialog's count of links, its result's commas, the delete question's sentences.`);
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/grown.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "grown.zip");
    const facts = await page.$$eval(".card dl > div", (ds) => Object.fromEntries(ds.map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent.replace(/[\u00a0\u202f]/g, " ")])));
    const term = (k) => page.evaluate((k) => globalThis.MORWEND_I18N[document.documentElement.lang][k], k);
    eq([facts[await term("Packed to")], facts[await term("Recovery record")]], NUMBERS[lang].facts, `${lang} packed and recovery`);
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_numbers.png` });
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/links.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "links.zip");
    await page.evaluate(async () => {
      (await import("/views/dialogs.js")).extractDialog([]);
    });
    await page.waitForSelector(".modal[open] form");
    eq(await modalTitle(), NUMBERS[lang].links, `${lang} heading of an archive of links`);
    await page.keyboard.press("Escape");
    // Everything is there already: the question counts the file and the links apart.
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/mixed.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "mixed.zip");
    await page.evaluate(async () => {
      (await import("/views/dialogs.js")).extractDialog([]);
    });
    await page.waitForSelector(".modal[open] form");
    await page.locator(".modal input[type=checkbox]").first().uncheck();
    await page.locator(".modal .btn.primary").click();
    await page.waitForFunction((t) => document.querySelector(".modal[open] h2")?.textContent === t, NUMBERS[lang].clash).catch(() => {});
    eq(await modalTitle(), NUMBERS[lang].clash, `${lang} files and links already there`);
    await page.keyboard.press("Escape");
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/one.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "one.zip");
    await page.evaluate(async () => {
      (await import("/views/dialogs.js")).extractDialog([]);
    });
    await page.waitForSelector(".modal[open] form");
    // Smart placement off, keep what exists: the job starts without the conflicts question.
    await page.locator(".modal input[type=checkbox]").first().uncheck();
    await page.locator(".modal input[value=skip]").check();
    await page.locator(".modal .btn.primary").click();
    await page.waitForSelector(".modal[open] .job-phase.ok");
    eq(await page.textContent(".modal[open] .job-phase"), NUMBERS[lang].result, `${lang} extract result`);
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_extracted.png` });
    await page.keyboard.press("Enter");
    await page.waitForSelector(".modal[open]", { state: "detached" }).catch(() => {});
    await page.evaluate(async () => (await import("/views/archive.js")).openArchive("/fake/docs/small.zip"));
    await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "small.zip");
    await page.evaluate(async () => {
      (await import("/views/menus.js")).deleteItems(["src"]);
    });
    await page.waitForSelector(".modal[open] h2");
    const question = await page.$eval(".modal[open]", (m) => m.querySelector("p")?.textContent || "");
    eq(question, NUMBERS[lang].deleting, `${lang} delete question`);
    await page.keyboard.press("Escape");

    if (COUNTED[lang]) {
      stage(`${lang}: counted phrases run on into the words after them; a file name keeps its space.`);
      const joined = await page.evaluate(async () => {
        const { t, tn, size, filesAndLinks } = await import("/lib/text.js");
        const { createdText } = await import("/views/create.js");
        const tab = globalThis.MORWEND_I18N[document.documentElement.lang];
        const counted = tn(3, "{n} file", "{n} files");
        const loose = [];
        const wide = "[\u2e80-\u9fff\uf900-\ufaff\uff00-\uffef]";
        const punct = "[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65]";
        const spaceWrong = new RegExp(`${wide} ${wide}|${punct} | ${punct}`, "u");
        for (const k of Object.keys(tab)) {
          const names = [...k.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
          if (!names.length) continue;
          const text = t(k, Object.fromEntries(names.map((n) => [n, counted])));
          if (spaceWrong.test(text)) loose.push(`${k} => ${text}`);
        }
        return {
          loose,
          shown: {
            links: t("Extract {files}…", { files: filesAndLinks(0, 3) }),
            noErrors: t("No errors in {files} ({size})", { files: tn(1200, "{n} file", "{n} files"), size: size(10547) }),
            created: createdText({ output: "/x/c.zip", size: 190 * 1024, input: 321 * 1024, volumes: ["c.zip.001", "c.zip.002"], deleted: 3 }, ""),
          },
          named: t("Extract {files}…", { files: "photo.jpg" }),
        };
      });
      eq(joined.loose, [], `${lang}: spaces after counted phrases`);
      eq(joined.shown, COUNTED[lang], `${lang}: counted phrases`);
      eq(joined.named, lang === "ja" ? "photo.jpg を展開…" : "解压 photo.jpg…", `${lang}: a name keeps its space`);
    }

    stage(`${lang}: the formats view: descriptions and categories translated, and found by their translation.`);
    await page.click("#btnFormats");
    await page.waitForSelector(".formats-table tbody tr");
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_formats.png` });
    eq(await problems("main"), [], `${lang} formats view`);
    const formatRows = () => page.$$eval(".formats-table tbody tr", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent).join(" | ")));
    const want = await page.evaluate(() => {
      const tab = globalThis.MORWEND_I18N[document.documentElement.lang];
      return { android: tab["Android package"], debian: tab["Debian package"], cat: tab["Archive"], stream: tab["{name} compressed file"].replace("{name}", "gzip") };
    });
    const rows = await formatRows();
    check(rows.includes(want.cat), `${lang}: the category row ${want.cat} in ${JSON.stringify(rows)}`);
    check(rows.some((r) => r.endsWith(" | " + want.stream)), `${lang}: the stream's description ${want.stream} in ${JSON.stringify(rows)}`);
    // Every type the program serves, its description and engine in the language.
    const english = Object.fromEntries(served.map((r) => [r.Ext, r]));
    const cells = await page.$$eval(".formats-table tbody tr:not(.category)", (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
    eq(cells.length, served.length, `${lang}: every served type listed`);
    const left = [];
    for (const [ext, , engine, desc] of cells) {
      const r = english[ext];
      if (desc === r.Desc) left.push(`${ext} ${desc}`);
      if (engine === r.Engine && !r.Engine.split(" + ").every((n) => SAME_EVERYWHERE.has(n))) left.push(`${ext} ${engine}`);
    }
    eq(left, [], `${lang}: rows left in English`);
    // The translation finds the type; so does its English description; and a translated
    // engine finds the types it reads.
    for (const q of [want.android, "android package"]) {
      await page.fill(".formats input[type=search]", q);
      eq((await formatRows()).filter((r) => r.includes("|")).map((r) => r.split(" | ")[0]), [".apk"], `${lang}: search for ${q}`);
    }
    await page.fill(".formats input[type=search]", want.debian);
    const debs = (await formatRows()).filter((r) => r.includes("|")).map((r) => r.split(" | ")[0]);
    check([".deb", ".ipk", ".udeb"].every((e) => debs.includes(e)), `${lang}: search for ${want.debian}: ${debs}`);

    stage(`${lang}: the create view.`);
    await page.evaluate(async () => (await import("/lib/nav.js")).goCreate(["/fake/docs/a.txt", "/fake/docs/b.txt"]));
    await page.waitForSelector(".create");
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_create.png` });
    await scrollToEnd();
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_create_end.png` });
    eq(await problems("main"), [], `${lang} create view`);
    const choice = await page.evaluate(() => {
      const table = globalThis.MORWEND_I18N[document.documentElement.lang];
      const sel = document.querySelector(".format-select");
      return {
        groups: [...sel.querySelectorAll("optgroup")].map((g) => g.label),
        tarball: sel.querySelector("option[value='.tar.zst']").title,
        gz: sel.querySelector("option[value='.gz']").title,
        tgz: sel.querySelector("option[value='.tgz']").title,
        want: table["Tarball compressed with {name}"],
        stream: table["{name} compressed file"],
      };
    });
    eq(choice.groups.length, 8, `${lang}: the groups`);
    // The closed list cuts a description's closing remark in brackets, full-width ones too.
    const options = await page.$$eval(".format-select option", (os) => os.map((o) => o.textContent));
    eq(options.filter((o) => /[)）]\s*$/.test(o)), [], `${lang}: remarks left in the list`);
    check(options.some((o) => o.startsWith(".iso  ") && o.length > 6), `${lang}: the image's description: ${options}`);
    eq([choice.tarball, choice.tgz, choice.gz], [choice.want.replace("{name}", "Zstandard"), choice.want.replace("{name}", "gzip"), choice.stream.replace("{name}", "gzip")], `${lang}: codec descriptions`);
    await page.selectOption(".format-select", ".zip");
    const store = await page.evaluate(() => globalThis.MORWEND_I18N[document.documentElement.lang]["Store"]);
    eq(await page.$$eval("select[aria-label] option", (o) => o.filter((x) => x.value === "store" || x.value === "deflate").map((x) => x.textContent)), ["deflate", store], `${lang}: method names`);
    await page.selectOption(".format-select", ".gz");
    await page.waitForSelector(".single-warn:not([hidden])");
    eq(await problems("main"), [], `${lang} create view with a single-file format`);
    await page.selectOption(".format-select", ".morwend");

    stage(`${lang}: the benchmark view.`);
    await page.evaluate(async () => (await import("/lib/render.js")).show("benchmark"));
    await page.waitForSelector(".benchmark");
    await page.evaluate(async (labels) => {
      const { benchRows } = await import("/views/settings.js");
      benchRows(document.querySelector(".bench tbody"), labels.map((Label, i) => ({ Label, ratio: 0.25, pack_mbs: 10 * (i + 1), unpack_mbs: 40.25 })));
    }, BENCH_LABELS);
    eq(await page.$$eval(".bench tbody th", (hs) => hs.map((x) => x.textContent)), BENCH_SHOWN[lang], `${lang}: the benchmark's methods`);
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_benchmark.png` });
    eq(await problems("main"), [], `${lang} benchmark view`);

    stage(`${lang}: the settings view.`);
    await page.click("#btnSettings");
    await page.waitForSelector(".pw-row");
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_settings.png` });
    await scrollToEnd();
    await page.screenshot({ path: `${shots}/gui_lang_${lang}_settings_end.png` });
    eq(await problems("main"), [], `${lang} settings view`);
  }
  return 0;
}

// The statuses of every job the page polls, as the program sent them; and the body of
// each job started, by kind.
const polled = [];
const started = {};
function watchJobs() {
  page.on("response", async (r) => {
    const u = new URL(r.url());
    if (u.pathname !== "/api/job") return;
    try {
      polled.push(await r.json());
    } catch {
      // a status the page dropped with its request
    }
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (r.method() !== "POST" || !["/api/create", "/api/prune"].includes(u.pathname)) return;
    (started[u.pathname.slice(5)] ||= []).push(r.postDataJSON());
  });
}

// The sizes of the files under a folder given by name, as the program counts them.
function bytesOf(paths) {
  return paths.reduce((n, p) => n + statSync(p).size, 0);
}

// A job's progress, checked from the statuses polled since `from`: no byte counted
// without a total, never past it, and the total reached at the end; the dialog's line
// says so too.
async function checkMeasured(from, total, what) {
  const seen = polled.slice(from);
  check(seen.length > 0, what + ": no status polled");
  for (const st of seen) {
    if ((st.bytesDone || 0) > 0) check(st.bytesTotal > 0, `${what}: ${st.bytesDone} bytes done without a total`);
    check((st.bytesDone || 0) <= (st.bytesTotal || 0) || !st.bytesTotal, `${what}: past the total: ${JSON.stringify(st)}`);
  }
  const last = seen.at(-1);
  eq([last.state, last.bytesTotal, last.bytesDone], ["done", total, total], what + ": the last status");
  const sz = await page.evaluate(async (n) => (await import("/lib/text.js")).size(n), total);
  eq(await page.textContent(".modal .job-stats").then((s) => s.split(" · ")[0]), `${sz} of ${sz}`, what + ": the statistics line");
  check(!(await page.locator(".modal .job-bar").getAttribute("class")).includes("sliding"), what + ": the bar still slides");
}

// The create view's choices, options and results against the real program, given the
// folder holding src/ (one.txt, two.txt, sub/, pkg/ with DEBIAN/control, big/).
async function realOptions() {
  const dir = arg1;
  watchJobs();
  await page.goto(url);
  await page.waitForSelector(".create");
  const goCreate = (paths) =>
    page.evaluate(async (paths) => {
      (await import("/lib/state.js")).state.createInputs = [];
      await (await import("/lib/nav.js")).goCreate(paths);
    }, paths);
  const saveAs = (p) => page.getByRole("textbox", { name: "Save as" }).fill(p);
  const createBtn = page.getByRole("button", { name: "Create archive" });
  const recovery = page.getByRole("combobox", { name: "Recovery record" });

  stage("A recovery record chosen for .morwend is neither shown nor sent once .zip is chosen.");
  await page.selectOption(".format-select", ".morwend");
  if (!(await page.$eval(".more-options", (d) => d.open))) await page.click(".more-options summary");
  await recovery.selectOption("5");
  await page.selectOption(".format-select", ".zip");
  check(await recovery.isDisabled(), "the recovery choice is off for .zip");
  eq(await recovery.inputValue(), "0", "a .zip shows no recovery record");
  await saveAs(dir + "/rec.zip");
  await createBtn.click();
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Created rec.zip, "), "zip made: " + (await page.textContent(".modal")));
  eq(started.create.at(-1).recovery, 0, "no recovery record asked of a .zip");
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "rec.zip");
  const convertOffers = async () => {
    await page.getByRole("button", { name: "Convert" }).click();
    const offered = await page.$$eval(".modal .format-select option", (o) => o.map((x) => x.value));
    await page.keyboard.press("Escape");
    return offered;
  };
  const packages = (offered) => offered.filter((e) => [".deb", ".ipk", ".udeb"].includes(e));
  eq(packages(await convertOffers()), [], "no package format offered to convert an archive without a package tree");

  stage("Back to .morwend, the recovery record chosen comes back.");
  await goCreate([dir + "/src/one.txt"]);
  await page.selectOption(".format-select", ".morwend");
  check(!(await recovery.isDisabled()), "the recovery choice is on for .morwend");
  eq(await recovery.inputValue(), "5", "the choice kept");
  await recovery.selectOption("0");

  stage("A lone button in a field keeps its own width.");
  const [person, field] = await page.evaluate(() => {
    const b = [...document.querySelectorAll(".create .btn")].find((x) => x.textContent === "Add a person…");
    return [b.getBoundingClientRect().width, b.parentElement.getBoundingClientRect().width];
  });
  check(person < field / 2, `Add a person… is ${person} px wide in a field of ${field}`);
  await page.locator(".create .field", { has: page.getByRole("button", { name: "Add a person…" }) }).screenshot({ path: process.cwd() + "/gui_create_people.png" });

  stage("Done after a create with a password opens the archive with it, without asking.");
  await goCreate([dir + "/src/one.txt", dir + "/src/sub"]);
  await page.selectOption(".format-select", ".7z");
  await page.getByLabel("Password", { exact: true }).fill("s3cret pass");
  await saveAs(dir + "/locked.7z");
  await createBtn.click();
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Created locked.7z, "), "7z made: " + (await page.textContent(".modal")));
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "locked.7z" || document.querySelector("#pwInput"));
  check(!(await page.$("#pwInput")), "the password was asked for again");
  eq(await rowNames(), ["sub", "one.txt"], "the archive listed");
  eq(await page.evaluate(async () => (await import("/lib/state.js")).state.password), "s3cret pass", "the password in use");

  stage("A package format is refused before the job for a folder that isn't a package tree, and taken for one that is.");
  await goCreate([dir + "/src/sub"]);
  await page.selectOption(".format-select", ".deb");
  await page.waitForSelector(".single-warn:not([hidden])");
  eq(await page.textContent(".single-warn"), ".deb is made of a package tree: add the folder whose DEBIAN folder holds the control file.", "the refusal");
  check(await createBtn.isDisabled(), "no job for a folder without DEBIAN/control");
  for (const ext of [".ipk", ".udeb"]) {
    await page.selectOption(".format-select", ext);
    await page.waitForSelector(".single-warn:not([hidden])");
    check(await createBtn.isDisabled(), "no job for " + ext);
  }
  await goCreate([dir + "/src/pkg"]);
  await page.selectOption(".format-select", ".deb");
  await page.waitForFunction(() => !document.querySelector(".create button.primary")?.disabled);
  check(await page.locator(".single-warn").isHidden(), "a package tree: no warning");
  await saveAs(dir + "/made.deb");
  await createBtn.click();
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 60000 });
  check((await page.textContent(".job-phase")).startsWith("Created made.deb, "), "package made: " + (await page.textContent(".modal")));
  await page.click(".modal .btn:has-text('Done')");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "made.deb");
  eq(packages(await convertOffers()), [".deb", ".ipk", ".udeb"], "a package converts to the package formats");

  stage("A backup's progress is measured against the bytes of its files, the first time and when adding a version.");
  const big = ["a.bin", "b.bin", "c.txt"].map((n) => dir + "/src/big/" + n);
  await goCreate([dir + "/src/big"]);
  await page.selectOption(".format-select", ".morwend");
  await saveAs(dir + "/v.morwend");
  if (!(await page.$eval(".more-options", (d) => d.open))) await page.click(".more-options summary");
  await page.getByRole("checkbox", { name: /Keep every version/ }).check();
  let from = polled.length;
  await createBtn.click();
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 120000 });
  check((await page.textContent(".job-phase")).startsWith("Backed up to v.morwend: 3 added"), "first backup: " + (await page.textContent(".modal")));
  await checkMeasured(from, bytesOf(big), "first backup");
  await page.click(".modal .btn:has-text('Done')");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "v.morwend");

  writeFileSync(big[2], "changed text\n".repeat(5000));
  await goCreate([dir + "/src/big"]);
  await saveAs(dir + "/v.morwend");
  from = polled.length;
  await createBtn.click();
  await page.waitForFunction(() => document.querySelector(".modal h2")?.textContent === "v.morwend already exists");
  await page.click(".modal .btn:has-text('Add a version')");
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 120000 });
  check((await page.textContent(".job-phase")).startsWith("Backed up to v.morwend: 0 added, 1 changed"), "second backup: " + (await page.textContent(".modal")));
  await checkMeasured(from, bytesOf(big), "second backup");
  await page.click(".modal .btn:has-text('Done')");
  await page.waitForFunction(() => document.querySelector(".card h1")?.textContent === "v.morwend" && document.querySelectorAll(".pathbar select option").length === 2);

  stage("A prune's progress is measured against the bytes of the versions it keeps.");
  await page.click(".holder-buttons button:has-text('More')");
  await page.click(".menu button:has-text('Remove old versions…')");
  await page.uncheck(".modal .versions input >> nth=1");
  from = polled.length;
  await page.click(".modal .actions .btn.primary");
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 120000 });
  check((await page.textContent(".job-phase")).startsWith("Removed 1 version."), "prune: " + (await page.textContent(".modal")));
  eq(started.prune.at(-1).keep, [2], "the latest kept");
  await checkMeasured(from, bytesOf(big), "prune");
  // Closed with Escape, the view lists the versions left.
  const versionsShown = () => page.$$eval(".pathbar select option", (os) => os.map((o) => o.textContent));
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelectorAll(".pathbar select option").length === 1);
  check((await versionsShown())[0].startsWith("Version 1"), "after the prune: " + (await versionsShown()));

  stage("A version backed up from the archive view, its dialog closed with Escape: the view shows the new version.");
  await page.route((u) => new URL(u).pathname === "/api/dialog", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ paths: [dir + "/src/one.txt"] }) }),
  );
  await page.click(".holder-buttons button:has-text('More')");
  await page.click(".menu button:has-text('Back up a new version…')");
  await page.click(".modal button:has-text('Add files')");
  await page.waitForSelector(".modal .chosen li:has-text('one.txt')");
  await page.click(".modal .actions .btn.primary");
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 120000 });
  check((await page.textContent(".job-phase")).startsWith("Backed up to v.morwend: 1 added"), "backup: " + (await page.textContent(".modal")));
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelectorAll(".pathbar select option").length === 2);
  const shown = await versionsShown();
  check(shown[0].startsWith("Version 2") && shown[0].endsWith("(latest)"), "the versions after the backup: " + shown);
  check(await rowNames().then((n) => n.includes("one.txt")), "one.txt listed: " + (await rowNames()));
  return 0;
}

// An archive of 1,120 files and a link, extracted where all of them are already: the
// header, the dialogs, the question and the result count alike, in grouped digits.
async function realLinks() {
  const dest = arg1;
  await page.goto(url);
  await page.waitForSelector(".card h1");
  const fact = (name) => page.locator(".facts dt", { hasText: new RegExp(`^${name}$`) }).locator("xpath=following-sibling::dd[1]").textContent();
  eq(await fact("Files"), "1,120", "the header's count");

  stage("Select all: the status counts the files, not the link.");
  await page.locator(".rows .row").first().click();
  await page.keyboard.press("Control+a");
  check((await statusText()).startsWith("2 items selected, 1,120 files, "), "status: " + (await statusText()));
  await page.locator(".rows .row").first().click({ button: "right" });
  check((await menuItemsHere()).includes("Extract 1,120 files and 1 link…"), "the menu's count: " + (await menuItemsHere()));
  await page.keyboard.press("Escape");

  stage("Extract all: the dialog, the question and the result count alike.");
  await page.getByRole("button", { name: "Extract all" }).click();
  await page.waitForSelector(".modal[open] form");
  eq(await modalTitle(), "Extract all 1,120 files and 1 link", "the dialog's count");
  await page.getByRole("checkbox", { name: /Put everything in a folder named/ }).uncheck();
  await page.getByRole("textbox", { name: "Destination folder" }).fill(dest);
  await page.getByRole("radio", { name: /Ask me/ }).check();
  await page.getByRole("checkbox", { name: "Show the folder when done" }).uncheck();
  await page.click(".modal .btn.primary");
  await page.waitForFunction(() => /already exist/.test(document.querySelector(".modal h2")?.textContent || ""));
  eq(await modalTitle(), "1,120 files and 1 link already exist", "the question's count");
  const list = await page.$$eval(".modal li", (l) => l.map((x) => x.textContent));
  eq(list.at(-1), "and 1,113 more", "the rest, in grouped digits");
  await page.click(".modal .btn:has-text('Keep existing')");
  await page.waitForSelector(".job-phase.ok, .job-current.alert", { timeout: 120000 });
  const result = await page.textContent(".job-phase");
  check(/^Extracted 0 files \(0 B\), kept 1,12\d existing/.test(result), "result: " + result);
  // Nothing was written and nothing is left to write: no figures under the result line,
  // no file counted as extracted.
  eq(await page.textContent(".job-stats"), "", "the statistics line of an extraction that kept every file");
  await page.click(".modal .btn.primary");

  stage("In Japanese and Chinese the status bar keeps the language's own comma.");
  for (const [lang, comma] of [["ja", "、"], ["zh-CN", "，"]]) {
    await page.evaluate(async (l) => (await import("/lib/settings.js")).saveSettings({ language: l }), lang);
    await page.locator(".rows .row").first().click();
    await page.keyboard.press("Control+a");
    const st = await statusText();
    check(!st.includes(", ") && st.split(comma).length === 3, `${lang} status: ${st}`);
  }
  await page.evaluate(async () => (await import("/lib/settings.js")).saveSettings({ language: "en" }));
  return 0;
}

const menuItemsHere = () => page.$$eval(".menu button", (b) => b.map((x) => x.querySelector(".label").textContent));

let code = 0;
try {
  code = mode === "realoptions" ? await realOptions() : mode === "reallinks" ? await realLinks() : mode === "menus" ? await menus() : mode === "languages" ? await languages() : mode === "realedit" ? await realEdit() : mode === "newcomer" ? await newcomer() : mode === "real" ? await real() : mode === "realcreate" ? await realCreate() : mode === "realmember" ? await realMember() : mode === "realextract" ? await realExtract() : mode === "realwarnings" ? await realWarnings() : mode === "realleftout" ? await realLeftOut() : mode === "create" ? (await create(), 0) : (await fake(), 0);
  if (pageErrors.length) throw new CheckFailed("errors in the page: " + pageErrors.join("; "));
} catch (e) {
  console.log("FAIL: " + (e instanceof CheckFailed ? e.message : e.stack));
  if (pageErrors.length) console.log("page errors: " + pageErrors.join("; "));
  if ((mode === "fake" || mode === "create") && arg1) await page.screenshot({ path: arg1.replace(/\.png$/, "-failed.png") }).catch(() => {});
  code = 1;
}
await browser.close();
process.exit(code);
