#!/usr/bin/env bash
# Makes the container benchmark's corpus, a few hundred MB of text, source, binaries, audio,
# images and a database, from files that Debian packages install (installed here when missing),
# each group capped in sorted order so the same packages give the same tree. It is kept in
# the user's cache folder, outside the repository, and made again only when its recipe
# changes. Prints the tree's path; everything else goes to standard error.
set -euo pipefail
recipe=1
cache="${XDG_CACHE_HOME:-$HOME/.cache}/morwend/bench-corpus"
tree="$cache/tree"
if [ -f "$cache/done-$recipe" ]; then
  echo "$tree"
  exit 0
fi

packages=(python3-doc sound-theme-freedesktop fluid-soundfont-gm gnome-backgrounds desktop-base geoip-database
  sqlite3 manpages-dev)
# shellcheck source=bench/packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
ensure_packages "${packages[@]}"

rm -rf "$cache"
mkdir -p "$tree"

# The groups: each copies whole files (man pages unpacked) in sorted order until its limit.
# One process does all the copying: a process per file made this take hours on a loaded
# machine. The lists are what `find ... -type f | LC_ALL=C sort` gives, the images' test
# included as find reads it (png, jpg and jpeg of any type, webp files only), and a file is
# taken when it is a readable regular file once links are followed.
python3 - "$tree" <<'PY' >&2
import fnmatch, gzip, os, shutil, sys

tree = sys.argv[1]
MiB = 1 << 20


def walk(roots, test=lambda path, isfile: isfile, flat=False):
    found = []
    for root in roots:
        if not os.path.isdir(root) or os.path.islink(root):  # find does not follow a linked root
            continue
        if flat:
            listing = [(root, os.listdir(root))]
        else:
            listing = ((d, dirs + files) for d, dirs, files in os.walk(root))
        for d, names in listing:
            for name in names:
                path = os.path.join(d, name)
                if test(path, os.path.isfile(path) and not os.path.islink(path)):
                    found.append(path)
    return sorted(found, key=lambda f: f.encode("utf-8", "surrogateescape"))


def group(name, limit, files):
    total = count = 0
    for f in files:
        if not os.path.isfile(f) or not os.access(f, os.R_OK):
            continue
        dst = os.path.join(tree, name, f.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if "/man/" in f and f.endswith(".gz"):
            dst = dst[:-3]
            try:
                with gzip.open(f) as src, open(dst, "wb") as out:
                    shutil.copyfileobj(src, out)
            except (OSError, EOFError):
                continue
        else:
            shutil.copyfile(f, dst)
        total += os.path.getsize(dst)
        count += 1
        if total >= limit:
            break
    print(f"{name}: {count} files, {total} bytes")


def picture(path, isfile):
    base = os.path.basename(path)
    if any(fnmatch.fnmatchcase(base, p) for p in ("*.png", "*.jpg", "*.jpeg")):
        return True
    return fnmatch.fnmatchcase(base, "*.webp") and isfile


group("text", 90 * MiB, walk(["/usr/share/doc/python3-doc/html", "/usr/share/man/man1", "/usr/share/man/man3"]))
group("source", 70 * MiB, walk(["/usr/include"]))
group("binaries", 60 * MiB, walk(["/usr/lib/x86_64-linux-gnu", "/usr/bin"], flat=True))
group("audio", 40 * MiB, walk(["/usr/share/sounds", "/usr/share/sounds/sf2"]))
group("images", 40 * MiB, walk(["/usr/share/backgrounds", "/usr/share/desktop-base"], picture))
PY

# A database: the GeoIP tables as shipped, and an SQLite file built from generated rows
# (the same rows and the same SQLite give the same file).
mkdir -p "$tree/database"
cp /usr/share/GeoIP/GeoIP.dat "$tree/database/" 2>/dev/null || true
awk 'BEGIN { srand(26); for (i = 1; i <= 300000; i++)
  printf "%d,customer %d,city %d,%d.%02d,%s\n", i, int(rand() * 50000), int(rand() * 900), int(rand() * 10000),
    int(rand() * 100), (rand() < 0.5 ? "open" : "closed") }' >"$cache/rows.csv"
sqlite3 "$tree/database/orders.sqlite" <<SQL
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, city TEXT, amount REAL, state TEXT);
CREATE INDEX by_customer ON orders(customer);
.mode csv
.import $cache/rows.csv orders
SQL
rm -f "$cache/rows.csv"
du -sb "$tree" >&2
touch "$cache/done-$recipe"
echo "$tree"
