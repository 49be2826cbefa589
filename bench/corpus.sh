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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

rm -rf "$cache"
mkdir -p "$tree"

# group NAME LIMIT_BYTES FILES... : copies whole files (man pages unpacked) until LIMIT.
group() {
  local name=$1 limit=$2
  shift 2
  local dir="$tree/$name" total=0 i=0
  mkdir -p "$dir"
  for f in "$@"; do
    [ -f "$f" ] && [ -r "$f" ] || continue
    local dst="$dir/${f#/}"
    mkdir -p "$(dirname "$dst")"
    case "$f" in
      */man/*.gz) gzip -dc "$f" >"${dst%.gz}" 2>/dev/null || continue; dst="${dst%.gz}" ;;
      *) cp "$f" "$dst" ;;
    esac
    total=$((total + $(stat -c %s "$dst")))
    i=$((i + 1))
    [ "$total" -lt "$limit" ] || break
  done
  echo "$name: $i files, $total bytes" >&2
}

sorted() { find "$@" -type f 2>/dev/null | LC_ALL=C sort; }
MiB=$((1 << 20))
mapfile -t text < <(sorted /usr/share/doc/python3-doc/html /usr/share/man/man1 /usr/share/man/man3)
mapfile -t source < <(sorted /usr/include)
mapfile -t binaries < <(find /usr/lib/x86_64-linux-gnu /usr/bin -maxdepth 1 -type f 2>/dev/null | LC_ALL=C sort)
mapfile -t audio < <(sorted /usr/share/sounds /usr/share/sounds/sf2)
mapfile -t images < <(sorted /usr/share/backgrounds /usr/share/desktop-base -name '*.png' -o -name '*.jpg' \
  -o -name '*.jpeg' -o -name '*.webp')
group text $((90 * MiB)) "${text[@]}"
group source $((70 * MiB)) "${source[@]}"
group binaries $((60 * MiB)) "${binaries[@]}"
group audio $((40 * MiB)) "${audio[@]}"
group images $((40 * MiB)) "${images[@]}"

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
