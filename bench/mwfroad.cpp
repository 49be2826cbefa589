// mwf the way the program calls it, beside the zstd program: each run a process of its own
// that reads a file in the container's 16 MiB blocks (32 MiB at level 3) and makes one fresh
// Encode call per block, whose result is a fresh buffer as the engine gives it, or one
// DecodeInto call per block into the buffer the last block was decoded into, as the
// container's reader hands its spent block buffers back; against `zstd -1` / `zstd -d` on
// one thread, interleaved, on the same files. The input is read into one buffer that every
// block reuses, as a stream is read. Reports processor time (user + system, so page faults
// count) and wall time.
//
//   mwfroad_bench --corpus DIR [--reps N] [--level3] [--inputs text,code,audio,mixed]
//   mwfroad_bench --compress IN OUT LEVEL | --decompress IN OUT   one run, for profiles
//
// bench/mwfroad.sh builds it and runs it on the corpus. DIR is the tree of bench/corpus.sh;
// the inputs are tars of its source, binaries and audio folders and of the whole tree.
// --level3 adds mwf 3 decode against `zstd -19 -d`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "childrun.h"
#include "core/bigbuf.h"
#include "core/tempname.h"
#include "mwf/mwf.h"

namespace {

using namespace morwend;
namespace fs = std::filesystem;

// n bytes through read or write, however many calls that takes.
template <class Buf, class Op>
bool whole(Op op, int fd, Buf* p, size_t n) {
  while (n) {
    ssize_t r = op(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool readAll(int fd, uint8_t* p, size_t n) { return whole(::read, fd, p, n); }
bool writeAll(int fd, const uint8_t* p, size_t n) { return whole(::write, fd, p, n); }

// Compresses in to out block by block, as a stream: the file is read into one buffer that
// each block reuses, and every block is a fresh Encode call with a fresh result.
// Frame per block: plain size and stream size (8 bytes each), then the stream.
int compressFile(const std::string& in, const std::string& out, int level, size_t block) {
  int fi = ::open(in.c_str(), O_RDONLY), fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fi < 0 || fo < 0) return 1;
  uint64_t left = static_cast<uint64_t>(fs::file_size(in));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[std::min<uint64_t>(left, block)]);
  while (left) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block));
    std::span<const uint8_t> b(buf.get(), n);
    if (!readAll(fi, buf.get(), n)) return 1;
    auto s = mwf::Encode(b, level);
    if (!s) return 1;
    uint64_t head[2] = {n, s->size()};
    if (!writeAll(fo, reinterpret_cast<uint8_t*>(head), sizeof head) || !writeAll(fo, s->data(), s->size())) return 1;
    left -= n;
  }
  return ::close(fo) == 0 ? 0 : 1;
}

int decompressFile(const std::string& in, const std::string& out) {
  int fi = ::open(in.c_str(), O_RDONLY), fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fi < 0 || fo < 0) return 1;
  uint64_t head[2];
  std::unique_ptr<uint8_t[]> s;
  size_t cap = 0;
  std::vector<uint8_t> b;  // the block buffer, handed back block after block as the container's reader does
  while (readAll(fi, reinterpret_cast<uint8_t*>(head), sizeof head)) {
    // Stored bytes are never more than the block's plain bytes, so one buffer serves them all.
    if (cap < head[1]) {
      cap = core::hugeSize(std::max(head[0], head[1]));
      s.reset(new uint8_t[cap]);
      core::adviseHuge(s.get(), cap);  // as the container's reader sets its buffers aside
    }
    if (!readAll(fi, s.get(), head[1])) return 1;
    if (mwf::DecodeInto({s.get(), head[1]}, head[0], b) || !writeAll(fo, b.data(), b.size())) return 1;
  }
  return ::close(fo) == 0 ? 0 : 1;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? 0 : 1; }

struct Row {
  std::string what;
  std::vector<double> ours, peer;  // processor seconds
  std::vector<double> oursWall, peerWall;
  double bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const Row& r) {
  std::vector<double> ratios;
  for (size_t i = 0; i < r.ours.size(); i++) ratios.push_back(r.peer[i] / r.ours[i]);
  std::sort(ratios.begin(), ratios.end());
  double mb = r.bytes / 1e6;
  std::printf("%-28s ours %7.1f MB/s (wall %7.1f)  peer %7.1f MB/s (wall %7.1f)  ratio %.2fx (%.2f-%.2f), wall %.2fx\n",
              r.what.c_str(), mb / median(r.ours), mb / median(r.oursWall), mb / median(r.peer),
              mb / median(r.peerWall), median(ratios), ratios.front(), ratios.back(),
              median(r.peerWall) / median(r.oursWall));
  std::fflush(stdout);
}

// Alternates ours and the peer, starting with each in turn.
void race(Row& row, int reps, const std::function<int()>& ours, const std::function<int()>& peer) {
  for (int i = 0; i < reps; i++) {
    for (int k = 0; k < 2; k++) {
      bool mine = (i + k) % 2 == 0;
      auto c = bench::runChild(mine ? ours : peer);
      if (!c.ok) {
        std::fprintf(stderr, "%s: %s run failed\n", row.what.c_str(), mine ? "our" : "peer");
        std::exit(1);
      }
      (mine ? row.ours : row.peer).push_back(c.cpu);
      (mine ? row.oursWall : row.peerWall).push_back(c.wall);
    }
  }
  report(row);
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus;
  int reps = 5;
  bool level3 = false;
  std::string only;  // comma-separated keys of the inputs to run (all when empty)
  if (argc == 5 && std::string(argv[1]) == "--compress") {
    int level = std::atoi(argv[4]);
    return compressFile(argv[2], argv[3], level, level >= 3 ? 32 << 20 : 16 << 20);
  }
  if (argc == 4 && std::string(argv[1]) == "--decompress") return decompressFile(argv[2], argv[3]);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--corpus" && i + 1 < argc)
      corpus = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--level3")
      level3 = true;
    else if (a == "--inputs" && i + 1 < argc)
      only = argv[++i];
  }
  if (corpus.empty()) {
    // scripts/bench runs every benchmark without arguments: this one needs its corpus.
    std::fprintf(stderr,
                 "mwfroad_bench --corpus DIR [--reps N] [--level3] [--inputs LIST]: no corpus given, nothing run "
                 "(bench/mwfroad.sh makes it and runs this)\n");
    return 0;
  }
  // Our runs are processes of their own too, started afresh as the peer's are: a forked copy
  // of this one would carry its heap and the allocator's settings.
  std::string self = "'";
  self.append(fs::read_symlink("/proc/self/exe").string()).append("'");
  auto tmp = core::createTempDir(core::tempDir(), "mwfroad-*");
  if (!tmp) return 1;
  const std::string work = *tmp;
  struct Input {
    const char* key;
    const char* name;
    std::string dir;
  };
  const std::vector<Input> inputs = {{"text", "C text", "source"},
                                     {"code", "x86 code", "binaries"},
                                     {"audio", "audio", "audio"},
                                     {"mixed", "mixed tar", "."}};
  for (const Input& in : inputs) {
    std::string wanted = "," + only + ",", key = ",";
    key.append(in.key).append(",");
    if (!only.empty() && wanted.find(key) == std::string::npos) continue;
    std::string tar = work + "/in.tar", ours = work + "/o.mwf", theirs = work + "/o.zst", back = work + "/back";
    if (shell("tar -cf '" + tar + "' -C '" + corpus + "' '" + in.dir + "'") != 0) return 1;
    double bytes = static_cast<double>(fs::file_size(tar));
    // The compressed files that the decode rows read, and a round trip of each.
    if (compressFile(tar, ours, 1, 16 << 20) || decompressFile(ours, back) ||
        shell("cmp -s '" + tar + "' '" + back + "'") ||
        shell("zstd -q -f -1 --single-thread '" + tar + "' -o '" + theirs + "'")) {
      std::fprintf(stderr, "%s: round trip failed\n", in.name);
      return 1;
    }
    std::printf("%s: %.1f MB; mwf 1 %.2f %%, zstd -1 %.2f %%\n", in.name, bytes / 1e6,
                100.0 * double(fs::file_size(ours)) / bytes, 100.0 * double(fs::file_size(theirs)) / bytes);
    Row c, d;
    c.what = std::string("mwf 1 compress, ") + in.name;
    d.what = std::string("mwf 1 decompress, ") + in.name;
    c.bytes = d.bytes = bytes;
    race(
        c, reps, [&] { return shell(self + " --compress '" + tar + "' '" + work + "/c.mwf' 1"); },
        [&] { return shell("zstd -q -f -1 --single-thread '" + tar + "' -o '" + work + "/c.zst'"); });
    race(
        d, reps, [&] { return shell(self + " --decompress '" + ours + "' '" + work + "/d1'"); },
        [&] { return shell("zstd -q -f -d '" + theirs + "' -o '" + work + "/d2'"); });
    if (level3) {
      if (compressFile(tar, ours, 3, 32 << 20) || shell("zstd -q -f -19 -T4 '" + tar + "' -o '" + theirs + "'"))
        return 1;
      Row d3;
      d3.what = std::string("mwf 3 decompress, ") + in.name;
      d3.bytes = bytes;
      race(
          d3, reps, [&] { return shell(self + " --decompress '" + ours + "' '" + work + "/d1'"); },
          [&] { return shell("zstd -q -f -d '" + theirs + "' -o '" + work + "/d2'"); });
    }
  }
  fs::remove_all(work);
  return 0;
}
