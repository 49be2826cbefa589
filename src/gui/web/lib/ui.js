// Elements, toasts, the one dialog element with its questions, the file pickers and
// the pop-up menus.
import { api, joinPath } from "./state.js";
import { t, $, baseName, dirName } from "./text.js";

export const SVG_NS = "http://www.w3.org/2000/svg";
// Makes an element: attributes (on* are listeners, class, text), then children.
export function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "class") el.className = v;
      else if (k === "text") el.textContent = v;
      else el.setAttribute(k, v === true ? "" : v);
    }
  }
  for (const c of kids.flat()) if (c != null && c !== false) el.append(c);
  return el;
}

export function icon(id, px) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", id === "i-box" ? "0 0 64 64" : "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  if (px) {
    svg.setAttribute("width", px);
    svg.setAttribute("height", px);
    svg.style.width = svg.style.height = px + "px";
  }
  const use = document.createElementNS(SVG_NS, "use");
  use.setAttribute("href", "#" + id);
  svg.append(use);
  return svg;
}

export function button(label, onclick, opts = {}) {
  return h(
    "button",
    { type: "button", class: "btn" + (opts.kind ? " " + opts.kind : ""), title: opts.title, disabled: opts.disabled, onclick },
    opts.icon ? icon(opts.icon, 16) : null,
    label,
  );
}


export function toast(message, kind) {
  const el = h("div", { class: "toast" + (kind === "error" ? " error" : ""), role: kind === "error" ? "alert" : null }, message);
  $("toasts").append(el);
  setTimeout(() => el.remove(), kind === "error" ? 7000 : 3500);
}

// ---------------------------------------------------------------- dialogs

export let modalSeq = 0;

export function openModal(content, wide) {
  const dlg = $("modal");
  dlg.className = "modal" + (wide ? " wide" : "");
  dlg.replaceChildren(...[content].flat().filter((c) => c != null));
  labelModal(dlg);
  if (!dlg.open) dlg.showModal();
  const focus =
    dlg.querySelector("[data-autofocus]") ||
    dlg.querySelector("input:not([type=hidden]):not(:disabled)") ||
    dlg.querySelector("select") ||
    dlg.querySelector("textarea") ||
    dlg.querySelector(".btn.primary:not(:disabled)") ||
    dlg.querySelector("button:not(:disabled)");
  if (focus) focus.focus();
}

export function labelModal(dlg) {
  const head = dlg.querySelector("h2");
  if (head) {
    if (!head.id) head.id = "modalHead" + ++modalSeq;
    dlg.setAttribute("aria-labelledby", head.id);
  } else {
    dlg.removeAttribute("aria-labelledby");
  }
}

export function closeModal() {
  const dlg = $("modal");
  if (dlg.open) dlg.close();
  dlg.replaceChildren();
  delete dlg.dataset.locked;
}

export function onModalClose(fn) {
  const dlg = $("modal");
  const watch = () => {
    // A close that arrives after the next dialog has opened belonged to an earlier one.
    if (dlg.open) return;
    dlg.removeEventListener("close", watch);
    fn();
  };
  dlg.addEventListener("close", watch);
}

// A promise's resolve that takes the first answer only: a dialog ends once, whichever
// of its buttons, its form or its closing comes first.
export function settleOnce(resolve) {
  let done = false;
  return (v) => {
    if (done) return;
    done = true;
    resolve(v);
  };
}

export function ask({ title, text, list, buttons }) {
  return new Promise((resolve) => {
    const finish = settleOnce(resolve);
    const btns = buttons.map((b) =>
      button(b.label, () => {
        closeModal();
        finish(b.value);
      }, { kind: b.primary ? "primary" : "" }),
    );
    openModal([
      h("h2", null, title),
      text ? h("p", null, text) : null,
      list && list.length ? h("ul", null, list.map((s) => h("li", null, s))) : null,
      h("div", { class: "actions" }, btns),
    ]);
    onModalClose(() => finish(undefined));
  });
}

// Asks for the password of `name`; `wrong` when the last one failed, and `why` the
// failure's own text when it may as well be damage as a wrong password.
export function askPassword(name, wrong, why = "") {
  return new Promise((resolve) => {
    const finish = settleOnce(resolve);
    let keyPath = "";
    const input = h("input", { type: "password", id: "pwInput", autocomplete: "off", "data-autofocus": true });
    const keyName = h("span", { class: "note" });
    const remember = h("input", { type: "checkbox" });
    const unlock = async () => {
      let pw = input.value;
      if (keyPath) {
        try {
          pw = (await api("keyfile", { password: pw, path: keyPath })).password;
        } catch (e) {
          toast(e.message, "error");
          closeModal();
          finish(null);
          return;
        }
      }
      if (remember.checked && pw) api("passwords/add", { password: pw, note: name }).catch(() => {});
      closeModal();
      finish(pw);
    };
    const chooseKey = async () => {
      const paths = await pick("openFiles", t("Choose the key file"), "");
      if (paths && paths.length) {
        keyPath = paths[0];
        keyName.textContent = t("Key file: {name}", { name: baseName(keyPath) });
      }
    };
    const form = h(
      "form",
      {
        onsubmit: (e) => {
          e.preventDefault();
          unlock();
        },
      },
      h("h2", null, why ? t("Wrong password or damaged data") : wrong ? t("That password didn't work") : t("This archive is encrypted")),
      why
        ? h("p", { role: "alert" }, t("{name} couldn't be read: {error}. The password may be wrong, or the archive may be damaged. Check the password and try again.", { name, error: why }))
        : null,
      why ? null : h("p", null, wrong ? t("Check the password for {name} and try again.", { name }) : t("Enter the password for {name}.", { name })),
      h("div", { class: "field" }, h("label", { for: "pwInput" }, t("Password")), input),
      h("div", { class: "field-row" }, button(t("Key file…"), chooseKey), " ", keyName),
      h("label", { class: "check" }, remember, t("Remember this password")),
      h(
        "div",
        { class: "actions" },
        button(t("Cancel"), () => {
          closeModal();
          finish(null);
        }),
        h("button", { type: "submit", class: "btn primary" }, t("Unlock")),
      ),
    );
    openModal(form);
    onModalClose(() => finish(null));
  });
}

// Shows a form in the dialog; resolves to true on submit, false on Cancel or Escape.
// `check` may refuse a submit (returning false) and keep the dialog open.
export function formDialog(nodes, submitLabel, check, wide) {
  return new Promise((resolve) => {
    const finish = settleOnce(resolve);
    const form = h(
      "form",
      {
        onsubmit: (e) => {
          e.preventDefault();
          if (check && !check()) return;
          closeModal();
          finish(true);
        },
      },
      ...nodes,
      h(
        "div",
        { class: "actions" },
        button(t("Cancel"), () => {
          closeModal();
          finish(false);
        }),
        h("button", { type: "submit", class: "btn primary" }, submitLabel),
      ),
    );
    openModal(form, wide);
    onModalClose(() => finish(false));
  });
}

// Puts `text` on the clipboard and says so, naming `what` was copied.
export async function copyText(text, what) {
  try {
    await navigator.clipboard.writeText(text);
    toast(t("Copied {what}", { what }));
  } catch {
    toast(t("Couldn't copy to the clipboard."), "error");
  }
}

// ---------------------------------------------------------------- file choice

export async function pick(kind, title, start) {
  try {
    const r = await api("dialog", { kind, title, start: start || "" });
    if (r.cancelled) return null;
    if (!r.unsupported) {
      const paths = r.paths || [];
      return kind === "save" ? paths[0] || null : paths;
    }
  } catch (e) {
    toast(e.message, "error");
  }
  return browse(kind, title, start);
}

// The file browser of our own, over the folder-listing endpoint, for window modes
// without native dialogs.
export function browse(kind, title, start) {
  return new Promise((resolve) => {
    const dlg = $("modal");
    const outer = dlg.open
      ? { nodes: [...dlg.childNodes], wide: dlg.classList.contains("wide"), focus: document.activeElement }
      : null;
    let done = false;
    let cur = "";
    let sel = [];
    const onCancel = (e) => {
      e.preventDefault();
      finish(null);
    };
    const finish = (v) => {
      if (done) return;
      done = true;
      if (outer) {
        dlg.removeEventListener("cancel", onCancel);
        dlg.className = "modal" + (outer.wide ? " wide" : "");
        dlg.replaceChildren(...outer.nodes);
        labelModal(dlg);
        if (outer.focus && outer.focus.isConnected) outer.focus.focus();
      } else {
        closeModal();
      }
      resolve(v);
    };

    const drives = h("select", { "aria-label": t("Drive"), hidden: true, onchange: () => load(drives.value) });
    // Typing marks the field as the user's: a listing that arrives afterwards leaves it be.
    let typed = false;
    const pathField = h("input", {
      type: "text",
      "aria-label": t("Folder"),
      oninput: () => {
        typed = true;
      },
      onkeydown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          goTyped(pathField.value);
        }
      },
    });
    const list = h("div", {
      class: "browser-list",
      role: "listbox",
      "aria-label": t("Files"),
      "aria-multiselectable": kind === "openFiles" ? "true" : null,
    });
    const nameField =
      kind === "save"
        ? h("input", { type: "text", class: "browser-name", placeholder: t("File name"), "aria-label": t("File name") })
        : null;
    const confirmLabel = { openArchive: "Open", openFiles: "Add", openFolder: "Choose this folder", save: "Save" }[kind] || "Open";

    const markSelection = () => {
      for (const it of list.querySelectorAll("[data-path]")) it.setAttribute("aria-selected", sel.includes(it.dataset.path) ? "true" : "false");
    };
    const confirm = () => {
      if (kind === "openFolder") return finish([cur]);
      if (kind === "save") {
        if (!nameField.value) return nameField.focus();
        return finish(joinPath(cur, nameField.value));
      }
      if (kind === "openFiles" && !sel.length) return finish([cur]);
      finish(sel.slice());
    };
    const item = (label, iconId, attrs) =>
      h("button", Object.assign({ type: "button", class: "browser-item", role: "option" }, attrs), icon(iconId, 18), h("span", null, label));

    let loadSeq = 0; // each listing or typed path takes a number; only the latest lands
    // A typed path may name a file: that file is chosen as a double-click would choose
    // it ("save" takes its name and folder); anything else is listed as a folder.
    async function goTyped(path) {
      const seq = ++loadSeq;
      let st = null;
      if (path) {
        try {
          st = await api("fs/stat?path=" + encodeURIComponent(path));
        } catch {
          st = null;
        }
      }
      // A click in the list while the path was looked up has moved on already.
      if (done || seq !== loadSeq) return;
      if (st && st.exists && !st.dir) {
        if (kind === "save") {
          nameField.value = baseName(path);
          return load(dirName(path), true);
        }
        if (kind === "openFolder") return load(dirName(path), true);
        return finish([path]);
      }
      return load(path, true);
    }

    async function load(dir, fromField) {
      const seq = ++loadSeq;
      const hadFocus = list.contains(document.activeElement);
      let r;
      try {
        r = await api("fs/list?dir=" + encodeURIComponent(dir || ""));
      } catch (e) {
        if (seq === loadSeq) toast(e.message, "error");
        return;
      }
      if (done || seq !== loadSeq) return;
      cur = r.dir;
      if (!typed || fromField) {
        pathField.value = cur;
        typed = false;
      }
      sel = [];
      const roots = r.roots || [];
      drives.hidden = roots.length < 2;
      drives.replaceChildren(
        ...roots.map((d) => h("option", { value: d, selected: cur.toLowerCase().startsWith(d.toLowerCase()) }, d)),
      );
      const items = [];
      if (r.parent) items.push(item(t("Up one level"), "i-up", { onclick: () => load(r.parent) }));
      for (const e of r.entries || []) {
        if (e.name.startsWith(".")) continue;
        if (kind === "openFolder" && !e.dir) continue;
        const path = joinPath(cur, e.name);
        if (e.dir) {
          items.push(item(e.name, "i-folder", { onclick: () => load(path) }));
          continue;
        }
        items.push(
          item(e.name, "i-file", {
            "data-path": path,
            "aria-selected": "false",
            onclick: (ev) => {
              if (kind === "save") {
                nameField.value = e.name;
                return;
              }
              if (kind === "openFiles" && (ev.ctrlKey || ev.metaKey)) {
                sel = sel.includes(path) ? sel.filter((p) => p !== path) : sel.concat([path]);
              } else {
                sel = [path];
              }
              markSelection();
            },
            ondblclick: () => {
              if (kind !== "save") finish([path]);
            },
            onkeydown: (ev) => {
              // Enter on a file chooses it, as a double-click does.
              if (ev.key !== "Enter" || kind === "save") return;
              ev.preventDefault();
              finish([path]);
            },
          }),
        );
      }
      list.replaceChildren(...items);
      list.scrollTop = 0;
      // Entering a folder from the list keeps the keyboard in the list.
      if (hadFocus || document.activeElement === document.body) {
        const first = list.querySelector(".browser-item");
        if (first) first.focus();
      }
    }

    // Arrows, Home and End move through the list.
    list.addEventListener("keydown", (e) => {
      const items = [...list.querySelectorAll(".browser-item")];
      const i = items.indexOf(document.activeElement);
      if (i < 0 || !items.length) return;
      const j =
        e.key === "ArrowDown" ? Math.min(i + 1, items.length - 1)
        : e.key === "ArrowUp" ? Math.max(i - 1, 0)
        : e.key === "Home" ? 0
        : e.key === "End" ? items.length - 1
        : -1;
      if (j < 0) return;
      e.preventDefault();
      items[j].focus();
    });

    let startDir = start || "";
    if (kind === "save" && start) {
      nameField.value = baseName(start);
      startDir = dirName(start);
    }
    const content = [
      h("h2", null, title),
      h("div", { class: "browser-top" }, drives, pathField),
      list,
      nameField,
      h("div", { class: "actions" }, button(t("Cancel"), () => finish(null)), button(t(confirmLabel), confirm, { kind: "primary" })),
    ];
    if (outer) {
      dlg.addEventListener("cancel", onCancel);
      dlg.className = "modal wide";
      dlg.replaceChildren(...content.filter(Boolean));
      labelModal(dlg);
    } else {
      openModal(content, true);
      onModalClose(() => finish(null));
    }
    pathField.focus();
    load(startDir);
  });
}

// ---------------------------------------------------------------- pop-up menus

export let menu = null;

export function closeMenu(returnFocus) {
  if (!menu) return;
  const m = menu;
  menu = null;
  m.el.remove();
  document.removeEventListener("pointerdown", m.outside, true);
  window.removeEventListener("scroll", m.dismiss, true);
  window.removeEventListener("blur", m.dismiss);
  window.removeEventListener("resize", m.dismiss);
  if (returnFocus && m.prev && m.prev.isConnected) m.prev.focus();
}

export function showMenu(x, y, items, label) {
  closeMenu(false);
  const prev = document.activeElement;
  const el = h("div", { class: "menu", role: "menu", "aria-label": label });
  for (const it of items.filter(Boolean)) {
    if (it === "-") {
      el.append(h("hr", { role: "separator" }));
      continue;
    }
    el.append(
      h(
        "button",
        {
          type: "button",
          role: "menuitem",
          disabled: !!it.disabled,
          onclick: () => {
            closeMenu(true);
            if (it.run) it.run();
          },
        },
        h("span", { class: "label" }, it.label),
        it.key ? h("span", { class: "key" }, it.key) : null,
      ),
    );
  }
  const enabled = () => [...el.querySelectorAll("button:not(:disabled)")];
  el.addEventListener("keydown", (e) => {
    const list = enabled();
    const i = list.indexOf(document.activeElement);
    let next = null;
    if (e.key === "ArrowDown") next = list[(i + 1) % list.length];
    else if (e.key === "ArrowUp") next = list[(i - 1 + list.length) % list.length];
    else if (e.key === "Home") next = list[0];
    else if (e.key === "End") next = list[list.length - 1];
    else if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      closeMenu(true);
      return;
    }
    if (next) {
      e.preventDefault();
      next.focus();
    }
  });
  el.addEventListener("contextmenu", (e) => e.preventDefault());
  document.body.append(el);
  const r = el.getBoundingClientRect();
  el.style.left = Math.max(4, Math.min(x, window.innerWidth - r.width - 4)) + "px";
  el.style.top = Math.max(4, Math.min(y, window.innerHeight - r.height - 4)) + "px";
  const m = {
    el,
    prev,
    outside: (e) => {
      if (!el.contains(e.target)) closeMenu(false);
    },
    dismiss: () => closeMenu(false),
  };
  menu = m;
  document.addEventListener("pointerdown", m.outside, true);
  window.addEventListener("scroll", m.dismiss, true);
  window.addEventListener("blur", m.dismiss);
  window.addEventListener("resize", m.dismiss);
  const first = enabled()[0];
  if (first) first.focus();
}

// ---------------------------------------------------------------- views
