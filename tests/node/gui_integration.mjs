// Drives the settings view's desktop integration section of the real program in
// Debian's chromium (headless): install, choose defaults, remove.
//   node gui_integration.mjs integration <page address with token> <registered program> <screenshot folder>
// Exits 0 when every check holds, 1 on the first that fails (with a screenshot).
import { chromium } from "playwright-core";

const [, url, program, shots] = process.argv.slice(2);

setTimeout(() => {
  console.log("FAIL: the browser run took over two minutes");
  process.exit(1);
}, 120000).unref();

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-zygote"],
});
const page = await browser.newPage({ viewport: { width: 1200, height: 900 }, locale: "en-US" });
page.setDefaultTimeout(60000);
const pageErrors = [];
page.on("pageerror", (e) => pageErrors.push(String(e)));

class CheckFailed extends Error {}
function check(cond, what) {
  if (!cond) throw new CheckFailed(what);
}

const section = () => page.locator("section.panel", { has: page.locator("h2", { hasText: "Desktop integration" }) });
// The section's rows as text, and what no state may show.
async function rows() {
  const text = await section().innerText();
  for (const bad of ["null", "undefined", "Windows", "Explorer", "Show more options"])
    check(!text.includes(bad), `"${bad}" in the section: ${text}`);
  return text;
}

let code = 0;
try {
  await page.goto(url);
  // Start-up draws the home view once it knows there is nothing to open; the settings
  // view opened before that would be replaced.
  await page.waitForSelector(".home");
  await page.click("#btnSettings");
  await section().waitFor();
  let text = await rows();
  check(text.includes("Not installed"), "not installed at first: " + text);
  check(!text.includes("Default app"), "no default row before installing: " + text);
  check(!text.includes("Registered program"), "no program before installing: " + text);

  await section().locator("button", { hasText: "Install" }).click();
  await section().locator(".ok", { hasText: "Installed" }).waitFor();
  text = await rows();
  check(text.includes("Registered program: " + program), "registered program: " + text);
  check(text.includes("Morwend is offered under Open with."), "offered, not default yet: " + text);
  await page.screenshot({ path: shots + "/gui_integration_installed.png" });

  await section().locator("button", { hasText: "Choose defaults…" }).click();
  await section().getByText(/^Default for /).waitFor();
  text = await rows();
  const list = text.match(/Default for (.*)/)[1].split(", ");
  for (const ext of [".morwend", ".zip", ".7z", ".tar.gz"]) check(list.includes(ext), `default for ${ext}: ${text}`);
  check(!list.includes(".doc"), "not the default for documents: " + text);
  await page.screenshot({ path: shots + "/gui_integration_defaults.png" });

  await section().locator("button", { hasText: "Remove" }).click();
  await section().getByText("Not installed").waitFor();
  text = await rows();
  check(!text.includes("Default"), "no default row after removing: " + text);
  check(!text.includes("Registered program"), "no program after removing: " + text);
  check(pageErrors.length === 0, "errors in the page: " + pageErrors.join("; "));
} catch (e) {
  console.log("FAIL: " + (e instanceof CheckFailed ? e.message : e.stack));
  await page.screenshot({ path: shots + "/gui_integration-failed.png" }).catch(() => {});
  code = 1;
}
await browser.close();
process.exit(code);
