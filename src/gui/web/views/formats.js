// The formats view: every file type the program recognises, searchable.
import { state } from "../lib/state.js";
import { t, tn, $, numFmt } from "../lib/text.js";
import { h } from "../lib/ui.js";
import { formatDesc, engineName } from "../lib/controls.js";
import { views } from "../lib/render.js";

export function renderFormats() {
  const all = (state.formats && state.formats.all) || [];
  const find = h("input", { type: "search", placeholder: t("Find a format or extension"), "aria-label": t("Find a format"), "data-autofocus": true });
  const count = h("p", { class: "count", "aria-live": "polite" });
  const body = h("tbody");
  // Descriptions, engines and categories in the user's language, as the format choice
  // shows them; a search finds a type by its English description and engine too.
  const shown = all.map((r) => ({ r, desc: formatDesc(r.Desc), engine: engineName(r.Engine), cat: r.Category ? t(r.Category) : "" }));
  const draw = () => {
    const q = find.value.trim().toLowerCase();
    const rows = q
      ? shown.filter(({ r, desc, engine }) => [r.Ext, desc, r.Desc, engine, r.Engine].some((s) => String(s || "").toLowerCase().includes(q)))
      : shown;
    const out = [];
    let cat = null;
    for (const { r, desc, engine, cat: c } of rows) {
      if (r.Category !== cat) {
        cat = r.Category;
        out.push(h("tr", { class: "category" }, h("th", { colspan: "4", scope: "colgroup" }, c)));
      }
      out.push(
        h(
          "tr",
          null,
          h("td", null, h("strong", null, r.Ext)),
          h("td", null, r.CanWrite ? h("span", { class: "badge ok" }, t("Open and create")) : h("span", { class: "badge" }, t("Open"))),
          h("td", null, engine),
          h("td", null, desc),
        ),
      );
    }
    body.replaceChildren(...out);
    count.textContent = q
      ? tn(rows.length, "{n} match", "{n} matches")
      : t("{n} file types, {w} can be created", { n: numFmt.format(all.length), w: numFmt.format(all.filter((r) => r.CanWrite).length) });
  };
  find.addEventListener("input", draw);
  $("view").replaceChildren(
    h(
      "div",
      { class: "formats" },
      h("h1", null, t("Formats")),
      h("p", { class: "lead" }, t("Every file type Morwend recognises. Files are identified by their contents, so renamed archives still open.")),
      h("div", { class: "field-row" }, find, count),
      h(
        "table",
        { class: "formats-table" },
        h(
          "thead",
          null,
          h("tr", null, [t("Extension"), t("Morwend can"), t("Engine"), t("Description")].map((c) => h("th", { scope: "col" }, c))),
        ),
        body,
      ),
    ),
  );
  draw();
  find.focus();
}

views.formats = renderFormats;
