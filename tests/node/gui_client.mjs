// Drives the web client in Debian's chromium (headless) for the gui client tests.
//   node gui_client.mjs fake <page address with token> <screenshot.png>
//   node gui_client.mjs real <page address with token> <folder> <archive in folder>
// Exits 0 when every check holds, 1 on the first that fails (with a screenshot beside
// the given one).
import { chromium } from "playwright-core";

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
page.setDefaultTimeout(20000);
const pageErrors = [];
page.on("pageerror", (e) => pageErrors.push(String(e)));

// Each stage is printed as it starts, so a failure or a hang shows where it happened.
const t0 = Date.now();
function stage(what) {
  console.log(`${((Date.now() - t0) / 1000).toFixed(1)}s ${what}`);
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

  stage("Selection: shift-click from row 3 to row 7 selects five; ctrl+shift adds; the status counts files below.");
  const row = (i) => page.locator(`.rows .row[data-i="${i}"]`);
  await row(3).click();
  await row(7).click({ modifiers: ["Shift"] });
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.length), 5, "shift range");
  await row(0).click({ modifiers: ["Control"] });
  await row(1).click({ modifiers: ["Control", "Shift"] });
  eq(await page.$$eval(".rows .row[aria-selected=true]", (e) => e.length), 7, "ctrl+shift adds");
  check((await statusText()).startsWith("7 items selected, 6 files, "), "selection status: " + (await statusText()));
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
  const texts = await page.evaluate(() => {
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
    state.settings.language = "de";
    applySettings();
    out.de = [tn(1, "{n} file", "{n} files"), tn(1234, "{n} file", "{n} files"), tn(2, "{n} match", "{n} matches"), document.documentElement.lang];
    state.settings.language = "ja";
    applySettings();
    out.ja = [tn(1, "{n} file", "{n} files"), tn(5, "{n} file", "{n} files")];
    state.settings.language = "fr";
    applySettings();
    out.fr = [size(500), size(2048)];
    state.settings.language = "";
    globalThis.MORWEND_I18N = {};
    applySettings();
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
    state.version = 2;
    const p = state.archive.path;
    const r = [await api("extract", { archive: p }), await api("edit", { archive: p }), await api("extract", { archive: "/other.zip" })];
    state.version = 0;
    return r.map((b) => b.version ?? null);
  });
  eq(sent, [2, null, null], "version rule");

  stage("A menu opened at the bottom right corner stays inside the window; Tab closes it.");
  const box = await page.evaluate(() => {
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
  await page.evaluate(() => {
    browse("openFiles", "Pick", "/fake").then((r) => (window.picked = r));
  });
  await page.waitForSelector(".browser-item:has-text('secret.7z')");
  await page.click(".modal .btn.primary");
  eq(await page.evaluate(() => window.picked), ["/fake"], "openFiles with nothing chosen gives the folder");
  await page.evaluate(() => {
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
  eq(await page.evaluate(() => state.password), "pw", "password in use");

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
  const field = page.locator(".browser-top input");
  await field.waitFor();
  await field.fill(arg1);
  await field.press("Enter");
  await page.dblclick(`.browser-item:has-text('${arg2}')`);
  await page.waitForFunction((n) => document.querySelector(".card h1")?.textContent === n, arg2);
  eq(await rowNames(), ["a.txt"], "archive chosen in the browser");
  return 0;
}

let code = 0;
try {
  code = mode === "real" ? await real() : (await fake(), 0);
  if (pageErrors.length) throw new CheckFailed("errors in the page: " + pageErrors.join("; "));
} catch (e) {
  console.log("FAIL: " + (e instanceof CheckFailed ? e.message : e.stack));
  if (pageErrors.length) console.log("page errors: " + pageErrors.join("; "));
  if (mode === "fake" && arg1) await page.screenshot({ path: arg1.replace(/\.png$/, "-failed.png") }).catch(() => {});
  code = 1;
}
await browser.close();
process.exit(code);
