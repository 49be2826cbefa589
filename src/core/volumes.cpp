#include "core/volumes.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/registry.h"

namespace morwend::core {
namespace {

std::string volumeName(const std::string& base, int64_t num, int width) {
  return fmt::format("{}.{:0{}d}", base, num, width);
}

int digits(int64_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

// Every existing file named like a volume of path (path, a dot, three or more digits),
// from one listing of its folder; empty when the folder cannot be listed.
std::vector<std::pair<std::string, VolumeName>> listVolumes(const std::string& path) {
  std::string dir = ".", name = path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  std::vector<std::pair<std::string, VolumeName>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() < name.size() + 4 || !n.starts_with(name) || n[name.size()] != '.') continue;
    std::string full = path + std::string(n.substr(name.size()));
    VolumeName v = VolumeBase(full);
    if (v.OK && v.Base == path) out.emplace_back(std::move(full), std::move(v));
  }
  ::closedir(d);
  return out;
}

}  // namespace

VolumeName VolumeBase(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view num = path.substr(dot + 1);
  if (num.size() < 3) return {};
  for (char c : num) {
    if (c < '0' || c > '9') return {};
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (ec != std::errc() || p != num.data() + num.size() || n <= 0) return {};
  return {std::string(path.substr(0, dot)), n, true};
}

std::vector<std::string> VolumePaths(std::string_view path) {
  VolumeName v = VolumeBase(path);
  if (!v.OK) return {};
  int width = static_cast<int>(path.size() - v.Base.size() - 1);
  std::vector<std::string> out;
  for (int64_t n = 1;; n++) {
    std::string name = volumeName(v.Base, n, width);
    if (!pathExists(name)) break;
    out.push_back(std::move(name));
  }
  return out;
}

bool isVolumeName(std::string_view path) {
  VolumeName v = VolumeBase(path);
  if (!v.OK || v.Num != 1) return false;
  std::string_view base = v.Base;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  return ResolveName(base).OK;
}

Result<std::unique_ptr<MultiFile>> openVolumes(const std::vector<std::string>& paths) {
  auto m = std::unique_ptr<MultiFile>(new MultiFile());
  for (const std::string& p : paths) {
    auto f = File::open(p);
    if (!f) {
      (void)m->close();
      return fail(f.error());
    }
    auto sz = (*f)->size();
    if (!sz) {
      (void)(*f)->close();
      (void)m->close();
      return fail(sz.error());
    }
    m->offs_.push_back(m->size_);
    m->size_ += *sz;
    m->files_.push_back(std::move(*f));
  }
  return m;
}

IoResult MultiFile::readAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0) return {0, newError("negative offset")};
  int64_t got = 0;
  while (got < static_cast<int64_t>(buf.size())) {
    if (off >= size_) return {got, ErrEOF};
    size_t i = files_.size() - 1;
    while (i > 0 && offs_[i] > off) i--;
    IoResult r = files_[i]->readAt(buf.subspan(static_cast<size_t>(got)), off - offs_[i]);
    if (r.err && !same(r.err, ErrEOF)) return {got + r.n, r.err};
    got += r.n;
    if (r.n == 0 && r.err) {
      // This volume is used up (an empty one is skipped): go on with the next.
      if (i + 1 >= files_.size()) return {got, ErrEOF};
      off = offs_[i + 1];
    } else {
      off += r.n;
    }
  }
  return {got, {}};
}

Error MultiFile::close() {
  for (auto& f : files_) {
    if (f) (void)f->close();
  }
  files_.clear();
  return {};
}

Result<std::vector<std::string>> SplitFile(const std::string& path, int64_t volSize) {
  auto total = fileSize(path);
  if (!total) return fail(total.error());
  if (volSize >= *total) return std::vector<std::string>{path};
  const int64_t count = (*total + volSize - 1) / volSize;
  const int width = std::max(3, digits(count));
  for (int64_t n = 1; n <= count; n++) ::unlink(volumeName(path, n, width).c_str());
  // Stale volumes numbered past the new count, at the new width, would be read as part
  // of the new set. Only names that exist are tried, and the first failure ends it.
  for (const auto& [name, v] : listVolumes(path)) {
    if (v.Num > count && name == volumeName(path, v.Num, width) && ::unlink(name.c_str()) != 0) break;
  }

  auto src = File::open(path, O_RDWR);
  if (!src) return fail(src.error());
  File& file = **src;
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t n = count; n >= 2; n--) {
    const int64_t start = volSize * (n - 1);
    auto end = file.size();
    if (!end) {
      (void)file.close();
      return fail(end.error());
    }
    auto vol = File::create(volumeName(path, n, width));
    if (!vol) {
      (void)file.close();
      return fail(vol.error());
    }
    Error copyErr;
    for (int64_t off = start; off < *end && !copyErr;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), *end - off));
      IoResult r = file.readAt(std::span(buf).first(want), off);
      if (r.n > 0) copyErr = writeAll(**vol, std::span(buf).first(static_cast<size_t>(r.n)));
      if (!copyErr && r.err) copyErr = same(r.err, ErrEOF) ? ErrUnexpectedEOF : r.err;
      off += r.n;
    }
    Error closeErr = (*vol)->close();
    if (copyErr || closeErr) {
      (void)file.close();
      return fail(copyErr ? copyErr : closeErr);
    }
    if (Error e = file.truncate(start)) {
      (void)file.close();
      return fail(e);
    }
  }
  if (Error e = file.close()) return fail(e);
  std::string first = volumeName(path, 1, width);
  if (::rename(path.c_str(), first.c_str()) != 0) return fail(osError("rename", path));
  std::vector<std::string> out;
  for (int64_t n = 1; n <= count; n++) out.push_back(volumeName(path, n, width));
  return out;
}

void RemoveVolumes(const std::string& path) {
  for (const auto& [name, v] : listVolumes(path)) ::unlink(name.c_str());
}

}  // namespace morwend::core
