#include "vault/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/tempname.h"
#include "platform/fsops.h"
#include "platform/protect.h"

namespace morwend::vault {

int (*renameFile)(const char* from, const char* to) = ::rename;

namespace {

struct Place {
  std::string dir;
  // The temporary folder is shared by every user here (not so on Windows): its
  // "Morwend" is used only while it is this user's alone.
  bool shared = false;
};

Place defaultPlace() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return {std::string(xdg) + "/Morwend", false};
  const char* home = std::getenv("HOME");
  if (home && *home) return {std::string(home) + "/.config/Morwend", false};
  return {core::tempDir() + "/Morwend", true};
}

std::mutex placeMu;
std::optional<Place> fixedPlace;

Place place() {
  std::lock_guard lk(placeMu);
  if (!fixedPlace) fixedPlace = defaultPlace();
  return *fixedPlace;
}

std::span<const uint8_t> entropy() { return {reinterpret_cast<const uint8_t*>(kEntropy.data()), kEntropy.size()}; }

}  // namespace

std::mutex& vaultLock() {
  static std::mutex mu;
  return mu;
}

std::string folder() { return place().dir; }

void setFolder(std::string dir) {
  std::lock_guard lk(placeMu);
  if (dir.empty())
    fixedPlace.reset();
  else
    fixedPlace = Place{std::move(dir), false};
}

std::string passwordsPath() { return folder() + "/passwords.dat"; }
std::string keysPath() { return folder() + "/keys.dat"; }

core::Result<std::optional<std::string>> loadText(const std::string& path, const core::Error& unreadable) {
  Place p = place();
  if (p.shared) {
    struct stat st {};
    if (::lstat(p.dir.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    if (core::Error err = platform::checkPrivate(p.dir, true)) return core::fail(err);
  }
  auto data = core::readFile(path);
  if (!data) {
    if (core::isNotExist(data.error())) return std::optional<std::string>();
    return core::fail(data.error());
  }
  auto plain = platform::unprotectForUser(*data, entropy());
  if (!plain) return core::fail(unreadable);
  std::string text(plain->begin(), plain->end());
  std::memset(plain->data(), 0, plain->size());
  return std::optional<std::string>(std::move(text));
}

core::Error saveText(const std::string& path, std::string_view text) {
  auto sealed = platform::protectForUser({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, entropy());
  if (!sealed) return sealed.error();
  Place p = place();
  std::string dir = path.substr(0, path.rfind('/'));
  if (core::Error err = platform::makeDirs(dir, 0700)) return err;
  if (p.shared)
    if (core::Error err = platform::checkPrivate(p.dir, true)) return err;
  std::string tmp = path + ".tmp";
  auto f = core::File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!f) return f.error();
  // A ".tmp" left behind keeps the mode it was made with.
  if (::fchmod((*f)->fd(), 0600) != 0) return core::osError("chmod", tmp);
  if (core::Error err = core::writeAll(**f, *sealed)) return err;
  if (core::Error err = (*f)->close()) return err;
  if (renameFile(tmp.c_str(), path.c_str()) != 0) return core::osError("rename " + tmp, path);
  return {};
}

core::Error jsonError(std::string_view what) {
  // The parser's message ends in "; last read: '<the text read>'", sometimes followed
  // by "; expected <token kind>". Everything before the first quotation is the
  // parser's own wording; of what follows only a known token kind is kept, never a
  // piece of the message, which a quoted byte could imitate.
  constexpr std::string_view quoted = "; last read: '";
  size_t q = what.find(quoted);
  if (q == std::string_view::npos) return core::newError(std::string(what));
  std::string msg(what.substr(0, q));
  static constexpr std::array<std::string_view, 16> kinds = {"<uninitialized>",
                                                             "true literal",
                                                             "false literal",
                                                             "null literal",
                                                             "string literal",
                                                             "number literal",
                                                             "'['",
                                                             "'{'",
                                                             "']'",
                                                             "'}'",
                                                             "':'",
                                                             "','",
                                                             "<parse error>",
                                                             "end of input",
                                                             "unknown token",
                                                             "'[', '{', or a literal"};
  for (std::string_view k : kinds) {
    std::string tail = "'; expected " + std::string(k);
    if (what.size() >= q + quoted.size() + tail.size() && what.ends_with(tail)) {
      msg += "; expected " + std::string(k);
      break;
    }
  }
  return core::newError(std::move(msg));
}

core::Time nowLocal() {
  core::Time t = core::Time::now();
  return core::Time::local(t.sec, t.nsec);
}

std::optional<core::Time> parseTime(std::string_view text) {
  auto t = core::Time::parse(text);
  if (!t) return std::nullopt;
  static const core::Time zero = core::Time::fromCivil(core::CivilTime{});
  if (t->sec == zero.sec && t->nsec == zero.nsec) return core::Time{};
  return t;
}

}  // namespace morwend::vault
