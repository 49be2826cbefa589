// Going places: opening an archive (drawn by the archive view, which registers
// `openArchive` and `enterFolder` in `actions`), the create view, the open dialog, a
// member with its program, and the password retries of requests about the open archive.
import { state, api } from "./state.js";
import { t, baseName, dirName } from "./text.js";
import { toast, askPassword, pick } from "./ui.js";
import { actions, show } from "./render.js";

export function openArchive(path, options) {
  return actions.openArchive(path, options);
}

export function enterFolder(path, keepFind) {
  return actions.enterFolder(path, keepFind);
}

// Opens the create view with `paths` added to what is already there.
export async function goCreate(paths) {
  if (!state.formats) {
    try {
      state.formats = await api("formats");
    } catch (e) {
      toast(e.message, "error");
      return;
    }
  }
  for (const p of paths || []) if (!state.createInputs.includes(p)) state.createInputs.push(p);
  show("create");
}

// The error of a request about `path` as it reads after "Couldn't open NAME: ": the
// name is said once.
export function errorText(e, path) {
  let msg = String(e.message || "");
  const prefixes = [path, baseName(path), "cannot open " + path, "stat " + path, "open " + path].filter(Boolean);
  for (let again = true; again; ) {
    again = false;
    for (const p of prefixes) {
      if (msg.startsWith(p + ": ")) {
        msg = msg.slice(p.length + 2);
        again = true;
      }
    }
  }
  return msg;
}

export async function openArchiveDialog() {
  const a = state.archive;
  const start = state.view === "archive" && a && !a.remote && !a.dropped ? dirName(a.path) : "";
  const paths = await pick("openArchive", t("Open archive"), start);
  if (paths && paths.length) await openArchive(paths[0]);
}

export async function withPassword(send) {
  for (;;) {
    try {
      return await send(state.password);
    } catch (e) {
      if (e.code !== "password" && e.code !== "badpassword") throw e;
      const pw = await askPassword(state.archive.name, e.code === "badpassword");
      if (pw == null) return null;
      state.password = pw;
    }
  }
}

export async function openWithApp(node) {
  const a = state.archive;
  try {
    await withPassword((pw) => api("openitem", { archive: a.path, password: pw, charset: state.charset, name: node.path }));
  } catch (e) {
    toast(t("Couldn't open {name}: {error}", { name: node.name, error: errorText(e, node.path) }), "error");
  }
}
