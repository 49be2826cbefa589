// The home view: the welcome and the recent archives.
import { state, api } from "../lib/state.js";
import { numFmt, t, $, dirName, isURL, hostOf } from "../lib/text.js";
import { h, icon, button, toast } from "../lib/ui.js";
import { views, actions } from "../lib/render.js";
import { openArchive, openArchiveDialog, goCreate } from "../lib/nav.js";

// ---------------------------------------------------------------- home view

export function renderHome() {
  const types = state.info ? numFmt.format(state.info.types) : "130+";
  const panelHead = h("h2", { id: "recentHead" }, t("Recent archives"));
  const panel = h("section", { class: "recent", "aria-labelledby": "recentHead" }, panelHead);
  const main = h(
    "div",
    { class: "home-main" },
    icon("i-box", 120),
    h("h1", null, t("Open an archive, or pack up some files")),
    h(
      "p",
      null,
      t(
        "Drop an archive anywhere in this window to look inside it, or drop files and folders to compress them. Morwend reads {n} archive and compression formats.",
        { n: types },
      ),
    ),
    h(
      "div",
      { class: "home-buttons" },
      button(t("Open archive"), () => openArchiveDialog(), { kind: "primary" }),
      button(t("New archive"), () => goCreate([])),
      button(t("Open from a link…"), () => actions.openURLDialog(), { kind: "quiet", disabled: !actions.openURLDialog }),
      button(t("Extract several…"), () => actions.extractManyDialog(), { kind: "quiet", disabled: !actions.extractManyDialog }),
    ),
  );
  $("view").replaceChildren(h("div", { class: "home" }, main, panel));
  api("recent").then(
    (list) => {
      if (state.view !== "home" || !panel.isConnected) return;
      fillRecent(panel, Array.isArray(list) ? list : []);
    },
    () => {},
  );
}

export function fillRecent(panel, list) {
  if (!list.length) {
    panel.append(h("p", { class: "note" }, t("Archives you open will appear here.")));
    return;
  }
  for (const r of list) {
    const where = isURL(r.path) ? hostOf(r.path) : dirName(r.path);
    panel.append(
      h(
        "button",
        {
          type: "button",
          class: "recent-item" + (r.exists ? "" : " missing"),
          title: r.exists ? r.path : t("{path} (missing)", { path: r.path }),
          onclick: () => {
            if (r.exists) openArchive(r.path);
            else toast(t("{name} is no longer at {path}", { name: r.name, path: dirName(r.path) || r.path }), "error");
          },
        },
        icon("i-box", 30),
        h("span", { class: "text" }, h("span", { class: "name" }, r.name), h("span", { class: "where" }, where)),
      ),
    );
  }
  panel.append(
    h(
      "button",
      {
        type: "button",
        class: "link",
        onclick: () => api("recent/clear", {}).then(() => state.view === "home" && renderHome(), () => {}),
      },
      t("Clear list"),
    ),
  );
}

views.home = renderHome;
