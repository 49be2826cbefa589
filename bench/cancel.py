#!/usr/bin/env python3
"""How long a level-5 create job takes to end once it is cancelled, through the program's own
routes as the page asks it: "/api/create" of a tar of PNGs (by default about 225 MB, made
once with imagemagick's plasma images), then "/api/job/cancel" after a delay, and the job
polled every 10 ms until it has ended. Each row is one fresh `morwend-gui --serve` on the
processors --cpus names; it says the job's end state, the seconds from the cancel to the end,
and whether an archive or a part file stayed beside the target.

Usage:
  bench/cancel.py [--mib 225] [--cpus 0-3] [--delays 2,5,10,20] [--work DIR]
The program is build/rel/cmd/morwend-gui/morwend-gui unless MORWEND_GUI_BIN names another.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from routes import Served, load  # noqa: E402


def make_tar(work, mib):
    tar = os.path.join(work, f"pictures-{mib}.tar")
    if os.path.exists(tar):
        return tar
    pics = os.path.join(work, "pictures")
    os.makedirs(pics, exist_ok=True)
    total, i = 0, 0
    while total < mib << 20:
        p = os.path.join(pics, f"p{i:03d}.png")
        if not os.path.exists(p):
            subprocess.run(["convert", "-size", "1600x1200", "-seed", str(i), "plasma:fractal", p], check=True)
        total += os.path.getsize(p)
        i += 1
    subprocess.run(["tar", "--format=ustar", "-C", pics, "-cf", tar] + sorted(os.listdir(pics))[:i], check=True)
    return tar


def one(cpus, home, tar, out, delay):
    s = Served(cpus, home)
    try:
        status, r = s.call("POST", "/api/create", {"inputs": [tar], "output": out, "level": 5})
        if status != 200 or "job" not in r:
            sys.exit(f"/api/create refused: {status} {r}")
        time.sleep(delay)
        _, st = s.call("GET", "/api/job?id=" + r["job"])
        phase = st.get("bytesDone", 0)
        t0 = time.monotonic()
        s.call("POST", "/api/job/cancel", {"id": r["job"]})
        while True:
            _, st = s.call("GET", "/api/job?id=" + r["job"])
            if st.get("state") != "running":
                break
            time.sleep(0.01)
        took = time.monotonic() - t0
    finally:
        s.quit()
    folder = os.path.dirname(out)
    left = [n for n in os.listdir(folder) if n.endswith(".part") or n == os.path.basename(out)]
    return st.get("state"), took, phase, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=225)
    ap.add_argument("--cpus", default="0-3")
    ap.add_argument("--delays", default="2,5,10,20")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "morwend-cancel-bench"))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    tar = make_tar(a.work, a.mib)
    print(f"tar of PNGs: {os.path.getsize(tar) / 1e6:.0f} MB; processors {a.cpus}; load average {load()}")
    print("| cancelled after | bytes read by then | end state | cancel to end | left beside the target |")
    print("|---|---|---|---|---|")
    for d in [float(x) for x in a.delays.split(",")]:
        with tempfile.TemporaryDirectory(dir=a.work) as home:
            outdir = os.path.join(home, "out")
            os.makedirs(outdir)
            state, took, read, left = one(a.cpus, home, tar, os.path.join(outdir, "pictures.morwend"), d)
            print(f"| {d:g} s | {read / 1e6:.0f} MB | {state} | {took:.2f} s | {', '.join(left) or 'nothing'} |")


if __name__ == "__main__":
    main()
