// The job runner: every long operation runs as a job of the server, shown in a locked
// progress dialog that polls it until it ends. Also the files and folders dropped onto
// the window, copied to the program through the upload endpoint.
import { state, api, token, joinPath, isArchiveName } from "./state.js";
import { t, tn, $, size, baseName, missingText } from "./text.js";
import { h, button, toast, openModal, closeModal, ask, askPassword, copyText } from "./ui.js";
import { actions } from "./render.js";
import { openArchive, goCreate } from "./nav.js";

const POLL_MS = 200;
const RETRY_MS = 500;
const RATE_SAMPLES = 12;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The statistics line of one status. `samples` holds the last (elapsed, bytesDone)
// pairs of this dialog and is updated here. A job that has ended (done, failed or
// cancelled) has no speed and no time left.
export function jobStats(st, samples) {
  samples.push([st.elapsed || 0, st.bytesDone || 0]);
  while (samples.length > RATE_SAMPLES) samples.shift();
  const [t0, b0] = samples[0];
  const span = (st.elapsed || 0) - t0;
  const ended = !!st.state && st.state !== "running";
  const rate = !ended && span > 0.3 ? ((st.bytesDone || 0) - b0) / span : 0;
  const done = st.bytesDone || 0;
  const total = st.bytesTotal || 0;
  const parts = [total > 0 ? t("{done} of {total}", { done: size(done), total: size(total) }) : size(done)];
  if (st.filesDone) parts.push(tn(st.filesDone, "{n} file", "{n} files"));
  if (rate > 0) parts.push(t("{rate}/s", { rate: size(Math.round(rate)) }));
  if (rate > 0 && total > done) {
    const s = Math.round((total - done) / rate);
    parts.push(s < 60 ? t("about {n} s left", { n: s }) : t("about {n} min left", { n: Math.round(s / 60) }));
  }
  return parts.join(" · ");
}

// A job's phase as the server reports it, in the user's language. Extracting several
// archives names the one under way after the phase's word.
export function phaseText(phase) {
  if (!phase) return t("Working");
  const m = /^Extracting (.+)$/.exec(phase);
  return m ? t("Extracting {name}", { name: m[1] }) : t(phase);
}

// Starts a job of `kind` and shows its progress until it ends. Resolves to
// { status, close, parts } once the job is no longer running, or null when it could
// not start (an error toast has said why). With `host`, the progress is drawn in that
// element of the view instead of a dialog, so that what the job draws meanwhile (the
// benchmark's rows) stays in sight.
export async function runJob(kind, title, body, onItems, host) {
  let id;
  try {
    id = (await api(kind, body)).job;
  } catch (e) {
    toast(e.message, "error");
    return null;
  }
  const phase = h("p", { class: "job-phase", "aria-live": "polite" }, t("Starting"));
  const fill = h("div", { class: "job-fill" });
  const bar = h(
    "div",
    { class: "job-bar sliding", role: "progressbar", "aria-label": title, "aria-valuemin": "0", "aria-valuemax": "100" },
    fill,
  );
  const stats = h("p", { class: "job-stats" });
  const current = h("p", { class: "job-current" });
  const extra = h("div", { class: "job-extra" });
  const cancel = button(t("Cancel"), () => {
    cancel.disabled = true;
    cancel.textContent = t("Cancelling");
    api("job/cancel", { id }).catch(() => {});
  });
  const actionsRow = h("div", { class: "actions" }, cancel);
  const dlg = $("modal");
  const parts = [h("h2", null, title), phase, bar, stats, current, extra, actionsRow];
  if (host) {
    host.replaceChildren(h("section", { class: "panel job-inline", "aria-label": title }, parts));
  } else {
    openModal(parts, !!onItems);
    dlg.dataset.locked = "1";
  }

  const samples = [];
  let seen = 0;
  let st;
  for (;;) {
    try {
      st = await api("job?id=" + encodeURIComponent(id));
    } catch {
      await sleep(RETRY_MS);
      continue;
    }
    phase.textContent = phaseText(st.phase);
    current.textContent = st.current || "";
    const items = st.items || [];
    if (onItems && items.length > seen) {
      seen = items.length;
      onItems(items, extra);
    }
    if ((st.bytesTotal || 0) > 0) {
      const pct = Math.min(100, ((st.bytesDone || 0) * 100) / st.bytesTotal);
      bar.classList.remove("sliding");
      fill.style.width = pct.toFixed(1) + "%";
      bar.setAttribute("aria-valuenow", String(Math.round(pct)));
    }
    if (kind !== "benchmark") stats.textContent = jobStats(st, samples);
    if (st.state !== "running") break;
    await sleep(POLL_MS);
  }
  if (!host) delete dlg.dataset.locked;
  bar.classList.remove("sliding");
  if (st.state === "done") {
    fill.style.width = "100%";
    bar.setAttribute("aria-valuenow", "100");
  }
  const close = host ? () => host.replaceChildren() : closeModal;
  return { status: st, close, parts: { phase, current, actions: actionsRow, bar, stats, extra } };
}

let warnSeq = 0;
// Warnings named in the list; the rest are counted after them (Copy takes them all).
const WARNINGS_SHOWN = 50;

// What a job let through (its result's "warnings"): the count beside the result line of
// one that finished, and a button that shows them as a list to read and copy. A job that
// stopped gives them too (what the clean-up of its folder did before it stopped). The
// server lists the first of a long run's warnings; `warnings.more` counts the others, so
// the count is of them all and the list ends saying how many it leaves out.
function warningsButton(parts, warnings, finished = true) {
  const total = warnings.length + (warnings.more || 0);
  if (finished) parts.phase.append(" ", h("span", { class: "job-warn-count" }, tn(total, "Finished with {n} warning", "Finished with {n} warnings")));
  const id = "job-warnings-" + ++warnSeq;
  const rows = warnings.slice(0, WARNINGS_SHOWN).map((w) => h("li", null, String(w)));
  if (total > rows.length) rows.push(h("li", null, t("and {n} more", { n: total - rows.length })));
  const copied = warnings.more ? [...warnings, t("and {n} more", { n: warnings.more })] : warnings;
  const list = h("ul", { class: "job-warnings selectable", tabindex: "0" }, rows);
  const box = h(
    "div",
    { id, class: "job-warnings-box", hidden: true },
    list,
    h("div", { class: "actions" }, button(t("Copy"), () => copyText(copied.join("\n"), t("the warnings")))),
  );
  parts.current.after(box);
  const toggle = button(t("Show warnings"), () => {
    box.hidden = !box.hidden;
    toggle.textContent = box.hidden ? t("Show warnings") : t("Hide warnings");
    toggle.setAttribute("aria-expanded", String(!box.hidden));
    if (!box.hidden) list.focus();
  });
  toggle.setAttribute("aria-controls", id);
  toggle.setAttribute("aria-expanded", "false");
  return toggle;
}

// The warnings of a job's result, and those the page carried over from an earlier run of
// the same work (`carried`) before them. `more` on the list counts those the server
// didn't list (its "warningsTotal" is of them all).
export function jobWarnings(st, carried = []) {
  const r = (st && st.result) || {};
  const listed = Array.isArray(r.warnings) ? r.warnings : [];
  const all = [...carried, ...listed];
  all.more = (carried.more || 0) + Math.max(0, (Number(r.warningsTotal) || 0) - listed.length);
  return all;
}

// Turns the end of a job into its result line, its error, or (cancelled) a toast; a
// stopped job with warnings stays open to show them. `carried`: warnings of an earlier
// run of the same work, shown with this one's. `onDone` runs after "Done"; `onClosed`
// after a finished job's dialog closes however it is closed (Done, Escape), for work
// that changed what the page shows.
export function finishJob(run, { okText, revealPath, onDone, onClosed, extraButtons, carried } = {}) {
  const { status: st, close, parts } = run;
  const warnings = jobWarnings(st, carried);
  if (st.state === "done") {
    const dlg = $("modal");
    let closed = false;
    const afterClose = () => {
      if (closed) return;
      closed = true;
      dlg.removeEventListener("close", afterClose);
      if (onClosed) onClosed(st);
    };
    if (onClosed) {
      if (dlg.contains(parts.phase)) dlg.addEventListener("close", afterClose);
      else afterClose();
    }
    parts.phase.textContent = okText(st);
    parts.phase.classList.add("ok");
    parts.current.textContent = "";
    // A job that ends having counted nothing (every file kept, a version taken over
    // whole) has no figures to show under its result line.
    if (!st.bytesDone && !st.bytesTotal && !st.filesDone) parts.stats.textContent = "";
    const btns = extraButtons ? extraButtons(st) : [];
    if (warnings.length) btns.push(warningsButton(parts, warnings));
    if (revealPath) {
      btns.push(
        button(t("Show in folder"), () => {
          api("reveal", { path: revealPath(st) }).catch((e) => toast(e.message, "error"));
        }),
      );
    }
    const done = button(
      t("Done"),
      () => {
        close();
        if (onDone) onDone(st);
        afterClose();
      },
      { kind: "primary" },
    );
    btns.push(done);
    parts.actions.replaceChildren(...btns);
    done.focus();
    return;
  }
  if (st.state === "cancelled" && !warnings.length) {
    close();
    toast(t("Cancelled"));
    return;
  }
  if (st.state === "cancelled") {
    parts.phase.textContent = t("Cancelled");
    parts.current.textContent = "";
  } else {
    parts.phase.textContent = t("Stopped with an error");
    const missing = st.result && st.result.missing;
    parts.current.textContent = missing ? missingText(missing) : st.error || "";
    parts.current.classList.add("alert");
    parts.current.setAttribute("role", "alert");
  }
  const closeBtn = button(t("Close"), close, { kind: "primary" });
  const btns = warnings.length ? [warningsButton(parts, warnings, false), closeBtn] : [closeBtn];
  parts.actions.replaceChildren(...btns);
  closeBtn.focus();
}

// Runs `run(password)` with the password in use, and again with each password the
// user types while the job ends asking for one.
export async function withJobPassword(name, run) {
  let pw = state.password;
  for (;;) {
    const r = await run(pw);
    if (!r) return null;
    if (r.status.state !== "error" || r.status.code !== "password") return r;
    r.close();
    // A check that can't tell a wrong password from damage says which it could be.
    const why = r.status.error && r.status.error !== "password" ? r.status.error : "";
    const typed = await askPassword(name, pw !== "", why);
    if (typed == null) return null;
    state.password = typed;
    pw = typed;
  }
}

// ---------------------------------------------------------------- dropped files

// Reads every entry of a folder: the reader hands them out in batches until an empty
// one.
async function readAll(dir) {
  const reader = dir.createReader();
  const out = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (!batch.length) return out;
    out.push(...batch);
  }
}

const entryFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));

// Walks dropped items one at a time, in order, into (relative path, File) pairs.
// Each item is { entry, file }: a file-system entry when the browser gives one, else
// the plain file. Says whether a folder was among them.
export async function walkDropped(items) {
  const pairs = [];
  let folder = false;
  const walk = async (entry, prefix) => {
    if (entry.isDirectory) {
      folder = true;
      for (const child of await readAll(entry)) await walk(child, prefix + entry.name + "/");
    } else if (entry.isFile) {
      pairs.push([prefix + entry.name, await entryFile(entry)]);
    }
  };
  for (const it of items) {
    if (it.entry) await walk(it.entry, "");
    else if (it.file) pairs.push([it.file.name, it.file]);
  }
  return { pairs, folder };
}

// Sends the pairs to the server, one after another; resolves to the top-level paths
// in the batch folder, or null when the copy failed (a toast has said why).
export async function uploadDropped(pairs) {
  const batch = Math.random().toString(36).slice(2).replace(/[^a-z0-9]/g, "");
  const total = pairs.reduce((n, [, f]) => n + f.size, 0);
  const fill = h("div", { class: "job-fill" });
  const bar = h(
    "div",
    { class: "job-bar", role: "progressbar", "aria-label": t("Copying dropped files"), "aria-valuemin": "0", "aria-valuemax": "100" },
    fill,
  );
  const current = h("p", { class: "job-current" });
  const title = t("Copying dropped files");
  const dlg = $("modal");
  openModal([h("h2", null, title), h("p", null, t("{files}, {size}", { files: tn(pairs.length, "{n} file", "{n} files"), size: size(total) })), bar, current]);
  dlg.dataset.locked = "1";
  let dir = "";
  let sent = 0;
  try {
    for (const [rel, file] of pairs) {
      current.textContent = rel;
      const res = await fetch("/api/upload?batch=" + batch + "&rel=" + encodeURIComponent(rel), {
        method: "POST",
        headers: { "X-Morwend-Token": token },
        body: file,
      });
      let data = {};
      try {
        data = await res.json();
      } catch {
        data = {};
      }
      if (!res.ok) throw new Error((data && data.error) || "upload failed");
      dir = data.dir || dir;
      sent += file.size;
      const pct = total > 0 ? (sent * 100) / total : 100;
      fill.style.width = pct.toFixed(1) + "%";
      bar.setAttribute("aria-valuenow", String(Math.round(pct)));
    }
  } catch (e) {
    delete dlg.dataset.locked;
    closeModal();
    toast(t("Couldn't read the dropped files: {error}", { error: e.message }), "error");
    return null;
  }
  delete dlg.dataset.locked;
  closeModal();
  try {
    state.info = await api("info");
  } catch {
    // the old information serves
  }
  const tops = [];
  for (const [rel] of pairs) {
    const first = rel.split("/")[0];
    if (!tops.includes(first)) tops.push(first);
  }
  return tops.map((n) => joinPath(dir, n));
}

// What happens to the dropped items once they are on the server.
export async function landDropped(paths, folder) {
  const a = state.archive;
  if (state.view === "archive" && a && a.editable && actions.addItems) {
    const what = paths.length === 1 ? baseName(paths[0]) : tn(paths.length, "{n} item", "{n} items");
    const choice = await ask({
      title: t("Add {what} to {name}?", { what, name: a.name }),
      text: state.cwd ? t("They go in {folder}.", { folder: state.cwd }) : "",
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Open separately"), value: "open" },
        { label: t("Add to archive"), value: "add", primary: true },
      ],
    });
    if (choice === "add") return actions.addItems(paths);
    if (choice !== "open") return;
  }
  const create = state.view === "create";
  if (paths.length > 1 && !folder && !create && paths.every((p) => isArchiveName(baseName(p)))) {
    const choice = await ask({
      title: tn(paths.length, "{n} archive dropped", "{n} archives dropped"),
      text: t("Extract them all, or pack them into a new archive?"),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Pack into an archive"), value: "pack" },
        actions.extractManyDialog ? { label: t("Extract all"), value: "extract", primary: true } : null,
      ].filter(Boolean),
    });
    if (choice === "extract") actions.extractManyDialog(paths);
    else if (choice === "pack") goCreate(paths);
    return;
  }
  if (create || paths.length > 1 || folder) return goCreate(paths);
  return openArchive(paths[0], { fallback: true });
}

function hasFiles(e) {
  return !!e.dataTransfer && [...(e.dataTransfer.types || [])].includes("Files");
}

export function wireDrops() {
  const overlay = $("dropOverlay");
  let depth = 0;
  const hide = () => {
    depth = 0;
    overlay.hidden = true;
  };
  window.addEventListener("dragenter", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    const a = state.archive;
    $("dropText").textContent =
      state.view === "create" ? t("Drop to add to the new archive")
      : state.view === "archive" && a && a.editable ? t("Drop to add to {name}", { name: a.name })
      : t("Drop to open or pack");
    overlay.hidden = false;
    depth++;
  });
  window.addEventListener("dragover", (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
  });
  window.addEventListener("dragleave", (e) => {
    if (!hasFiles(e)) return;
    if (--depth <= 0) hide();
  });
  window.addEventListener("drop", async (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    hide();
    // The entries must be taken before the handler yields: the list empties after.
    const items = [...e.dataTransfer.items]
      .filter((it) => it.kind === "file")
      .map((it) => ({ entry: it.webkitGetAsEntry ? it.webkitGetAsEntry() : null, file: it.getAsFile() }));
    const { pairs, folder } = await walkDropped(items);
    if (!pairs.length) return;
    const paths = await uploadDropped(pairs);
    if (paths) await landDropped(paths, folder);
  });
}
