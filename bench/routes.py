#!/usr/bin/env python3
"""Whole processes through the program's own routes beside the peers' commands.

Each measurement is one fresh `morwend-gui --serve` process asked for one job over the
loopback, as the page asks it ("/api/create", "/api/extract", "/api/test"), then told to
quit; its processor time (user + system, from wait4) is set beside the peer's whole
command on the same processor, in alternating order, over several rounds.

  zpaq  ZPAQ methods 1-5 on a mixed tree (40 % text, 40 % shared libraries, 20 % random),
        or with --kinds on trees of text alone or shared libraries alone: create against
        `zpaq a -mN -t1`, extract against `zpaq x -t1`.
  7z    the test and extract jobs on solid archives 7zz made, against `7zz t -mmt1` and
        `7zz x -mmt1`: LZMA2 of a folder (default: the benchmark corpus of scripts/mwf-corpus),
        BCJ2 with LZMA of x86 binaries (default: the first 32 MiB of shared libraries from
        /usr/lib/x86_64-linux-gnu, copied to build/bench-corpus/x86 once) and LZMA of text
        (default: the corpus's text part).
  list  "/api/open" of a tar of 100,000 members (Python's tarfile; names in nested folders,
        sizes varied) against `tar -tvf`: processor time and wall time of the whole
        process, from its start to its exit; this script, the client, runs on the same
        processor and reads the answer without decoding it.
  own   the create job at level 5 of the own container on several processors against
        `7zz a -mmtN` on the same ones, wall time and processor time, and the create job on
        one processor alone (default tree: the container corpus of bench/corpus.sh; the
        mixed tree of bench/mix.sh is the other). With --busy, how many processors each of
        the two many-processor runs kept busy and wanted, second by second; with --each, instead of
        those rows, each top-level item of the tree alone on one processor, its time and
        packed size.
  pair  the same level-5 create job on the same processors, this build against another
        (--against, the program of an older commit built the same way), one run of each in
        turn, the order swapped every pair (A B, B A, ...): each run's wall and processor
        time, archive size and share of seconds with fewer than N - 1 of N processors busy,
        then each build's mean and best.

Usage:
  bench/routes.py zpaq [--mib 16] [--methods 12345] [--kinds mixed,text,bin] [--rounds 3] [--cpu 7] [--work DIR]
  bench/routes.py 7z [--tree build/bench-corpus/mixed] [--text build/bench-corpus/text]
                     [--x86 build/bench-corpus/x86] [--x86-mib 32] [--only NAME] [--rounds 3] [--cpu 7] [--work DIR]
  bench/routes.py list [--members 100000] [--rounds 3] [--cpu 1] [--work DIR]
  bench/routes.py own [--tree DIR] [--cpus 4-7] [--cpu 7] [--level 5] [--rounds 3] [--busy] [--each] [--work DIR]
  bench/routes.py pair --against PROGRAM [--tree DIR] [--cpus 4-7] [--level 5] [--rounds 3] [--work DIR]
The program is build/rel/cmd/morwend-gui/morwend-gui unless MORWEND_GUI_BIN names another.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUI = os.environ.get("MORWEND_GUI_BIN", os.path.join(ROOT, "build/rel/cmd/morwend-gui/morwend-gui"))


def cpu_of(ru):
    return ru.ru_utime + ru.ru_stime


class Busy:
    """Samples a process's threads once a second while it runs, from the scheduler's counts
    (/proc/<pid>/task/*/schedstat: nanoseconds on a processor, nanoseconds waiting for one).
    For each second: how many processors' worth of time the threads ran ("busy"), and how
    many they ran or waited to run ("wanted"), the latter what they would have kept busy
    with no other program's work on their processors; and how many threads wanted more than
    half of that second."""

    def __init__(self, pid, interval=1.0):
        self.pid, self.interval = pid, interval
        self.samples = []  # (seconds since the start, busy, wanted, threads wanting)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def times(self):
        """(run, wait) nanoseconds by thread id; None once the process is gone."""
        out = {}
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return None
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    run, wait = f.read().split()[:2]
            except (OSError, ValueError):
                continue  # the thread ended between the listing and the read
            out[tid] = (int(run), int(wait))
        return out

    def run(self):
        t0 = time.monotonic()
        last, lt = self.times(), t0
        k = 1
        while last is not None and not self.stop.wait(max(0.0, t0 + k * self.interval - time.monotonic())):
            now, nt = self.times(), time.monotonic()
            if now is None:
                break
            dt = (nt - lt) * 1e9
            # A thread that ended within the second is missing from now: its last part is lost,
            # at most a second of one thread.
            ran = [(r - last.get(t, (0, 0))[0], w - last.get(t, (0, 0))[1]) for t, (r, w) in now.items()]
            self.samples.append((nt - t0, sum(r for r, _ in ran) / dt, sum(r + w for r, w in ran) / dt,
                                 sum(r + w > dt / 2 for r, w in ran)))
            last, lt = now, nt
            k += 1

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def few_busy(samples, cores):
    """How many sampled seconds had fewer than cores - 1 processors busy (below cores - 1.05,
    the counts being read a little after each second's end)."""
    return sum(1 for _, b, _, _ in samples if b < cores - 1 - 0.05)


def busy_report(name, samples, cores):
    """Prints a sampled run's timeline and the share of its seconds with fewer than cores - 1
    processors busy, and wanted (capped at cores); a second counts as such below
    cores - 1.05, the counts being read a little after each second's end."""
    if not samples:
        print(f"{name}: no samples")
        return
    low = cores - 1
    n = len(samples)
    few = few_busy(samples, cores)
    few_wanted = sum(1 for _, _, w, _ in samples if min(w, cores) < low - 0.05)
    busy = sum(b for _, b, _, _ in samples) / n
    wanted = sum(min(w, cores) for _, _, w, _ in samples) / n
    print(f"{name}: {n} seconds; processors busy {busy:.2f} on average, fewer than {low} of {cores} in {few} "
          f"({few / n:.0%}); wanted {wanted:.2f} on average, fewer than {low} in {few_wanted} ({few_wanted / n:.0%})")
    print("  second: busy/wanted (threads wanting more than half the second)")
    row = []
    for t, b, w, k in samples:
        row.append(f"{t:4.0f}:{b:4.2f}/{w:4.2f}({k})")
        if len(row) == 6:
            print("  " + "  ".join(row))
            row = []
    if row:
        print("  " + "  ".join(row))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_peer(cpu, argv, cwd, wall=False, busy=None):
    """Runs a peer's command on the processors cpu names ("7", "4-7"); gives its processor
    seconds (and, with wall, its wall-clock seconds too). With busy a list, the samples of
    its processors' use are put in it."""
    # Standard error to a file, not a pipe: a peer that writes much of it can't stall.
    with tempfile.TemporaryFile() as errf:
        t0 = time.monotonic()
        p = subprocess.Popen(["taskset", "-c", str(cpu)] + argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errf)
        sampler = Busy(p.pid) if busy is not None else None
        _, status, ru = os.wait4(p.pid, 0)
        if sampler:
            busy.extend(sampler.end())
        t = time.monotonic() - t0
        errf.seek(0)
        err = errf.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed: {err}")
    return (cpu_of(ru), t) if wall else cpu_of(ru)


class Served:
    """A fresh program serving the page on the loopback, pinned to one processor."""

    def __init__(self, cpu, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                   XDG_CACHE_HOME=home + "/.cache", XDG_STATE_HOME=home + "/.local/state")
        self.p = subprocess.Popen(["taskset", "-c", str(cpu), GUI, "--serve"], stdout=subprocess.PIPE, env=env)
        line = self.p.stdout.readline().decode().strip()
        if "/#t=" not in line:
            sys.exit(f"the program printed no page address: {line!r}")
        addr, self.token = line[len("http://"):].split("/#t=", 1)
        self.host, port = addr.rsplit(":", 1)
        self.port = int(port)

    def call(self, method, target, body=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=3600)
        data = json.dumps(body).encode() if body is not None else None
        c.request(method, target, body=data, headers={"X-Morwend-Token": self.token})
        r = c.getresponse()
        out = json.loads(r.read() or b"null")
        c.close()
        return r.status, out

    def job(self, target, body, poll=0.05):
        status, r = self.call("POST", target, body)
        if status != 200 or "job" not in r:
            sys.exit(f"{target} refused: {status} {r}")
        while True:
            time.sleep(poll)
            _, st = self.call("GET", "/api/job?id=" + r["job"])
            if st.get("state") != "running":
                if st.get("state") != "done":
                    sys.exit(f"{target} ended {st}")
                return st

    def quit(self):
        """Ends the program; gives its processor seconds."""
        self.p.stdout.close()
        self.p.send_signal(signal.SIGTERM)
        _, _, ru = os.wait4(self.p.pid, 0)
        return cpu_of(ru)


def open_raw(s, path):
    """Posts "/api/open" for a path; gives the answer's bytes, undecoded."""
    c = http.client.HTTPConnection(s.host, s.port, timeout=3600)
    c.request("POST", "/api/open", body=json.dumps({"path": path}).encode(), headers={"X-Morwend-Token": s.token})
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200:
        sys.exit(f"/api/open refused: {r.status} {body[:300]!r}")
    return body


def ours(cpu, home, target, body, wall=False, busy=None):
    """One job in a fresh program; its processor seconds, or with wall (wall, processor)
    seconds, the wall time from the program's start to its end. With busy a list, the
    samples of its processors' use while the job runs are put in it."""
    t0 = time.monotonic()
    s = Served(cpu, home)
    sampler = Busy(s.p.pid) if busy is not None else None
    s.job(target, body)
    if sampler:
        busy.extend(sampler.end())
    used = s.quit()
    return (time.monotonic() - t0, used) if wall else used


def copy_budget(roots, dst, budget, skip=(".gz", ".xz", ".bz2", ".zst", ".png")):
    """Copies regular files from the roots in sorted order until budget bytes."""
    os.makedirs(dst, exist_ok=True)
    n = 0
    for root in roots:
        for d, dirs, files in os.walk(root):
            dirs.sort()
            for f in sorted(files):
                src = os.path.join(d, f)
                if budget <= 0:
                    return
                if f.endswith(skip) or os.path.islink(src) or not os.path.isfile(src):
                    continue
                size = os.path.getsize(src)
                if size == 0 or size > budget:
                    continue
                shutil.copyfile(src, os.path.join(dst, f"{n:05d}-{f}"))
                n += 1
                budget -= size


TEXT = ["/usr/include", "/usr/share/perl", "/usr/share/cmake-3.25"]
LIBS = ["/usr/lib/x86_64-linux-gnu"]


def make_tree(tree, mib, kind="mixed"):
    if os.path.isdir(tree):
        return
    total = mib << 20
    if kind != "mixed":
        copy_budget(TEXT if kind == "text" else LIBS, tree + "/" + kind, total)
        return
    copy_budget(TEXT, tree + "/text", total * 40 // 100)
    copy_budget(LIBS, tree + "/bin", total * 40 // 100)
    os.makedirs(tree + "/random")
    rng = random.Random(47)
    left, i = total * 20 // 100, 0
    while left > 0:
        part = min(left, 4 << 20)
        with open(f"{tree}/random/r{i}.dat", "wb") as f:
            f.write(rng.randbytes(part))
        left -= part
        i += 1


def tree_size(tree):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)


def median(v):
    return sorted(v)[len(v) // 2]


def ratio_cell(peer, our):
    r = sorted(p / o for p, o in zip(peer, our))
    return f"{median(r):.2f}x ({r[0]:.2f}-{r[-1]:.2f}x)"


def zpaq_rows(a):
    lines = ["| tree | method | ours create | zpaq a -t1 | write ratio | ours extract | zpaq x -t1 | read ratio | sizes, ours / zpaq |",
             "|---|---|---|---|---|---|---|---|---|"]
    for kind in a.kinds.split(","):
        zpaq_kind_rows(a, kind, lines)
    print("\n".join(lines))


def zpaq_kind_rows(a, kind, lines):
    # The mixed tree keeps the name it always had, so that a work folder made before is reused.
    work = a.work if kind == "mixed" else os.path.join(a.work, kind)
    os.makedirs(work, exist_ok=True)
    tree = os.path.join(work, "tree")
    make_tree(tree, a.mib, kind)
    print(f"{kind} tree: {tree_size(tree):,} bytes", flush=True)
    home = os.path.join(a.work, "home")
    os.makedirs(home, exist_ok=True)
    for m in a.methods:
        ow, pw, orr, pr = [], [], [], []
        ours_arc, peer_arc = os.path.join(work, f"o{m}.zpaq"), os.path.join(work, f"p{m}.zpaq")
        for _ in range(a.rounds):
            for f in (ours_arc, peer_arc):
                if os.path.exists(f):
                    os.remove(f)
            ow.append(ours(a.cpu, home, "/api/create", {"inputs": [tree], "output": ours_arc, "method": m}))
            pw.append(run_peer(a.cpu, ["zpaq", "a", peer_arc, "tree", f"-m{m}", "-t1"], work))
            out = os.path.join(work, "ox")
            orr.append(ours(a.cpu, home, "/api/extract", {"archive": ours_arc, "dest": out}))
            shutil.rmtree(out)
            pr.append(run_peer(a.cpu, ["zpaq", "x", peer_arc, "-to", "px", "-t1", "-force"], work))
            shutil.rmtree(os.path.join(work, "px"))
            print(f"{kind} m{m}: create {ow[-1]:.2f}/{pw[-1]:.2f} s, extract {orr[-1]:.2f}/{pr[-1]:.2f} s", flush=True)
        sizes = f"{os.path.getsize(ours_arc):,} / {os.path.getsize(peer_arc):,}"
        lines.append(f"| {kind} | {m} | {median(ow):.2f} s | {median(pw):.2f} s | {ratio_cell(pw, ow)} | "
                     f"{median(orr):.2f} s | {median(pr):.2f} s | {ratio_cell(pr, orr)} | {sizes} |")


# The 7z rows: (name, archive file, tree argument, 7zz's method switches).
SEVENZ_ROWS = [
    ("LZMA2 of the corpus", "corpus-lzma2.7z", "tree", ["-m0=lzma2", "-mx=5", "-ms=on", "-mmt=8"]),
    ("BCJ2+LZMA of x86 binaries", "x86-bcj2.7z", "x86",
     ["-m0=BCJ2", "-m1=LZMA:d25", "-m2=LZMA:d19", "-m3=LZMA:d19", "-mb0:1", "-mb0s1:2", "-mb0s2:3", "-ms=on", "-mmt=8"]),
    ("LZMA of text", "text-lzma.7z", "text", ["-m0=LZMA", "-mx=5", "-ms=on", "-mmt=8"]),
]


def sevenz_rows(a):
    work = a.work
    if not os.path.isdir(a.x86):
        copy_budget(["/usr/lib/x86_64-linux-gnu"], a.x86, a.x86_mib << 20)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    lines = ["| archive | ours test | 7zz t -mmt1 | test ratio | ours extract | 7zz x -mmt1 | extract ratio |",
             "|---|---|---|---|---|---|---|"]
    for name, file, tree_arg, switches in SEVENZ_ROWS:
        if a.only and a.only not in file:
            continue
        tree = getattr(a, tree_arg)
        arc = os.path.join(work, file)
        if not os.path.exists(arc):
            subprocess.run(["7zz", "a", "-t7z"] + switches + [arc, "."], cwd=tree, check=True, stdout=subprocess.DEVNULL)
        print(f"{name}: {os.path.getsize(arc):,} bytes of {tree_size(tree):,}", flush=True)
        ot, pt, ox, px = [], [], [], []
        for _ in range(a.rounds):
            ot.append(ours(a.cpu, home, "/api/test", {"archive": arc}))
            pt.append(run_peer(a.cpu, ["7zz", "t", "-mmt1", arc], work))
            out = os.path.join(work, "ox")
            ox.append(ours(a.cpu, home, "/api/extract", {"archive": arc, "dest": out}))
            shutil.rmtree(out)
            px.append(run_peer(a.cpu, ["7zz", "x", "-mmt1", "-y", "-opx", arc], work))
            shutil.rmtree(os.path.join(work, "px"))
            print(f"  test {ot[-1]:.2f}/{pt[-1]:.2f} s, extract {ox[-1]:.2f}/{px[-1]:.2f} s", flush=True)
        lines.append(f"| {name} | {median(ot):.2f} s | {median(pt):.2f} s | {ratio_cell(pt, ot)} | "
                     f"{median(ox):.2f} s | {median(px):.2f} s | {ratio_cell(px, ox)} |")
    print("\n".join(lines))


def make_list_tar(path, members):
    """A tar of `members` members: about 1 % folders nested up to ten deep, the rest files
    spread over them, sizes from 0 to 8 KiB (log-uniform), every header in GNU form."""
    import io
    import tarfile
    rng = random.Random(100)
    words = ["alpha", "beta", "gamma", "delta", "src", "lib", "docs", "test", "data", "img", "util", "core"]
    dirs = []
    zero = bytes(1 << 13)
    with tarfile.open(path + ".part", "w", format=tarfile.GNU_FORMAT) as t:
        for i in range(members):
            if not dirs or rng.random() < 0.011:
                parent = rng.choice(dirs) + "/" if dirs and rng.random() < 0.8 else ""
                ti = tarfile.TarInfo(parent + rng.choice(words) + str(len(dirs)))
                ti.type, ti.mtime, ti.mode = tarfile.DIRTYPE, 1700000000, 0o755
                t.addfile(ti)
                dirs.append(ti.name)
                continue
            size = int(2 ** rng.uniform(0, 13)) - 1
            ti = tarfile.TarInfo(f"{rng.choice(dirs)}/file{i:06d}.{rng.choice(['txt', 'c', 'h', 'png', 'json'])}")
            ti.size, ti.mtime, ti.mode = size, 1700000000 + rng.randrange(10**7), 0o644
            t.addfile(ti, io.BytesIO(zero[:size]))
    os.rename(path + ".part", path)


def list_rows(a):
    work = a.work
    arc = os.path.join(work, f"list-{a.members}.tar")
    if not os.path.exists(arc):
        make_list_tar(arc, a.members)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    # The client shares the processor: its reading of the answer is part of the job.
    os.sched_setaffinity(0, {a.cpu})
    s = Served(a.cpu, home)
    listing = json.loads(open_raw(s, arc))
    s.quit()
    if len(listing["entries"]) != a.members or listing["truncated"]:
        sys.exit(f"the listing holds {len(listing['entries'])} rows, not {a.members}")
    print(f"archive: {os.path.getsize(arc):,} bytes, {a.members:,} members; answer {len(json.dumps(listing)):,} "
          f"bytes as decoded", flush=True)
    oc, ow, pc, pw = [], [], [], []
    for _ in range(a.rounds):
        t0 = time.monotonic()
        s = Served(a.cpu, home)
        n = len(open_raw(s, arc))
        oc.append(s.quit())
        ow.append(time.monotonic() - t0)
        c, w = run_peer(a.cpu, ["tar", "-tvf", arc], work, wall=True)
        pc.append(c)
        pw.append(w)
        print(f"list: processor {oc[-1]:.3f}/{pc[-1]:.3f} s, wall {ow[-1]:.3f}/{pw[-1]:.3f} s ({n:,} bytes)", flush=True)
    print("| what | ours processor | tar -tvf processor | ratio | ours wall | tar -tvf wall | ratio |")
    print("|---|---|---|---|---|---|---|")
    print(f"| /api/open, {a.members:,}-member tar | {min(oc):.3f} s | {min(pc):.3f} s | {min(pc) / min(oc):.2f}x "
          f"({ratio_cell(pc, oc)}) | {min(ow):.3f} s | {min(pw):.3f} s | {min(pw) / min(ow):.2f}x ({ratio_cell(pw, ow)}) |")


def cpu_count(cpus):
    n = 0
    for part in str(cpus).split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def own_rows(a):
    """The own container's create job at a level on a.cpus against `7zz a -mmtN` on the same
    processors, and the same job on a.cpu alone; each kind once per round, in turn."""
    work, tree = a.work, a.tree
    if not os.path.isdir(tree):
        sys.exit(f"no tree at {tree}: make it with bench/corpus.sh")
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    if a.each:
        return each_rows(a, home)
    n = cpu_count(a.cpus)
    print(f"tree: {tree_size(tree):,} bytes; level {a.level}; processors {a.cpus} ({n}) and {a.cpu}", flush=True)
    arc, peer = os.path.join(work, "own.morwend"), os.path.join(work, "peer.7z")
    runs = {"many": [], "peer": [], "one": []}
    sizes = {}
    body = {"inputs": [tree], "output": arc, "level": a.level}
    for r in range(a.rounds):
        for kind in ("many", "peer", "one"):
            for f in (arc, peer):
                if os.path.exists(f):
                    os.remove(f)
            subprocess.run(["sync"], check=False)
            busy = [] if a.busy and kind != "one" else None
            before = load()
            if kind == "peer":
                used, took = run_peer(a.cpus, ["7zz", "a", f"-mmt{n}", peer, "."], tree, wall=True, busy=busy)
                got = (took, used)
                sizes[kind] = os.path.getsize(peer)
            else:
                got = ours(a.cpus if kind == "many" else a.cpu, home, "/api/create", body, wall=True, busy=busy)
                sizes[kind] = os.path.getsize(arc)
            runs[kind].append(got)
            print(f"round {r + 1} {kind}: {got[0]:.2f} s wall, {got[1]:.2f} s processor, {sizes[kind]:,} bytes "
                  f"(load {before} before, {load()} after)", flush=True)
            if busy is not None:
                busy_report(f"round {r + 1} {kind}, processors busy", busy, n)
    best = {k: min(v) for k, v in runs.items()}  # best of the rounds by wall time
    print(f"| what | wall, best of {a.rounds} | processor | size |\n|---|---|---|---|")
    print(f"| ours, level {a.level}, {n} processors ({a.cpus}) | {best['many'][0]:.2f} s | {best['many'][1]:.2f} s | "
          f"{sizes['many']:,} |")
    print(f"| `7zz a -mmt{n}` ({a.cpus}) | {best['peer'][0]:.2f} s | {best['peer'][1]:.2f} s | {sizes['peer']:,} |")
    print(f"| ours, level {a.level}, 1 processor ({a.cpu}) | {best['one'][0]:.2f} s | {best['one'][1]:.2f} s | "
          f"{sizes['one']:,} |")
    print(f"against the peer: {best['peer'][0] / best['many'][0]:.2f}x; "
          f"{n} processors against 1: {best['one'][0] / best['many'][0]:.2f}x")


def pair_rows(a):
    """This build's create job against another build's, in turn on the same processors."""
    global GUI
    if not a.against or not os.access(a.against, os.X_OK):
        sys.exit("pair needs --against, the other build's morwend-gui")
    if not os.path.isdir(a.tree):
        sys.exit(f"no tree at {a.tree}: make it with bench/mix.sh or bench/corpus.sh")
    home = os.path.join(a.work, "home")
    os.makedirs(home, exist_ok=True)
    arc = os.path.join(a.work, "pair.morwend")
    n = cpu_count(a.cpus)
    builds = [("this", GUI), ("other", a.against)]
    runs = {name: [] for name, _ in builds}
    print(f"tree: {tree_size(a.tree):,} bytes; level {a.level}; processors {a.cpus}; other: {a.against}", flush=True)
    for r in range(a.rounds):
        for name, program in builds if r % 2 == 0 else builds[::-1]:
            GUI = program
            if os.path.exists(arc):
                os.remove(arc)
            subprocess.run(["sync"], check=False)
            before = load()
            busy = []
            took, used = ours(a.cpus, home, "/api/create", {"inputs": [a.tree], "output": arc, "level": a.level},
                              wall=True, busy=busy)
            low = few_busy(busy, n) / max(1, len(busy))
            runs[name].append((took, used, low))
            print(f"pair {r + 1} {name}: {took:.2f} s wall, {used:.2f} s processor, {os.path.getsize(arc):,} bytes, "
                  f"fewer than {n - 1} busy {low:.0%} (load {before} before, {load()} after)", flush=True)
    for name, got in runs.items():
        walls = [w for w, _, _ in got]
        print(f"{name}: mean {sum(walls) / len(walls):.2f} s, best {min(walls):.2f} s; fewer than {n - 1} busy "
              + ", ".join(f"{low:.0%}" for _, _, low in got))
    wins = sum(1 for t, o in zip(runs["this"], runs["other"]) if t[0] < o[0])
    print(f"this build faster in {wins} of {a.rounds} pairs")


def each_rows(a, home):
    """Each top-level item of the tree alone, as the only input of a create job on a.cpu."""
    items = sorted(os.listdir(a.tree), key=lambda f: f.encode("utf-8", "surrogateescape"))
    arc = os.path.join(a.work, "each.morwend")
    print(f"tree: {a.tree}, {len(items)} items; level {a.level}; processor {a.cpu}", flush=True)
    rows = []
    for item in items:
        path = os.path.join(a.tree, item)
        size = tree_size(path) if os.path.isdir(path) else os.path.getsize(path)
        best = None
        for r in range(a.rounds):
            if os.path.exists(arc):
                os.remove(arc)
            subprocess.run(["sync"], check=False)
            before = load()
            took, used = ours(a.cpu, home, "/api/create", {"inputs": [path], "output": arc, "level": a.level},
                              wall=True)
            packed = os.path.getsize(arc)
            print(f"{item} round {r + 1}: {took:.2f} s wall, {used:.2f} s processor, {packed:,} of {size:,} bytes "
                  f"(load {before} before, {load()} after)", flush=True)
            if best is None or took < best[0]:
                best = (took, used, packed)
        rows.append((item, size) + best)
    print(f"| item | size | wall, best of {a.rounds} | processor | MB/s | packed | ratio |\n|---|---|---|---|---|---|---|")
    for item, size, took, used, packed in rows:
        print(f"| {item} | {size:,} | {took:.2f} s | {used:.2f} s | {size / took / 1e6:.2f} | {packed:,} | "
              f"{packed / size:.3f} |")
    total = sum(r[2] for r in rows)
    print(f"sum of the items' wall times: {total:.2f} s; packed {sum(r[4] for r in rows):,} of "
          f"{sum(r[1] for r in rows):,} bytes")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["zpaq", "7z", "list", "own", "pair"])
    ap.add_argument("--members", type=int, default=100000)
    ap.add_argument("--mib", type=int, default=16)
    ap.add_argument("--methods", default="12345")
    ap.add_argument("--kinds", default="mixed", help="trees, comma-separated: mixed, text, bin")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=7)
    ap.add_argument("--tree")
    ap.add_argument("--text", default=os.path.join(ROOT, "build/bench-corpus/text"))
    ap.add_argument("--x86", default=os.path.join(ROOT, "build/bench-corpus/x86"))
    ap.add_argument("--x86-mib", type=int, default=32)
    ap.add_argument("--only", help="7z: only the archives whose file name holds this")
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--level", type=int, default=5)
    ap.add_argument("--busy", action="store_true", help="own: sample the processors busy in the many-processor runs")
    ap.add_argument("--each", action="store_true", help="own: each top-level item of the tree alone on --cpu")
    ap.add_argument("--against", help="pair: the other build's morwend-gui")
    ap.add_argument("--work")
    a = ap.parse_args()
    if not os.access(GUI, os.X_OK):
        sys.exit(f"no program at {GUI}: build it (see bench/README.md)")
    if a.work is None:
        a.work = tempfile.mkdtemp(prefix="morwend-routes-")
    os.makedirs(a.work, exist_ok=True)
    if a.tree is None:
        if a.what in ("own", "pair"):
            cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
            a.tree = os.path.join(cache, "morwend/bench-corpus/tree")
        else:
            a.tree = os.path.join(ROOT, "build/bench-corpus/mixed")
    {"zpaq": zpaq_rows, "7z": sevenz_rows, "list": list_rows, "own": own_rows, "pair": pair_rows}[a.what](a)


if __name__ == "__main__":
    main()
