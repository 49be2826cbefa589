// The archive dialogs that start read-side jobs: extract, test, repair, checksums, the
// name encoding, extracting several archives, and opening an archive by address.
import { state, api, stripArchiveExt, isWindows } from "../lib/state.js";
import { t, tn, size, numFmt, baseName, isURL, clauses, filesAndLinks, sentences, missingText } from "../lib/text.js";
import { h, button, toast, ask, closeModal, pick, formDialog, copyText } from "../lib/ui.js";
import { actions } from "../lib/render.js";
import { findNode, filesUnder, isFile } from "../lib/tree.js";
import { openArchive } from "../lib/nav.js";
import { runJob, finishJob, withJobPassword, jobWarnings } from "../lib/jobs.js";

// What a bomb stop found, as sentences in the user's language: the job hands over its
// figures, shown as the program shows counts and sizes everywhere else.
export function bombText(st) {
  const b = st.result && st.result.bomb;
  if (b && b.expanded >= 0 && b.archive >= 0) {
    return t("This archive expands to more than {ratio} times its size ({expanded} from {size}). It may be a decompression bomb, so extraction was stopped.", {
      ratio: numFmt.format(Math.floor(b.expanded / Math.max(1, b.archive))),
      expanded: size(b.expanded),
      size: size(b.archive),
    });
  }
  const e = String(st.error || "").trim();
  return e && !/[.!?]$/.test(e) ? e + "." : e;
}

function radio(name, value, label, checked, note) {
  const input = h("input", { type: "radio", name, value, checked });
  return { input, el: h("label", { class: "check" }, input, h("span", null, label, note ? h("br") : null, note ? h("span", { class: "hint" }, note) : null)) };
}

const reveal = (path) => api("reveal", { path }).catch(() => {});

// Warnings of a run that shows no result: a toast each, and one for those not listed.
function toastWarnings(warnings) {
  for (const w of warnings) toast(w, "error");
  if (warnings.more) toast(t("and {n} more", { n: warnings.more }), "error");
}

// ---------------------------------------------------------------- extract

export async function extractDialog(paths) {
  const a = state.archive;
  const given = paths && paths.length ? paths : null;
  const nodes = given ? given.map(findNode).filter(Boolean) : [findNode("")];
  // Files are counted as the listing and the job count them; links are extracted with
  // them, and can stand in the way as files can.
  const files = new Set();
  const links = new Set();
  for (const n of nodes) for (const f of filesUnder(n)) (isFile(f) ? files : links).add(f);
  let total = 0;
  for (const f of files) total += Math.max(0, f.size);
  const stem = stripArchiveExt(a.name);
  const whole = !given;
  let smart = whole && state.settings.smartExtract !== false;
  let typed = false;
  const dest = h("input", { type: "text", id: "extractDest", "aria-label": t("Destination folder"), oninput: () => (typed = true) });
  dest.value = smart ? a.parentDir : a.suggestDest;
  const filesText = filesAndLinks(files.size, links.size);
  const heading = !whole
    ? t("Extract {files}", { files: filesText })
    : !links.size
      ? tn(files.size, "Extract {n} file", "Extract all {n} files")
      : files.size + links.size === 1
        ? t("Extract {files}", { files: filesText })
        : t("Extract all {files}", { files: filesText });
  const ask1 = radio("policy", "ask", t("Ask me"), true, t("Check first and show which files would be replaced."));
  const over = radio("policy", "overwrite", t("Replace them"), false);
  const skip = radio("policy", "skip", t("Keep the existing files"), false);
  const group = h(
    "fieldset",
    { class: "choices", hidden: smart },
    h("legend", null, t("If a file already exists")),
    ask1.el,
    over.el,
    skip.el,
  );
  const smartBox = h("input", {
    type: "checkbox",
    checked: smart,
    onchange: () => {
      smart = smartBox.checked;
      group.hidden = smart;
      if (!typed) dest.value = smart ? a.parentDir : a.suggestDest;
    },
  });
  const security = h("input", { type: "checkbox", checked: !!state.settings.restorePermissions });
  const showAfter = h("input", { type: "checkbox", checked: true });
  const ok = await formDialog(
    [
      h("h2", null, heading),
      h("p", null, total > 0 ? t("{size} from {name}", { size: size(total), name: a.name }) : t("From {name}", { name: a.name })),
      h(
        "div",
        { class: "field" },
        h("label", { for: "extractDest", class: "field-label" }, t("Extract to")),
        h(
          "div",
          { class: "field-row" },
          dest,
          button(t("Browse"), async () => {
            const got = await pick("openFolder", t("Choose where to extract"), dest.value);
            if (got && got.length) {
              dest.value = got[0];
              typed = true;
            }
          }),
        ),
      ),
      whole
        ? h(
            "label",
            { class: "check" },
            smartBox,
            h(
              "span",
              null,
              t("Put everything in a folder named “{stem}”", { stem }),
              h("br"),
              h("span", { class: "hint" }, t("Unless the archive holds a single file or folder, which is extracted as it is. Existing items are kept; new ones get a number.")),
            ),
          )
        : null,
      group,
      a.hasSecurity && isWindows()
        ? h(
            "label",
            { class: "check" },
            security,
            h(
              "span",
              null,
              t("Restore Windows permissions"),
              h("br"),
              h("span", { class: "hint" }, t("The archive records who may open each file. Leave this off unless the files go back to the same computer or domain.")),
            ),
          )
        : null,
      h("label", { class: "check" }, showAfter, t("Show the folder when done")),
    ],
    t("Extract"),
  );
  if (!ok || !dest.value.trim()) return;
  const where = dest.value.trim();
  const useSmart = whole && smart;
  let policy = "fail";
  if (!useSmart) {
    if (over.input.checked) policy = "overwrite";
    else if (skip.input.checked) policy = "skip";
    else {
      const clashes = async (set) => {
        if (!set.size) return { count: 0, sample: [] };
        try {
          const c = await api("conflicts", { dest: where, names: [...set].map((f) => f.path) });
          return { count: c.count || 0, sample: c.sample || [] };
        } catch {
          return { count: 0, sample: [] };
        }
      };
      const c = await clashes(files);
      const l = await clashes(links);
      const count = c.count + l.count;
      if (count > 0) {
        const sample = [...c.sample, ...l.sample].slice(0, 8);
        const list = sample.slice();
        if (count > sample.length) list.push(t("and {n} more", { n: count - sample.length }));
        const title =
          !l.count ? tn(c.count, "{n} file already exists", "{n} files already exist")
          : !c.count ? tn(l.count, "{n} link already exists", "{n} links already exist")
          : t("{files} and {links} already exist", { files: tn(c.count, "{n} file", "{n} files"), links: tn(l.count, "{n} link", "{n} links") });
        const choice = await ask({
          title,
          text: t("These are in {dest}:", { dest: where }),
          list,
          buttons: [
            { label: t("Cancel"), value: "cancel" },
            { label: t("Keep existing"), value: "skip" },
            { label: t("Replace"), value: "overwrite", primary: true },
          ],
        });
        if (choice !== "skip" && choice !== "overwrite") return;
        policy = choice;
      }
    }
  }
  const body = {
    archive: a.path,
    charset: state.charset,
    dest: where,
    items: given || [],
    policy,
    total,
    smart: useSmart,
    force: false,
    security: security.checked && !!a.hasSecurity,
  };
  // What the run stopped by the bomb question said (the clean-up of the destination is
  // done by then): shown with the forced run's result, or on their own when there is none.
  let carried = [];
  for (;;) {
    const run = await withJobPassword(a.name, (password) => runJob("extract", t("Extracting {name}", { name: a.name }), Object.assign({}, body, { password })));
    if (!run) {
      toastWarnings(carried);
      return;
    }
    if (run.status.state === "error" && run.status.code === "bomb") {
      run.close();
      carried = jobWarnings(run.status, carried);
      const c = await ask({
        title: t("This archive expands enormously"),
        text: sentences(bombText(run.status), t("Extract it anyway only if you trust where it came from.")),
        buttons: [
          { label: t("Cancel"), value: "cancel" },
          { label: t("Extract anyway"), value: "force" },
        ],
      });
      if (c !== "force") {
        toastWarnings(carried);
        return;
      }
      body.force = true;
      continue;
    }
    finishJob(run, {
      carried,
      okText: (st) => {
        const r = st.result || {};
        const parts = [tn(r.files || 0, "Extracted {n} file ({size})", "Extracted {n} files ({size})", { size: size(r.bytes || 0) })];
        if (r.skipped > 0) parts.push(t("kept {n} existing", { n: r.skipped }));
        if (r.refused > 0) parts.push(tn(r.refused, "refused {n} link", "refused {n} links"));
        const text = clauses(...parts);
        if (showAfter.checked) reveal(r.dest || where);
        return text;
      },
      revealPath: (st) => (st.result && st.result.dest) || where,
    });
    return;
  }
}

// ---------------------------------------------------------------- test and repair

export async function testArchive() {
  const a = state.archive;
  const run = await withJobPassword(a.name, (password) =>
    runJob("test", t("Testing {name}", { name: a.name }), { archive: a.path, password, charset: state.charset, total: a.total }),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      let text = t("No errors in {files} ({size})", { files: tn(r.files || 0, "{n} file", "{n} files"), size: size(r.bytes || 0) });
      if (r.recovery) text = t("{first}. {next}", { first: text, next: t("Recovery record checked.") });
      return text;
    },
  });
  const st = run.status;
  if (st.state === "error" && String(st.error || "").includes("Repair") && !a.dropped) {
    run.parts.actions.prepend(
      button(t("Repair…"), () => {
        run.close();
        repairArchive(a.path);
      }),
    );
  }
}

export async function repairArchive(path) {
  if (!path) {
    const got = await pick("openArchive", t("Choose the archive to repair"), "");
    if (!got || !got.length) return;
    path = got[0];
  }
  const run = await runJob("repair", t("Repairing {name}", { name: baseName(path) }), { archive: path });
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      if (r.intact) return t("Nothing to repair: the archive is intact.");
      if (r.recovered !== undefined) {
        let text = tn(r.recovered, "Saved {n} intact file into {name}.", "Saved {n} intact files into {name}.", {
          name: baseName(r.output || ""),
        });
        if (r.damaged && r.damaged.length)
          text = sentences(text, tn(r.damaged.length, "{n} file was too damaged to save.", "{n} files were too damaged to save."));
        return text;
      }
      return t("Repaired into {name}.", { name: baseName(r.output || "") });
    },
    revealPath: (st) => (st.result && st.result.output) || path,
    extraButtons: (st) =>
      st.result && st.result.output
        ? [
            button(t("Open it"), () => {
              closeModal();
              openArchive(st.result.output);
            }),
          ]
        : [],
  });
}

// ---------------------------------------------------------------- checksums

// Draws the results table of a checksum job into `area`.
export function hashResults(area, algos) {
  let items = [];
  const compare = h("input", { type: "text", "aria-label": t("Checksum to compare"), placeholder: t("Paste a checksum to compare") });
  const wrap = h("div", { class: "hash-table" });
  const draw = () => {
    const want = compare.value.trim().toLowerCase();
    const rows = items.map((it) => {
      const sums = it.sums || {};
      const match = want !== "" && algos.some((al) => sums[al] === want);
      return h(
        "tr",
        { class: match ? "match" : null },
        h("td", null, it.name, it.error ? h("div", { class: "hint alert" }, it.error) : null),
        algos.map((al) =>
          h(
            "td",
            null,
            sums[al] ? h("code", null, sums[al]) : "",
            sums[al]
              ? h(
                  "button",
                  {
                    type: "button",
                    class: "btn quiet",
                    "aria-label": t("Copy the {algo} of {name}", { algo: al.toUpperCase(), name: it.name }),
                    onclick: () => copyText(sums[al], t("the checksum")),
                  },
                  t("Copy"),
                )
              : null,
          ),
        ),
      );
    });
    wrap.replaceChildren(
      h("table", null, h("thead", null, h("tr", null, h("th", null, t("File")), algos.map((al) => h("th", null, al.toUpperCase())))), h("tbody", null, rows)),
    );
  };
  compare.addEventListener("input", draw);
  return {
    update(list) {
      items = list;
      if (!compare.isConnected) area.replaceChildren(compare, wrap);
      draw();
    },
    all: () => items,
  };
}

export async function hashDialog(paths, diskFiles) {
  const a = state.archive;
  const algos = (state.info && state.info.hashAlgos) || ["crc32", "md5", "sha1", "sha256"];
  const boxes = algos.map((al) => h("input", { type: "checkbox", value: al, checked: al === "sha256" }));
  let what;
  if (diskFiles) what = tn(diskFiles.length, "{n} file", "{n} files");
  else if (!paths || !paths.length) what = t("all files");
  else {
    const files = new Set();
    for (const p of paths) {
      const n = findNode(p);
      if (n) for (const f of filesUnder(n)) if (isFile(f)) files.add(f);
    }
    what = tn(files.size, "{n} file", "{n} files");
  }
  const ok = await formDialog(
    [
      h("h2", null, t("Checksums")),
      h("p", null, t("Compute checksums of {what}. Compare them with ones a download page lists to make sure files arrived intact.", { what })),
      h(
        "fieldset",
        { class: "choices" },
        h("legend", null, t("Algorithms")),
        boxes.map((b) => h("label", { class: "check" }, b, b.value.toUpperCase())),
      ),
    ],
    t("Compute"),
    () => boxes.some((b) => b.checked),
  );
  if (!ok) return;
  const chosen = boxes.filter((b) => b.checked).map((b) => b.value);
  let table = null;
  const onItems = (items, area) => {
    if (!table) table = hashResults(area, chosen);
    table.update(items);
  };
  let run;
  if (diskFiles) {
    run = await runJob("hash", t("Checksums of {name}", { name: t("files") }), { algos: chosen, files: diskFiles, password: "" }, onItems);
  } else {
    const whole = !paths || !paths.length;
    run = await withJobPassword(a.name, (password) =>
      runJob(
        "hash",
        t("Checksums of {name}", { name: a.name }),
        { algos: chosen, archive: a.path, charset: state.charset, items: paths || [], total: whole ? a.total : 0, password },
        onItems,
      ),
    );
  }
  if (!run) return;
  finishJob(run, {
    okText: (st) => tn((st.result && st.result.files) || 0, "Checksums of {n} file", "Checksums of {n} files"),
    extraButtons: () => [
      button(t("Copy all"), () => {
        const lines = [];
        for (const it of table ? table.all() : []) for (const al of chosen) if (it.sums && it.sums[al]) lines.push(it.sums[al] + "  " + it.name);
        copyText(lines.join("\n"), t("all checksums"));
      }),
    ],
  });
}

// ---------------------------------------------------------------- name encoding

export async function charsetDialog() {
  const a = state.archive;
  const sel = h(
    "select",
    { id: "charsetSel", "aria-label": t("Code page") },
    h("option", { value: "" }, t("Automatic (guess from the names)")),
    ((state.info && state.info.charsets) || []).map((c) => h("option", { value: c.name, selected: c.name === state.charset }, c.label || c.name)),
  );
  const ok = await formDialog(
    [
      h("h2", null, t("File name encoding")),
      h("p", null, t("Older ZIP files store names in the code page of the computer that made them. If names look garbled, choose the language they were written in.")),
      h("div", { class: "field" }, h("label", { for: "charsetSel", class: "field-label" }, t("Names are in")), sel),
    ],
    t("Reopen"),
  );
  if (!ok) return;
  await openArchive(a.path, { password: state.password, charset: sel.value, version: state.version, keepParents: true });
}

// ---------------------------------------------------------------- extract several

export async function extractManyDialog(paths) {
  if (!paths || !paths.length) {
    const got = await pick("openFiles", t("Choose the archives to extract"), "");
    if (!got || !got.length) return;
    paths = got;
  }
  const names = paths.slice(0, 12).map(baseName);
  if (paths.length > 12) names.push(t("and {n} more", { n: paths.length - 12 }));
  const beside = radio("where", "beside", t("Each beside its archive"), true);
  const one = radio("where", "one", t("All into one folder:"), false);
  const dest = h("input", { type: "text", "aria-label": t("Destination folder"), disabled: true });
  dest.value = (state.info && state.info.downloads) || "";
  const sync = () => (dest.disabled = !one.input.checked);
  beside.input.addEventListener("change", sync);
  one.input.addEventListener("change", sync);
  const ok = await formDialog(
    [
      h("h2", null, tn(paths.length, "Extract {n} archive", "Extract {n} archives")),
      h("ul", null, names.map((n) => h("li", null, n))),
      h("p", null, t("Each archive gets a folder named after it, unless it holds a single file or folder.")),
      beside.el,
      one.el,
      h(
        "div",
        { class: "field-row" },
        dest,
        button(t("Browse"), async () => {
          const got = await pick("openFolder", t("Choose where to extract"), dest.value);
          if (got && got.length) {
            dest.value = got[0];
            one.input.checked = true;
            sync();
          }
        }),
      ),
    ],
    t("Extract"),
  );
  if (!ok) return;
  const onItems = (items, area) => {
    area.replaceChildren(
      h(
        "div",
        { class: "hash-table" },
        h(
          "table",
          null,
          h(
            "tbody",
            null,
            items.map((it) =>
              h(
                "tr",
                null,
                h("td", null, baseName(it.archive || "")),
                it.error
                  ? h("td", { class: "hint alert" }, it.missing ? missingText(it.missing) : it.error)
                  : h("td", { class: "ok" }, t("{files} to {dest}", { files: tn(it.files || 0, "{n} file", "{n} files"), dest: it.dest || "" })),
              ),
            ),
          ),
        ),
      ),
    );
  };
  const run = await runJob(
    "extractmany",
    tn(paths.length, "Extracting {n} archive", "Extracting {n} archives"),
    { archives: paths, dest: one.input.checked ? dest.value : "" },
    onItems,
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      return t("Extracted {ok} of {total}", { ok: r.ok || 0, total: tn(r.total || 0, "{n} archive", "{n} archives") });
    },
  });
}

// ---------------------------------------------------------------- open by address

export async function openURLDialog() {
  const field = h("input", {
    type: "text",
    id: "urlField",
    inputmode: "url",
    autocomplete: "url",
    spellcheck: "false",
    "data-autofocus": true,
    placeholder: "https://example.com/backups/photos.morwend",
  });
  let address = "";
  const ok = await formDialog(
    [
      h("h2", null, t("Open from a link")),
      h("p", null, t("Morwend fetches only the parts of the archive it needs, so you can look inside and take out a few files without downloading all of it.")),
      h("div", { class: "field" }, h("label", { for: "urlField", class: "field-label" }, t("Address")), field),
      h(
        "p",
        { class: "hint" },
        t(
          "Web links (https://), Amazon S3 and compatible storage (s3://bucket/name), WebDAV servers such as Nextcloud (webdavs://server/path) and SFTP (sftp://user@server/path). S3 uses the credentials of the AWS command line; SFTP uses your SSH keys or agent.",
        ),
      ),
    ],
    t("Open"),
    () => {
      address = field.value.trim();
      if (isURL(address)) return true;
      toast(t("Enter an address that starts with https://, s3://, webdav:// or sftp://."), "error");
      field.focus();
      return false;
    },
  );
  if (ok) await openArchive(address);
}

Object.assign(actions, { extractDialog, testArchive, repairArchive, hashDialog, charsetDialog, extractManyDialog, openURLDialog });
