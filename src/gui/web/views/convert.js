// The convert dialog: the open archive written again in another format.
import { state, api, joinPath, stripArchiveExt } from "../lib/state.js";
import { t, size, baseName, dirName } from "../lib/text.js";
import { h, button, ask, pick, formDialog } from "../lib/ui.js";
import { actions } from "../lib/render.js";
import { findNode, filesUnder } from "../lib/tree.js";
import { formatSelect, formatOf, formatHint, levelControl } from "../lib/controls.js";
import { runJob, finishJob, withJobPassword } from "../lib/jobs.js";

// Whether the archive holds more than one file or any folder, so that a format of one
// file can't take it.
function holdsSeveral() {
  const root = findNode("");
  if (!root) return true;
  for (const c of root.children.values()) if (c.dir) return true;
  return filesUnder(root).length > 1;
}

// Whether the archive holds a package tree: a control file in a DEBIAN folder.
function holdsPackageTree() {
  const root = findNode("");
  return !!root && filesUnder(root).some((f) => f.path === "DEBIAN/control" || f.path.endsWith("/DEBIAN/control"));
}

export async function convertDialog() {
  const a = state.archive;
  if (!a) return;
  let ext = ".morwend";
  let level = 5;
  let touched = false;
  const stem = stripArchiveExt(a.name);
  const folder = a.dropped || a.remote || state.parents.length ? (state.info && state.info.downloads) || "" : dirName(a.path);
  const outField = h("input", { type: "text", "aria-label": t("Save as"), oninput: () => (touched = true) });
  outField.value = joinPath(folder, stem + ext);
  const hint = h("p", { class: "hint" }, formatHint(formatOf(ext)));
  const lvl = levelControl(() => ext, level, (l) => (level = l));
  const sel = formatSelect(
    ext,
    (e, f) => {
      ext = e;
      hint.textContent = formatHint(f);
      lvl.update();
      if (!touched) outField.value = joinPath(dirName(outField.value) || folder, stem + ext);
    },
    holdsSeveral(),
    !holdsPackageTree(),
  );
  const ok = await formDialog(
    [
      h("h2", null, t("Convert {name}", { name: a.name })),
      h("p", null, t("Morwend unpacks the archive to a temporary folder and packs it again in the new format. The original is left unchanged.")),
      h("div", { class: "field" }, h("span", { class: "field-label" }, t("New format")), sel, hint),
      h("div", { class: "field" }, h("span", { class: "field-label" }, t("Compression")), lvl.el),
      h(
        "div",
        { class: "field" },
        h("span", { class: "field-label" }, t("Save as")),
        h(
          "div",
          { class: "field-row" },
          outField,
          button(t("Browse"), async () => {
            const got = await pick("save", t("Save converted archive as"), outField.value);
            if (got) {
              outField.value = got;
              touched = true;
            }
          }),
        ),
      ),
    ],
    t("Convert"),
    () => !!outField.value || (outField.focus(), false),
  );
  const chosen = ok ? outField.value : null;
  if (!chosen) return;
  let exists = false;
  try {
    exists = !!(await api("fs/stat?path=" + encodeURIComponent(chosen))).exists;
  } catch {
    exists = false;
  }
  if (exists) {
    const c = await ask({
      title: t("Replace {name}?", { name: baseName(chosen) }),
      text: t("A file with this name already exists in that folder."),
      buttons: [
        { label: t("Cancel"), value: "cancel" },
        { label: t("Replace"), value: "replace", primary: true },
      ],
    });
    if (c !== "replace") return;
  }
  const run = await withJobPassword(a.name, (password) =>
    runJob("convert", t("Converting {name}", { name: a.name }), { archive: a.path, password, output: chosen, level, total: a.total }),
  );
  if (!run) return;
  finishJob(run, {
    okText: (st) => {
      const r = st.result || {};
      return t("Converted to {name} ({size})", { name: baseName(r.output || chosen), size: size(r.size) });
    },
    revealPath: (st) => (st.result && st.result.output) || chosen,
  });
}

actions.convertDialog = convertDialog;
