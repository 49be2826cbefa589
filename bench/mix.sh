#!/usr/bin/env bash
# Makes the mixed tree for the level-5 speed rows, about 254 MB in eleven top-level items,
# each one kind of data, all from what Debian packages install (installed here when missing):
#
#   csource.tar           61 MB of C (.c, .h) from the kernel source package's tarball
#   html.tar              32 MB of the Python documentation's HTML pages
#   words.txt             the huge American English word list
#   unicode.sqlite        a 30 MB SQLite database of the Unicode character and Unihan tables
#   libLLVM-15.text       32 MiB of x86-64 code: the LLVM library's .text section from its start
#   speech.wav            41 MB of 16-bit stereo speech, 22,050 Hz, spoken by espeak-ng
#   image-2048x1536.rgba  a 2048 x 1536 RGBA image (12.6 MB) cut from a packaged wallpaper
#   png.tar               20 MB of PNG files (icon themes, documentation pictures, backgrounds)
#   jar-whl.tar           15 MB of jar and wheel files (Java libraries, Python's bundled wheels)
#   pdf.tar               7 MB of PDF manuals
#   jpeg.tar              1.4 MB of JPEG pictures from documentation
#
# Every group takes whole files in sorted (byte) order until its limit; the tars are GNU tar
# with names sorted and times, owners and groups fixed, so the same packages give the same
# tree. It is kept in the user's cache folder, outside the repository, and made again only
# when its recipe changes. Prints the tree's path; everything else goes to standard error.
set -euo pipefail
recipe=1
cache="${XDG_CACHE_HOME:-$HOME/.cache}/morwend/bench-mix"
tree="$cache/tree"
if [ -f "$cache/done-$recipe" ]; then
  echo "$tree"
  exit 0
fi

packages=(linux-source-6.1 python3.11-doc wamerican-huge unicode-data libllvm15 espeak-ng python3 python3-pil
  lomiri-wallpapers-20.04 adwaita-icon-theme imagemagick-6-common ghostscript-doc desktop-base oxygen-icon-theme
  libguava-java libcommons-lang3-java libmaven3-core-java junit4 libjlha-java libwagon-http-shaded-java
  python3-pip-whl python3-setuptools-whl libtasn1-doc shared-mime-info tar xz-utils)
# shellcheck source=bench/packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"
ensure_packages "${packages[@]}"

rm -rf "$cache"
mkdir -p "$tree" "$cache/work"
work="$cache/work"

# The kernel's C: the folders below, unpacked from the package's tarball (the rest of it is
# not needed), then their .c and .h files in sorted order up to 61 MB.
kernel=/usr/src/linux-source-6.1.tar.xz
folders=()
for d in block crypto fs include init ipc kernel lib mm net security sound virt; do folders+=("linux-source-6.1/$d"); done
tar -xJf "$kernel" -C "$work" "${folders[@]}"

# Debian's own python3 (with PIL and sqlite3), whatever python3 comes first on the path.
py=/usr/bin/python3

# The file lists of the tars, one NUL-ended name a line relative to the folder named on the
# list's first line. Groups as in bench/corpus.sh: sorted, regular files only, whole files
# until the tar they make reaches the limit (a header and the data in 512-byte records, and a
# long name's own header and records).
"$py" - "$work" <<'PY' >&2
import fnmatch, os, sys

work = sys.argv[1]
MB = 1000 * 1000


def walk(roots, patterns):
    found = []
    for root in roots:
        if not os.path.isdir(root) or os.path.islink(root):
            continue
        for d, _, files in os.walk(root):
            for name in files:
                path = os.path.join(d, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if any(fnmatch.fnmatchcase(name, p) for p in patterns):
                    found.append(path)
    return sorted(found, key=lambda f: f.encode("utf-8", "surrogateescape"))


def group(name, base, limit, files):
    total = count = 0
    with open(os.path.join(work, name + ".list"), "wb") as out:
        out.write(base.encode() + b"\n")
        for f in files:
            if not os.access(f, os.R_OK):
                continue
            rel = os.path.relpath(f, base).encode("utf-8", "surrogateescape")
            out.write(rel + b"\0")
            total += 512 + -(-os.path.getsize(f) // 512) * 512
            if len(rel) >= 100:
                total += 512 + -(-(len(rel) + 1) // 512) * 512
            count += 1
            if total >= limit:
                break
    print(f"{name}: {count} files, about {total} bytes as a tar")


src = os.path.join(work, "linux-source-6.1")
group("csource", work, 61 * MB, walk([src], ["*.c", "*.h"]))
group("html", "/", 32 * MB, walk(["/usr/share/doc/python3.11/html"], ["*.html"]))
group("png", "/", 20 * MB, walk(["/usr/share/icons/Adwaita", "/usr/share/doc/imagemagick-6-common",
                                 "/usr/share/doc/ghostscript", "/usr/share/desktop-base",
                                 "/usr/share/icons/oxygen"], ["*.png"]))
group("jar-whl", "/", 15 * MB, walk(["/usr/share/java"], ["*.jar"]) + walk(["/usr/share/python-wheels"], ["*.whl"]))
group("pdf", "/", 7 * MB, walk(["/usr/share/doc/ghostscript", "/usr/share/doc/libtasn1-doc",
                                     "/usr/share/doc/shared-mime-info"], ["*.pdf"]))
group("jpeg", "/", 1400 * 1000, walk(["/usr/share/doc/imagemagick-6-common"], ["*.jpg", "*.jpeg"]))
PY

for name in csource html png jar-whl pdf jpeg; do
  list="$work/$name.list"
  base=$(head -n 1 "$list")
  tail -n +2 "$list" | tar -cf "$tree/$name.tar" --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 \
    --numeric-owner --mode=u+rw,go+r,go-w --no-recursion -C "$base" --null -T -
done

cp /usr/share/dict/american-english-huge "$tree/words.txt"

# 32 MiB of x86-64 code: from the start of the library's .text section.
lib=/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
"$py" - "$lib" "$tree/libLLVM-15.text" <<'PY' >&2
import struct, sys

lib, out = sys.argv[1], sys.argv[2]
with open(lib, "rb") as f:
    data = f.read(64)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    f.seek(shoff)
    heads = [struct.unpack("<IIQQQQIIQQ", f.read(shentsize)) for _ in range(shnum)]
    f.seek(heads[shstrndx][4])
    names = f.read(heads[shstrndx][5])
    text = next(h for h in heads if names[h[0]:names.index(b"\0", h[0])] == b".text")
    size = 32 << 20
    if text[5] < size:
        sys.exit(f"{lib}: .text holds {text[5]} bytes, fewer than {size}")
    f.seek(text[4])
    with open(out, "wb") as o:
        o.write(f.read(size))
    print(f"x86 code: {size} bytes of {lib} from offset {text[4]:#x}")
PY

# Speech: espeak-ng reads the GPL version 3 (left channel, American voice) and version 2
# (right, British voice) at its own 22,050 Hz mono; the two are put side by side as 16-bit
# stereo and cut to 41 MB. The same espeak-ng gives the same samples.
espeak-ng -v en-us -w "$work/left.wav" -f /usr/share/common-licenses/GPL-3
espeak-ng -v en-gb -w "$work/right.wav" -f /usr/share/common-licenses/GPL-2
"$py" - "$work/left.wav" "$work/right.wav" "$tree/speech.wav" <<'PY' >&2
import array, sys, wave

frames = 41 * 1000 * 1000 // 4
chans = []
for path in sys.argv[1:3]:
    with wave.open(path) as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, 22050):
            sys.exit(f"{path}: not 16-bit mono at 22,050 Hz")
        if w.getnframes() < frames:
            sys.exit(f"{path}: {w.getnframes()} samples, fewer than {frames}")
        chans.append(array.array("h", w.readframes(frames)))
both = array.array("h", bytes(4 * frames))
both[0::2], both[1::2] = chans
with wave.open(sys.argv[3], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(22050)
    w.writeframes(both.tobytes())
print(f"speech: {frames} stereo frames, {frames / 22050:.1f} s")
PY

# The raw image: the middle 2048 x 1536 of a 4096 x 4096 wallpaper, as RGBA bytes (alpha 255).
"$py" - /usr/share/backgrounds/Infinite-Sea_by_Aury88.jpg "$tree/image-2048x1536.rgba" <<'PY' >&2
import sys
from PIL import Image

im = Image.open(sys.argv[1])
w, h = im.size
left, top = (w - 2048) // 2, (h - 1536) // 2
data = im.crop((left, top, left + 2048, top + 1536)).convert("RGBA").tobytes()
open(sys.argv[2], "wb").write(data)
print(f"image: {len(data)} bytes")
PY

# The database: the Unicode character table, then the Unihan fields in the files' order into
# an indexed table, committed every 10,000 rows until the file holds 30 MB. The same rows and
# the same SQLite give the same file.
"$py" - "$tree/unicode.sqlite" <<'PY' >&2
import bz2, glob, sqlite3, sys

MB = 1000 * 1000
db = sqlite3.connect(sys.argv[1])
db.executescript("""
PRAGMA page_size = 4096;
CREATE TABLE chars(cp INTEGER PRIMARY KEY, name TEXT, category TEXT, combining INTEGER, bidi TEXT,
  decomposition TEXT, digit TEXT, mirrored TEXT, old_name TEXT, upper INTEGER, lower INTEGER, title INTEGER);
CREATE TABLE unihan(id INTEGER PRIMARY KEY, cp INTEGER, field TEXT, value TEXT);
CREATE INDEX unihan_cp ON unihan(cp, field);
CREATE INDEX unihan_value ON unihan(field, value);
""")
hexint = lambda s: int(s, 16) if s else None
with open("/usr/share/unicode/UnicodeData.txt", encoding="utf-8") as f:
    rows = []
    for line in f:
        p = line.rstrip("\n").split(";")
        rows.append((int(p[0], 16), p[1], p[2], int(p[3]), p[4], p[5], p[8], p[9], p[10],
                     hexint(p[12]), hexint(p[13]), hexint(p[14])))
db.executemany("INSERT INTO chars VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
full = False
rows = []
for path in sorted(glob.glob("/usr/share/unicode/Unihan_*.txt.bz2")):
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, value = line.rstrip("\n").split("\t", 2)
            rows.append((int(cp[2:], 16), field, value))
            if len(rows) == 10000:
                db.executemany("INSERT INTO unihan(cp, field, value) VALUES (?,?,?)", rows)
                db.commit()
                rows = []
                pages, = db.execute("PRAGMA page_count").fetchone()
                if pages * 4096 >= 30 * MB:
                    full = True
                    break
    if full:
        break
if not full:
    sys.exit("the Unicode tables fill fewer than 30 MB")
db.close()
print(f"database: {pages * 4096} bytes")
PY

rm -rf "$work"
ls -l "$tree" >&2
du -sb "$tree" >&2
touch "$cache/done-$recipe"
echo "$tree"
