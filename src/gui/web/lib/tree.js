// The open archive's member tree: built from the listing's rows, with folder sums, and
// the lookups the views share (a member by path, the files under a member, the rows of
// the folder or the find, the selected members).
import { state } from "./state.js";

export function newFolder(name, path) {
  return { name, lname: name.toLowerCase(), path, dir: true, implied: true, size: 0, packed: 0, mtime: 0, children: new Map(), count: 0 };
}

export function buildTree(entries) {
  const root = newFolder("", "");
  root.implied = false;
  for (const e of entries) {
    const parts = String(e.n).split("/").filter((s) => s !== "");
    if (!parts.length) continue;
    const isDir = e.t === 1;
    let dir = root;
    const depth = isDir ? parts.length : parts.length - 1;
    for (let i = 0; i < depth; i++) {
      let c = dir.children.get(parts[i]);
      // A file in the way of a folder gives way to it; the list stays drawable.
      if (!c || !c.dir) {
        c = newFolder(parts[i], dir.path ? dir.path + "/" + parts[i] : parts[i]);
        dir.children.set(parts[i], c);
      }
      dir = c;
    }
    if (isDir) {
      dir.implied = false;
      dir.mtime = e.m || 0;
      continue;
    }
    const name = parts[parts.length - 1];
    dir.children.set(name, {
      name,
      lname: name.toLowerCase(),
      path: dir.path ? dir.path + "/" + name : name,
      dir: false,
      type: e.t,
      size: e.s,
      packed: e.p,
      mtime: e.m || 0,
      method: e.x || "",
      link: e.l || "",
    });
  }
  sumFolder(root);
  return root;
}

export function sumFolder(d) {
  let s = 0;
  let p = 0;
  let n = 0;
  for (const c of d.children.values()) {
    if (c.dir) {
      sumFolder(c);
      s += c.size;
      p += c.packed;
      n += c.count;
    } else {
      s += Math.max(0, c.size);
      p += Math.max(0, c.packed);
      n++;
    }
  }
  d.size = s;
  d.packed = p;
  d.count = n;
}

export function findNode(path) {
  let node = state.tree;
  if (!node) return null;
  for (const part of path.split("/")) {
    if (part === "") continue;
    node = node.dir ? node.children.get(part) : null;
    if (!node) return null;
  }
  return node;
}

export function nodeAt(path) {
  return findNode(path) || state.tree;
}

// A file member, as the listing's and the jobs' counts of files take it: links are
// members of their own kind, not files.
export function isFile(n) {
  return !n.dir && n.type !== 2 && n.type !== 3;
}

// Every member at and below `node` that isn't a folder: files and links.
export function filesUnder(node, out = []) {
  if (!node.dir) {
    out.push(node);
    return out;
  }
  for (const c of node.children.values()) filesUnder(c, out);
  return out;
}

export function currentRows() {
  if (!state.filter) return [...nodeAt(state.cwd).children.values()];
  const q = state.filter.toLowerCase();
  const out = [];
  const walk = (d) => {
    for (const c of d.children.values()) {
      if (c.lname.includes(q)) out.push(c);
      if (c.dir) walk(c);
    }
  };
  walk(state.tree);
  return out;
}

export function selectedNodes() {
  const out = [];
  for (const p of state.selected) {
    const n = findNode(p);
    if (n) out.push(n);
  }
  return out;
}
