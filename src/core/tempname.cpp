#include "core/tempname.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace morwend::core {

void randomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

std::string randomHex(size_t bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {
std::string makeName(const std::string& dir, const std::string& pattern) {
  std::string name = pattern;
  std::string rnd = randomHex(6);
  if (auto star = name.rfind('*'); star != std::string::npos)
    name.replace(star, 1, rnd);
  else
    name += rnd;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode) {
  Error last;
  for (int i = 0; i < 100; i++) {
    auto f = File::open(makeName(dir, pattern), O_RDWR | O_CREAT | O_EXCL, mode);
    if (f) return f;
    last = f.error();
    if (!hasErrno(last, EEXIST)) break;
  }
  return fail(last);
}

Result<std::string> createTempDir(const std::string& dir, const std::string& pattern) {
  Error last;
  for (int i = 0; i < 100; i++) {
    std::string p = makeName(dir, pattern);
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    last = osError("mkdir", p);
    if (errno != EEXIST) break;
  }
  return fail(last);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace morwend::core
