#!/usr/bin/env python3
"""Extracting many small files through the program's own route beside the peers.

Builds a tree of small files (default 40,000 files of 100 to 3,000 bytes in 400 folders,
the same bytes, modes and times on every run), packs it three ways (a tar by `tar`, a zip
by `zip` with deflate, a 7z by `7zz a -ms=off`, LZMA2 not solid) and extracts each archive
into a fresh folder and then once more over the tree it just made: ours as one
"/api/extract" job of a fresh `morwend-gui --serve` (policy "overwrite" for the second),
the peer (`tar -xf`, `unzip -q -o`, `7zz x -y`) on the same processors. Ours and the
peer's take turns, which goes first alternating by round; each row is the best of the
rounds by wall time (from the process's start to its end; ours includes the program's
start-up and the job's polling over the loopback). After every extraction the tree is
compared with the source: `diff -r`, then each file's mode and modification time.

Usage:
  bench/smallfiles.py [--files 40000] [--folders 400] [--rounds 3] [--cpus 4-7]
                      [--only tar,zip,7z] [--work DIR]
The program is build/rel/cmd/morwend-gui/morwend-gui unless MORWEND_GUI_BIN names another.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import routes  # noqa: E402  (Served, run_peer, load)

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an they "
         "you were her all she there would their we him been has when who will more no if out so said what up its "
         "about into than them can only other new some could time these two may then do first any my now such like "
         "our over man me even most made after also did many before must through back years where much your way "
         "archive folder member header block stream index record table value error").split()
BASE_TIME = 1_700_000_000


def make_tree(tree, files, folders):
    """The tree, made once: files spread evenly over folders (20 top-level folders, the
    rest below them), text of words with a run of random bytes now and then, sizes 100 to
    3,000 bytes, modes 0644 or 0755, times a second apart."""
    if os.path.isdir(tree):
        return
    rng = random.Random(1)
    tops = min(20, folders)
    dirs = []
    for i in range(folders):
        top = i % tops
        d = f"d{top:02d}" if i < tops else f"d{top:02d}/s{i // tops:03d}"
        dirs.append(d)
    tmp = tree + ".new"
    shutil.rmtree(tmp, ignore_errors=True)
    for d in dirs:
        os.makedirs(os.path.join(tmp, d))
    for n in range(files):
        size = rng.randint(100, 3000)
        parts, have = [], 0
        while have < size:
            if rng.random() < 0.05:
                p = rng.randbytes(rng.randint(8, 64))
            else:
                p = (rng.choice(WORDS) + " ").encode()
            parts.append(p)
            have += len(p)
        path = os.path.join(tmp, dirs[n % folders], f"f{n:05d}.txt")
        with open(path, "wb") as f:
            f.write(b"".join(parts)[:size])
        os.chmod(path, 0o755 if n % 17 == 0 else 0o644)
        t = BASE_TIME + n
        os.utime(path, (t, t))
    for d in sorted(dirs, key=len, reverse=True):
        os.utime(os.path.join(tmp, d), (BASE_TIME, BASE_TIME))
    os.rename(tmp, tree)


def make_archives(work, tree_name):
    """Each archive made once, by its own tool, of the folder tree_name in work."""
    out = {}
    tar = os.path.join(work, "tree.tar")
    if not os.path.exists(tar):
        subprocess.run(["tar", "-cf", tar + ".new", tree_name], cwd=work, check=True)
        os.rename(tar + ".new", tar)
    out["tar"] = tar
    z = os.path.join(work, "tree.zip")
    if not os.path.exists(z):
        subprocess.run(["zip", "-q", "-r", "-Z", "deflate", z + ".new.zip", tree_name], cwd=work, check=True)
        os.rename(z + ".new.zip", z)
    out["zip"] = z
    s = os.path.join(work, "tree.7z")
    if not os.path.exists(s):
        subprocess.run(["7zz", "a", "-bd", "-m0=lzma2", "-ms=off", s + ".new.7z", tree_name], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(s + ".new.7z", s)
    out["7z"] = s
    return out


PEERS = {
    "tar": lambda arc: ["tar", "-xf", arc],
    "zip": lambda arc: ["unzip", "-q", "-o", arc],
    "7z": lambda arc: ["7zz", "x", "-y", "-bd", arc],
}
PEER_NAMES = {"tar": "tar -xf", "zip": "unzip -q -o", "7z": "7zz x -y"}


def ours(cpus, home, archive, dest, overwrite):
    """One extract job in a fresh program pinned to cpus; its wall seconds from start to end."""
    t0 = time.monotonic()
    s = routes.Served(cpus, home)
    body = {"archive": archive, "dest": dest}
    if overwrite:
        body["policy"] = "overwrite"
    st = s.job("/api/extract", body, poll=0.005)
    s.quit()
    t = time.monotonic() - t0
    res = st.get("result") or {}
    if res.get("warnings"):
        sys.exit(f"/api/extract warned: {res.get('warnings')}")
    return t


def peer(cpus, kind, archive, dest):
    os.makedirs(dest, exist_ok=True)
    _, wall = routes.run_peer(cpus, PEERS[kind](archive), dest, wall=True)
    return wall


def same_tree(src, got):
    """diff -r, then modes and modification times of every file; exits on a difference."""
    d = subprocess.run(["diff", "-r", "-q", src, got], capture_output=True, text=True)
    if d.returncode != 0:
        sys.exit(f"{got} differs from {src}:\n{d.stdout[:2000]}{d.stderr[:500]}")
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        for f in files:
            a = os.lstat(os.path.join(root, f))
            b = os.lstat(os.path.join(got, rel, f))
            if (a.st_mode & 0o777) != (b.st_mode & 0o777) or int(a.st_mtime) != int(b.st_mtime):
                sys.exit(f"{got}/{rel}/{f}: mode {oct(b.st_mode)} time {b.st_mtime}, "
                         f"source mode {oct(a.st_mode)} time {a.st_mtime}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=40000)
    ap.add_argument("--folders", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--only", default="tar,zip,7z")
    ap.add_argument("--work", default=os.path.join(routes.ROOT, "build/bench-smallfiles"))
    a = ap.parse_args()
    if not os.access(routes.GUI, os.X_OK):
        sys.exit(f"no program at {routes.GUI}: build it first (see bench/README.md)")
    # The umask decides the modes both sides give; the source's are 0644 and 0755.
    os.umask(0o022)
    work = os.path.abspath(a.work)
    set_name = f"tree-{a.files}-{a.folders}"
    wset = os.path.join(work, set_name)
    os.makedirs(wset, exist_ok=True)
    make_tree(os.path.join(wset, "tree"), a.files, a.folders)
    archives = make_archives(wset, "tree")
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    src = os.path.join(wset, "tree")
    kinds = a.only.split(",")
    times = {(k, who, how): [] for k in kinds for who in ("ours", "peer") for how in ("fresh", "over")}
    print(f"{a.files} files in {a.folders} folders; processors {a.cpus}; load {routes.load()}", flush=True)
    for rnd in range(a.rounds):
        for k in kinds:
            order = ("ours", "peer") if (rnd + kinds.index(k)) % 2 == 0 else ("peer", "ours")
            for who in order:
                out = os.path.join(work, f"out-{who}")
                shutil.rmtree(out, ignore_errors=True)
                for how in ("fresh", "over"):
                    subprocess.run(["sync"], check=True)
                    if who == "ours":
                        t = ours(a.cpus, home, archives[k], out, how == "over")
                    else:
                        t = peer(a.cpus, k, archives[k], out)
                    times[(k, who, how)].append(t)
                    same_tree(src, os.path.join(out, "tree"))
                    print(f"round {rnd + 1} {k} {who} {how}: {t:.3f} s (load {routes.load()})", flush=True)
                shutil.rmtree(out)
    print()
    print(f"| archive | fresh folder: ours / peer | ratio | over the existing tree: ours / peer | ratio |")
    print("|---|---|---|---|---|")
    for k in kinds:
        cells = []
        for how in ("fresh", "over"):
            o, p = min(times[(k, "ours", how)]), min(times[(k, "peer", how)])
            cells.append(f"{o:.3f} / {p:.3f} s | {p / o:.2f}x")
        print(f"| {k} (`{PEER_NAMES[k]}`) | {cells[0]} | {cells[1]} |")
    print(f"\nload average at the end: {routes.load()}")


if __name__ == "__main__":
    main()
