// Helpers for tests: a temporary folder removed at the end, and file shortcuts.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/tempname.h"

// AddressSanitizer's allocation hook; absent (null) in a build without it.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                                                   size_t),
                                                                               void (*free_hook)(const volatile void*));

namespace morwend::core::testing {

class TempDir {
 public:
  TempDir() {
    auto d = createTempDir(tempDir(), "morwend-test-*");
    if (!d) std::abort();
    path_ = *d;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets one environment variable, or unsets it (nullopt), for one scope; the old value
// comes back afterwards.
class EnvScope {
 public:
  EnvScope(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Sets TZ for one scope and restores it (the local zone is the process's); child
// processes started inside the scope inherit it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

inline void put(const std::string& path, std::string_view data) {
  if (writeFile(path, bytesOf(data))) std::abort();
}

inline std::string slurp(const std::string& path) {
  auto d = readFile(path);
  if (!d) return "<missing>";
  return std::string(d->begin(), d->end());
}

// Every regular file below root with its content, by its path relative to root.
inline std::map<std::string, std::string> regularFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = slurp(e.path().string());
  return out;
}

// The program's own temporary items (".morwend-*": unfinished copies, an extraction's
// folder) anywhere below dir.
inline std::vector<std::string> ownItemsBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".morwend-")) found.push_back(it->path().string());
  return found;
}

// Bytes from hex digits; anything else (spaces, line breaks) is ignored.
inline std::vector<uint8_t> fromHex(std::string_view h) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// s repeated the given number of times.
inline std::vector<uint8_t> repeat(std::string_view s, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; i++) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Deterministic pseudo-random bytes (xorshift) for test inputs.
inline std::vector<uint8_t> noise(size_t n, uint64_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The largest single heap block allocated on this thread while the probe lives, so a test
// can show that a small hostile input did not make the code under test reserve a huge
// buffer (a block that is reserved but never touched costs no time, so nothing else shows
// it). It needs AddressSanitizer's allocation hook: without it available() is false and
// largest() stays 0.
class AllocationProbe {
 public:
  AllocationProbe() : outer_(active()) {
    install();
    active() = this;
  }
  ~AllocationProbe() { active() = outer_; }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  static bool available() { return install(); }
  size_t largest() const { return largest_; }

 private:
  static AllocationProbe*& active() {
    static thread_local AllocationProbe* p = nullptr;
    return p;
  }
  static bool install() {
    static const bool ok =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    return ok;
  }
  // Runs inside the allocator: it must not allocate.
  static void onMalloc(const volatile void*, size_t n) {
    if (AllocationProbe* p = active(); p && n > p->largest_) p->largest_ = n;
  }
  static void onFree(const volatile void*) {}

  AllocationProbe* outer_;
  size_t largest_ = 0;
};

// The process's address space in bytes, from the kernel's account; -1 when unknown.
inline int64_t addressSpace() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7)) * 1024;
  return -1;
}

// The stack a new thread reserves by default.
inline int64_t threadStackSize() {
  pthread_attr_t attr;
  size_t n = 0;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &n);
  pthread_attr_destroy(&attr);
  return static_cast<int64_t>(n);
}

// True when a program is on PATH.
inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}


// Gives its data at most `step` bytes a read, to exercise short reads, then `end` (the end
// of the stream, or the failure a test wants met there).
class StepReader final : public Reader {
 public:
  StepReader(std::string data, size_t step, Error end = ErrEOF)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, end_};
    const size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::string data_;
  size_t step_;
  Error end_;
  size_t pos_ = 0;
};

}  // namespace morwend::core::testing
