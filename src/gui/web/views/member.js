// Members of the open archive: the preview pane, archives inside archives and dragging
// members out.
import { state, api, token, stoppedError } from "../lib/state.js";
import { t } from "../lib/text.js";
import { h, button, toast } from "../lib/ui.js";
import { actions } from "../lib/render.js";
import { findNode, filesUnder } from "../lib/tree.js";
import { openArchive, withPassword, openWithApp, enterFolder, errorText } from "../lib/nav.js";

const PREVIEW_MAX = 64 * 1048576;
const DRAG_MAX = 512 * 1048576;

// ---------------------------------------------------------------- preview pane

const previews = new Map(); // archive, version and member path -> { kind, text, url, truncated } or { error, code }
let previewSeq = 0;

function previewKey(node) {
  return JSON.stringify([state.archive.path, state.version, node.path]);
}

async function fetchPreview(node) {
  const a = state.archive;
  const body = { archive: a.path, password: state.password, charset: state.charset, name: node.path };
  if (state.version) body.version = state.version;
  let res;
  try {
    res = await fetch("/api/preview", {
      method: "POST",
      headers: { "X-Morwend-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    throw stoppedError();
  }
  if (!res.ok) {
    let data = {};
    try {
      data = await res.json();
    } catch {
      data = {};
    }
    return { error: data.error || res.statusText || String(res.status), code: data.code || "" };
  }
  const kind = res.headers.get("X-Preview-Kind") || "binary";
  const truncated = res.headers.get("X-Preview-Truncated") === "1";
  if (kind === "text") return { kind, text: await res.text(), truncated };
  if (kind === "binary") return { kind, truncated };
  return { kind, url: URL.createObjectURL(await res.blob()), truncated };
}

function previewBody(p, node) {
  if (p.kind === "image") return h("img", { class: "preview-image", src: p.url, alt: node.name });
  if (p.kind === "pdf") return h("iframe", { class: "preview-pdf", src: p.url, title: node.name });
  if (p.kind === "audio") return h("audio", { controls: true, src: p.url });
  if (p.kind === "video") return h("video", { controls: true, src: p.url, class: "preview-video" });
  if (p.kind === "text") return h("pre", { class: "preview-text", tabindex: "0" }, p.text);
  return h("p", { class: "note" }, t("No preview for this kind of file. Double-click to open it."));
}

// Draws the pane for the current selection into `pane`.
export function renderPreview(pane, selected) {
  const seq = ++previewSeq;
  const one = selected.length === 1 && !selected[0].dir ? selected[0] : null;
  if (!one) {
    pane.replaceChildren(
      h("h2", null, t("Preview")),
      h("p", { class: "note" }, selected.length > 1 ? t("Select one file to preview it.") : t("Select a file to see a preview here.")),
    );
    return;
  }
  const head = h(
    "div",
    { class: "preview-head" },
    h("h2", { title: one.path }, one.name),
    button(t("Open"), () => openWithApp(one)),
  );
  const body = h("div", { class: "preview-body" });
  pane.replaceChildren(head, body);
  if (one.size > PREVIEW_MAX) {
    body.append(h("p", { class: "note" }, t("This file is too large to preview.")));
    return;
  }
  const show = (p) => {
    if (seq !== previewSeq) return;
    if (p.error) {
      body.replaceChildren(
        h(
          "p",
          { class: "note" },
          p.code === "password" || p.code === "badpassword"
            ? t("This file is encrypted. Extract or open it to enter the password.")
            : t("Couldn't preview: {error}", { error: p.error }),
        ),
      );
      return;
    }
    body.replaceChildren(previewBody(p, one));
    if (p.truncated && p.kind === "text") body.append(h("p", { class: "note" }, t("Showing the beginning of the file.")));
  };
  const key = previewKey(one);
  const cached = previews.get(key);
  if (cached) return show(cached);
  body.append(h("p", { class: "note" }, t("Loading…")));
  fetchPreview(one).then(
    (p) => {
      previews.set(key, p);
      show(p);
    },
    (e) => show({ error: e.message, code: "" }),
  );
}

// ---------------------------------------------------------------- nested archives

export async function openNested(node) {
  const a = state.archive;
  const outer = { path: a.path, name: a.name, cwd: state.cwd, password: state.password, charset: state.charset };
  let r;
  try {
    r = await withPassword((pw) => api("nested", { archive: a.path, password: pw, charset: state.charset, name: node.path }));
  } catch (e) {
    toast(t("Couldn't open {name}: {error}", { name: node.name, error: errorText(e, node.path) }), "error");
    return;
  }
  if (!r) return;
  // The outer archive's password may have been typed just now.
  outer.password = state.password;
  state.parents.push(outer);
  await openArchive(r.path, { keepParents: true });
  if (!state.archive || state.archive.path !== r.path) state.parents.pop();
}

export async function backToOuter() {
  const outer = state.parents.pop();
  if (!outer) return;
  await openArchive(outer.path, { password: outer.password, charset: outer.charset, keepParents: true });
  if (state.archive && state.archive.path === outer.path && outer.cwd) {
    const n = findNode(outer.cwd);
    if (n && n.dir) enterFolder(outer.cwd);
  }
}

// ---------------------------------------------------------------- dragging out

function randomTicket() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

// Makes a row draggable out of the window. In the browser the drag carries a download
// address that holds a one-time ticket, registered with the server at the start of the
// drag, so neither the token nor the password travels in it.
export function attachDragOut(row, node, selectOnly) {
  if (state.info && state.info.nativeDrag) {
    let at = null;
    let started = false;
    row.addEventListener("pointerdown", (e) => {
      if (e.button === 0 && !e.shiftKey && !e.ctrlKey && !e.metaKey) {
        at = [e.clientX, e.clientY];
        started = false;
      }
    });
    row.addEventListener("pointerup", () => (at = null));
    row.addEventListener("pointermove", (e) => {
      if (!at || started || !(e.buttons & 1)) return;
      if (Math.abs(e.clientX - at[0]) + Math.abs(e.clientY - at[1]) <= 10) return;
      started = true;
      at = null;
      nativeDrag(node, selectOnly);
    });
    return;
  }
  if (node.dir) return;
  row.draggable = true;
  row.addEventListener("dragstart", (e) => {
    const a = state.archive;
    const ticket = randomTicket();
    api("download", { ticket, archive: a.path, password: state.password, charset: state.charset, name: node.path }).catch((err) =>
      toast(t("Couldn't drag the files out: {error}", { error: err.message }), "error"),
    );
    e.dataTransfer.effectAllowed = "copy";
    e.dataTransfer.setData("DownloadURL", "application/octet-stream:" + node.name + ":" + location.origin + "/api/download?ticket=" + ticket);
  });
}

async function nativeDrag(node, selectOnly) {
  if (!state.selected.has(node.path)) selectOnly(node);
  const files = new Set();
  for (const p of state.selected) {
    const n = findNode(p);
    if (n) for (const f of filesUnder(n)) files.add(f);
  }
  let total = 0;
  for (const f of files) total += Math.max(0, f.size);
  if (total > DRAG_MAX) {
    toast(t("That's too much to drag; use Extract instead."), "error");
    return;
  }
  const a = state.archive;
  try {
    await withPassword((pw) => api("dragout", { archive: a.path, password: pw, charset: state.charset, items: [...state.selected] }));
  } catch (e) {
    toast(t("Couldn't drag the files out: {error}", { error: e.message }), "error");
  }
}

Object.assign(actions, { openNested, backToOuter, renderPreview, attachDragOut });
