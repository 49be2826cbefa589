// The settings view (appearance, extracting, saved passwords, keys, the desktop
// integration, about), the key dialogs other views open too, the Tools menu and the
// benchmark view.
import { state, api, isWindows } from "../lib/state.js";
import { t, tn, $, LANGUAGES, numFmt, percent, clauses } from "../lib/text.js";
import { saveSettings } from "../lib/settings.js";
import { h, button, toast, ask, openModal, closeModal, onModalClose, showMenu, pick, settleOnce } from "../lib/ui.js";
import { views, actions, show, render } from "../lib/render.js";
import { keyKind, LEVELS } from "../lib/controls.js";
import { runJob } from "../lib/jobs.js";

// ---------------------------------------------------------------- settings view

const section = (title, ...kids) => h("section", { class: "panel" }, h("h2", null, title), ...kids);

function checkSetting(key, label, hint) {
  const box = h("input", { type: "checkbox", checked: !!state.settings[key], onchange: () => saveSettings({ [key]: box.checked }) });
  return h("label", { class: "check" }, box, h("span", null, label, h("br"), h("span", { class: "hint" }, hint)));
}

function selectSetting(key, label, choices, after) {
  const sel = h(
    "select",
    {
      onchange: async () => {
        await saveSettings({ [key]: sel.value });
        if (after) after();
      },
    },
    choices.map(([value, text]) => h("option", { value, selected: (state.settings[key] || "") === value }, text)),
  );
  return h("label", { class: "field-label" }, label, sel);
}

export function renderSettings() {
  const win = isWindows();
  const passwords = h("div", { class: "passwords", role: "list", "aria-label": t("Saved passwords") });
  const keys = h("section", { class: "panel keys" });
  const integration = h("section", { class: "panel", hidden: true });
  const newPw = h("input", { type: "password", placeholder: t("Password"), "aria-label": t("New password"), autocomplete: "off" });
  const newNote = h("input", { type: "text", placeholder: t("What it's for (optional)"), "aria-label": t("Note") });
  const removeAll = button(
    t("Remove all"),
    async () => {
      const choice = await ask({
        title: t("Remove all saved passwords?"),
        buttons: [
          { label: t("Cancel"), value: "cancel" },
          { label: t("Remove all"), value: "all", primary: true },
        ],
      });
      if (choice !== "all") return;
      await api("passwords/remove", { all: true }).catch((e) => toast(e.message, "error"));
      drawPasswords(passwords);
    },
    { kind: "quiet danger" },
  );
  $("view").replaceChildren(
    h(
      "div",
      { class: "settings" },
      h("h1", null, t("Settings")),
      section(
        t("Appearance"),
        selectSetting("theme", t("Theme"), [
          ["system", t("Match the system")],
          ["light", t("Light")],
          ["dark", t("Dark")],
        ]),
        selectSetting(
          "language",
          t("Language"),
          LANGUAGES.map(([v, name]) => [v, v ? name : t(name)]),
          () => state.view === "settings" && render(),
        ),
      ),
      section(
        t("Extracting"),
        checkSetting(
          "smartExtract",
          t("Avoid doubled folders"),
          t("Extract all puts an archive in a folder named after it, unless it holds a single file or folder."),
        ),
        checkSetting(
          "bombGuard",
          t("Stop archives that expand enormously"),
          t("Asks before writing more than 1,000 times an archive's size (decompression bombs)."),
        ),
        win ? checkSetting("restorePermissions", t("Restore Windows permissions by default"), t("For archives that recorded them.")) : null,
      ),
      section(
        t("Passwords"),
        checkSetting(
          "trySavedPasswords",
          t("Try saved passwords automatically"),
          win ? t("Saved passwords are encrypted for your Windows account.") : t("Saved passwords are kept in a file only your account can read."),
        ),
        passwords,
        h(
          "form",
          {
            class: "row-form",
            onsubmit: async (e) => {
              e.preventDefault();
              if (!newPw.value) return;
              try {
                await api("passwords/add", { password: newPw.value, note: newNote.value });
              } catch (err) {
                toast(err.message, "error");
              }
              newPw.value = "";
              newNote.value = "";
              drawPasswords(passwords);
            },
          },
          newPw,
          newNote,
          h("button", { type: "submit", class: "btn" }, t("Add")),
        ),
        removeAll,
      ),
      keys,
      integration,
      section(t("About"), h("p", null, t("Morwend {v}", { v: state.info ? state.info.version : "" }))),
    ),
  );
  drawPasswords(passwords);
  renderKeySettings(keys);
  renderIntegration(integration);
}

export async function drawPasswords(list) {
  let rows;
  try {
    rows = await api("passwords");
  } catch (e) {
    list.replaceChildren(h("p", { class: "hint alert", role: "listitem" }, e.message));
    return;
  }
  if (!Array.isArray(rows) || !rows.length) {
    list.replaceChildren(
      h("p", { class: "hint", role: "listitem" }, t("No saved passwords yet. Tick “Remember this password” when you enter one, or add one here.")),
    );
    return;
  }
  list.replaceChildren(
    ...rows.map((p) => {
      const masked = "•".repeat(Math.min(12, [...p.password].length));
      const shown = h("span", { class: "mono secret", "aria-label": t("Password (hidden)") }, masked);
      let open = false;
      const toggle = button(
        t("Show"),
        () => {
          open = !open;
          shown.textContent = open ? p.password : masked;
          if (open) shown.removeAttribute("aria-label");
          else shown.setAttribute("aria-label", t("Password (hidden)"));
          toggle.textContent = open ? t("Hide") : t("Show");
        },
        { kind: "quiet" },
      );
      const remove = button(
        t("Remove"),
        async () => {
          await api("passwords/remove", { password: p.password }).catch((e) => toast(e.message, "error"));
          drawPasswords(list);
        },
        { kind: "quiet danger" },
      );
      remove.setAttribute("aria-label", t("Remove the password for {note}", { note: p.note || masked }));
      return h("div", { class: "pw-row", role: "listitem" }, shown, h("span", { class: "note", title: p.note || "" }, p.note || ""), toggle, remove);
    }),
  );
}

// ---------------------------------------------------------------- keys

const SHARE_TEXT = "Send this to anyone who should be able to encrypt archives for you. It can't open anything by itself.";

export async function renderKeySettings(el) {
  let keys;
  try {
    keys = await api("keys");
  } catch (e) {
    el.replaceChildren(h("h2", null, t("Keys")), h("p", { class: "hint alert" }, e.message));
    return;
  }
  keys = Array.isArray(keys) ? keys : [];
  const redraw = () => renderKeySettings(el);
  const row = (k) => {
    const name = h("div", null, h("span", { title: k.fingerprint || "" }, k.name), h("br"), keyKind(k));
    const showBtn = button(
      k.mine ? t("Share") : t("Show"),
      () =>
        k.mine
          ? showText(t("Your public key"), t(SHARE_TEXT), k.public)
          : showText(t("{name}'s public key", { name: k.name }), "", k.public),
      { kind: "quiet" },
    );
    const backup = k.mine
      ? button(
          t("Back up"),
          async () => {
            const choice = await ask({
              title: t("Back up your private key?"),
              text: t("Anyone with your private key can open every archive encrypted for you. Keep the copy somewhere safe, such as a password manager."),
              buttons: [
                { label: t("Cancel"), value: "cancel" },
                { label: t("Show it"), value: "show", primary: true },
              ],
            });
            if (choice !== "show") return;
            try {
              const r = await api("keys/export", { name: k.name });
              showText(t("Private key: {name}", { name: k.name }), "", r.secret, t("Keep this secret."));
            } catch (e) {
              toast(e.message, "error");
            }
          },
          { kind: "quiet" },
        )
      : h("span");
    const remove = button(
      t("Remove"),
      async () => {
        const choice = await ask({
          title: t("Remove {name}?", { name: k.name }),
          text: k.mine
            ? t("Archives encrypted for this key can't be opened without it. Back it up first if you may need it.")
            : t("You won't be able to encrypt archives for this person until you add their key again."),
          buttons: [
            { label: t("Cancel"), value: "cancel" },
            { label: t("Remove"), value: "remove", primary: true },
          ],
        });
        if (choice !== "remove") return;
        await api("keys/remove", { name: k.name }).catch((e) => toast(e.message, "error"));
        redraw();
      },
      { kind: "quiet danger" },
    );
    remove.setAttribute("aria-label", t("Remove {name}", { name: k.name }));
    return h("div", { class: "key-row" }, name, showBtn, backup, remove);
  };
  const mine = keys.filter((k) => k.mine);
  const others = keys.filter((k) => !k.mine);
  el.replaceChildren(
    h("h2", null, t("Keys")),
    h(
      "p",
      { class: "hint" },
      t(
        "Encrypt archives for people instead of with a password: each person opens them with their own private key. Morwend keys combine X25519 with ML-KEM, so they stay safe from future quantum computers. Your SSH keys in ~/.ssh are tried too.",
      ),
    ),
    h("h3", null, t("Your keys")),
    mine.length ? h("div", { class: "keys-list" }, mine.map(row)) : h("p", { class: "hint" }, t("You have no key yet. Make one so others can encrypt archives for you.")),
    h("h3", null, t("People")),
    others.length ? h("div", { class: "keys-list" }, others.map(row)) : h("p", { class: "hint" }, t("Add the public keys of people you send archives to.")),
    h(
      "div",
      { class: "row-buttons" },
      button(t("Make a key…"), async () => {
        const k = await keyForm(
          t("Make a key"),
          t("Morwend makes a key pair: a private key that stays on this computer and a public key you can share."),
          [{ key: "name", label: t("Name"), placeholder: t("For example, your name") }],
          t("Make key"),
          "keys/new",
        );
        if (!k) return;
        redraw();
        showText(t("Your public key"), t(SHARE_TEXT), k.public);
      }),
      button(t("Add a person…"), async () => {
        if (await addContactDialog()) redraw();
      }),
      button(t("Import a key…"), async () => {
        if (await importKeyDialog()) redraw();
      }),
    ),
  );
}

// A form of fields sent as one request; resolves to the answer, or null when cancelled.
// A failure whose code a hidden field waits for reveals that field.
export function keyForm(title, text, fields, submitLabel, path) {
  return new Promise((resolve) => {
    const finish = settleOnce(resolve);
    const error = h("p", { class: "hint alert", role: "alert", hidden: true });
    const controls = fields.map((f) => {
      const input = f.area
        ? h("textarea", { rows: "5", class: "mono", spellcheck: "false", placeholder: f.placeholder || null })
        : h("input", { type: f.secret ? "password" : "text", placeholder: f.placeholder || null, autocomplete: "off" });
      const label = h("label", { class: "field-label", hidden: !!f.hidden }, f.label, input);
      return { f, input, label };
    });
    const form = h(
      "form",
      {
        onsubmit: async (e) => {
          e.preventDefault();
          error.textContent = "";
          error.hidden = true;
          const body = {};
          for (const c of controls) body[c.f.key] = c.input.value.trim();
          try {
            const r = await api(path, body);
            closeModal();
            finish(r);
          } catch (err) {
            const waiting = controls.find((c) => c.f.reveal && c.f.reveal === err.code && c.label.hidden);
            if (waiting) {
              waiting.label.hidden = false;
              waiting.input.focus();
              error.textContent = t("This key is protected. Enter its passphrase.");
            } else {
              error.textContent = err.message;
            }
            error.hidden = false;
          }
        },
      },
      h("h2", null, title),
      text ? h("p", null, text) : null,
      controls.map((c) => c.label),
      error,
      h(
        "div",
        { class: "actions" },
        button(t("Cancel"), () => {
          closeModal();
          finish(null);
        }),
        h("button", { type: "submit", class: "btn primary" }, submitLabel),
      ),
    );
    openModal(form, true);
    onModalClose(() => finish(null));
  });
}

export function addContactDialog() {
  return keyForm(
    t("Add a person"),
    t(
      "Paste the public key they sent you. Morwend keys start with morwend1; SSH public keys (ssh-ed25519, ssh-rsa) work too but aren't safe from quantum computers.",
    ),
    [
      { key: "name", label: t("Name") },
      { key: "public", label: t("Public key"), area: true, placeholder: "morwend1…" },
    ],
    t("Add"),
    "keys/contact",
  );
}

export function importKeyDialog() {
  return keyForm(
    t("Import a private key"),
    t(
      "Paste a Morwend secret key (it starts with MORWEND-SECRET-KEY-1) or an OpenSSH private key. It is stored on this computer, protected like your saved passwords.",
    ),
    [
      { key: "name", label: t("Name") },
      { key: "secret", label: t("Private key"), area: true },
      { key: "passphrase", label: t("Passphrase"), secret: true, hidden: true, reveal: "passphrase" },
    ],
    t("Import"),
    "keys/import",
  );
}

// Shows a text to copy (a key), selected at once.
export function showText(title, text, value, warning) {
  const area = h("textarea", { rows: "6", class: "mono", readonly: true, spellcheck: "false" });
  area.value = value || "";
  const copy = button(
    t("Copy"),
    async () => {
      try {
        await navigator.clipboard.writeText(area.value);
      } catch {
        area.focus();
        area.select();
        document.execCommand("copy");
      }
      copy.textContent = t("Copied");
    },
    { kind: "primary" },
  );
  openModal(
    [
      h("h2", null, title),
      text ? h("p", null, text) : null,
      warning ? h("p", { class: "alert" }, warning) : null,
      area,
      h("div", { class: "actions" }, button(t("Close"), closeModal), copy),
    ],
    true,
  );
  area.focus();
  area.select();
}

// ---------------------------------------------------------------- desktop integration

export async function renderIntegration(el) {
  let st;
  try {
    st = await api("integration");
  } catch {
    st = null;
  }
  if (!st || !st.available) {
    el.remove();
    return;
  }
  const post = async (action) => {
    try {
      const next = await api("integration", { action });
      toast(t("Done"));
      draw(next);
    } catch (e) {
      toast(e.message, "error");
    }
  };
  const draw = (s) => {
    el.hidden = false;
    const defaults = Array.isArray(s.defaults) ? s.defaults : [];
    el.replaceChildren(
      ...[
        h("h2", null, t("Desktop integration")),
        h(
          "p",
          { class: "hint" },
          t(
            "Adds Morwend to the right-click menus of Dolphin, Nautilus and Nemo (Extract here, Extract to a folder, Add to an archive, Compress and email) and offers it under Open with for archives.",
          ),
        ),
        h(
          "div",
          { class: "int-row" },
          h("span", null, t("File manager menus")),
          s.menu ? h("span", { class: "ok" }, t("Installed")) : h("span", null, t("Not installed")),
          s.menu ? button(t("Remove"), () => post("uninstall")) : button(t("Install"), () => post("install"), { kind: "primary" }),
        ),
        s.menu
          ? h(
              "div",
              { class: "int-row" },
              h("span", null, t("Default app")),
              h("span", null, defaults.length ? t("Default for {types}", { types: defaults.join(", ") }) : t("Morwend is offered under Open with.")),
              button(t("Choose defaults…"), () => post("defaults")),
            )
          : null,
        s.exe ? h("p", { class: "hint" }, t("Registered program: {path}", { path: s.exe })) : null,
      ].filter((c) => c != null),
    );
  };
  draw(st);
}

// ---------------------------------------------------------------- tools menu and benchmark

export function toolsMenu(anchor) {
  const r = anchor.getBoundingClientRect();
  showMenu(
    r.left,
    r.bottom + 4,
    [
      { label: t("Extract several archives…"), run: () => actions.extractManyDialog && actions.extractManyDialog([]) },
      { label: t("Repair an archive…"), run: () => actions.repairArchive && actions.repairArchive("") },
      {
        label: t("Checksums of files…"),
        run: async () => {
          const paths = await pick("openFiles", t("Choose files"), "");
          if (paths && paths.length && actions.hashDialog) actions.hashDialog([], paths);
        },
      },
      "-",
      { label: t("Benchmark"), run: () => show("benchmark") },
    ],
    t("Tools"),
  );
}

// A benchmark method as the server names it, "Morwend 3 (Fast, strongest)": the name
// stays, the words of its level in brackets are the language's ("ZIP (Deflate)" names a
// method, which stays too).
const BENCH_WORDS = new Set([...LEVELS, "strongest"]);
export function benchLabel(label) {
  const m = /^(.+?) \(([^()]+)\)$/.exec(String(label || ""));
  if (!m) return String(label || "");
  const words = m[2].split(", ").map((w) => (BENCH_WORDS.has(w) ? t(w) : w));
  return t("{name} ({what})", { name: m[1], what: clauses(...words) });
}

export function benchRows(body, items) {
  let best = 1;
  for (const it of items) if (!it.error && it.pack_mbs > best) best = it.pack_mbs;
  const mbs = (v) => t("{n} MB/s", { n: numFmt.format(Math.round((v || 0) * 10) / 10) });
  body.replaceChildren(
    ...items.map((it) => {
      const head = h("th", { scope: "row" }, benchLabel(it.Label));
      if (it.error) return h("tr", null, head, h("td", { colspan: "4", class: "alert" }, it.error));
      const w = Math.max(1, (Math.log10(1 + (it.pack_mbs || 0)) / Math.log10(1 + best)) * 100);
      return h(
        "tr",
        null,
        head,
        h("td", { class: "num" }, percent((it.ratio || 0) * 100, 1)),
        h("td", { class: "num" }, mbs(it.pack_mbs)),
        h("td", { class: "num" }, mbs(it.unpack_mbs)),
        h("td", { class: "bar-cell" }, h("div", { class: "speed-bar", style: `width:${w.toFixed(1)}%` })),
      );
    }),
  );
}

export function renderBenchmark() {
  const body = h("tbody");
  // The run's progress sits above the table, not in a dialog over the rows it fills.
  const progress = h("div", { class: "bench-progress" });
  const runBtn = button(
    t("Run benchmark"),
    async () => {
      runBtn.disabled = true;
      const run = await runJob("benchmark", t("Benchmark"), {}, (items) => benchRows(body, items), progress);
      runBtn.disabled = false;
      if (!run) return;
      const st = run.status;
      benchRows(body, st.items || []);
      if (st.state === "done") {
        const cores = (st.result && st.result.cores) || (state.info && state.info.cores) || 1;
        run.parts.phase.textContent = tn(cores, "Finished. Speeds are for this computer, using {n} processor.", "Finished. Speeds are for this computer, using {n} processors.");
        run.parts.phase.classList.add("ok");
      } else if (st.state === "error") {
        run.parts.phase.textContent = t("Stopped with an error");
        run.parts.current.textContent = st.error || "";
      }
      const close = button(t("Close"), run.close, { kind: "primary" });
      run.parts.actions.replaceChildren(close);
      close.focus();
      if (st.state === "cancelled") run.close();
    },
    { kind: "primary" },
  );
  $("view").replaceChildren(
    h(
      "div",
      { class: "benchmark" },
      h("h1", null, t("Benchmark")),
      h(
        "p",
        null,
        t("Measures how small and how fast each method is on this computer, using a mix of text, logs, binary data and incompressible bytes. It takes about a minute."),
      ),
      runBtn,
      progress,
      h(
        "table",
        { class: "bench" },
        h(
          "thead",
          null,
          h(
            "tr",
            null,
            h("th", { scope: "col" }, t("Method")),
            h("th", { scope: "col", class: "num" }, t("Size")),
            h("th", { scope: "col", class: "num" }, t("Pack")),
            h("th", { scope: "col", class: "num" }, t("Unpack")),
            h("th", { scope: "col", class: "bar-cell" }, h("span", { class: "sr-only" }, t("Packing speed"))),
          ),
        ),
        body,
      ),
    ),
  );
}

views.settings = renderSettings;
views.benchmark = renderBenchmark;
Object.assign(actions, { toolsMenu, addContactDialog, importKeyDialog, showText });
