/*
 * Keeps a per-user master key in a private file and uses it to seal and open small secrets.
 * masterKey finds the key through protectionKeyPath and checks its folder and file with checkOwn.
 * When asked to create, it makes a missing key with makeKey, or first moves a damaged one away
 * with setAside. protectForUser derives a fresh key from the master key, a random salt and the
 * caller's entropy, then seals the text with a random nonce and additionalData. unprotectForUser
 * reads the salt and nonce back from the header and reverses this.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/file.h"
#include "core/io.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/time.h"
#include "keys/crypto.h"
#include "platform/fsops.h"

namespace morwend::platform {

namespace {

// Format constants of the protected form.
constexpr std::string_view kMagic = "MWPROTCT";
constexpr uint8_t kVersion = 1;
constexpr size_t kSaltSize = 16, kNonceSize = 12, kTagSize = 16, kKeySize = 32;
// kHeadSize is 8 + 1 + 16 + 12 = 37 bytes, so with the 16-byte tag a protected text is at least 53
// bytes.
constexpr size_t kHeadSize = kMagic.size() + 1 + kSaltSize + kNonceSize;

// Key files are made one at a time within the process; across processes the link
// into place decides.
std::mutex keyMu;

// XDG_DATA_HOME counts only when it is absolute. Otherwise HOME/.local/share is used, and with
// neither set the empty result makes masterKey fail.
std::string dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/share";
  return {};
}

core::Error checkOwn(const struct stat& st, const std::string& path, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return core::newError(path + (folder ? " is not a folder" : " is not a regular file"));
  if (st.st_uid != ::geteuid()) return core::newError(path + " belongs to another user");
  // Any group or other permission bit fails the check: 0640 or 0750 is refused, 0600 or 0700
  // passes.
  if ((st.st_mode & 077) != 0) return core::newError(path + " is open to other users");
  return {};
}

// For example, a/morwend/vault.key gives a/morwend. makeKey puts its temporary file there so that
// link works within one file system.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The master key, read without following a link, from a file that passes
// checkPrivate. Missing: ENOENT. Damaged (not exactly one key long): damaged is set.
core::Result<std::array<uint8_t, kKeySize>> readKey(const std::string& path, bool& damaged) {
  damaged = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(core::osError("open", path));
  auto f = core::File::adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(core::osError("stat", path));
  if (core::Error err = checkOwn(st, path, false)) return core::fail(err);
  // The buffer is one byte longer than a key. A 32-byte file stops short with ErrUnexpectedEOF and
  // n 32. A longer file fills the buffer without error, and an empty one gives ErrEOF; both count
  // as damaged.
  std::array<uint8_t, kKeySize + 1> buf{};
  core::ScopeGuard wipe([&] { OPENSSL_cleanse(buf.data(), buf.size()); });
  auto r = core::readFull(*f, buf);
  if (r.n == static_cast<int64_t>(kKeySize) && core::same(r.err, core::ErrUnexpectedEOF)) {
    std::array<uint8_t, kKeySize> key{};
    std::memcpy(key.data(), buf.data(), kKeySize);
    return key;
  }
  // Other read errors pass through without setting damaged, so masterKey never sets such a key
  // aside.
  if (r.err && !core::same(r.err, core::ErrUnexpectedEOF) && !core::same(r.err, core::ErrEOF)) return core::fail(r.err);
  damaged = true;
  return core::fail(core::newError("the vault key " + path + " is damaged"));
}

// Moves a damaged key aside under a name of its own; link and unlink, so an earlier
// set-aside key is never replaced.
core::Error setAside(const std::string& path) {
  core::Time t = core::Time::now();
  core::CivilTime c = t.civil();
  std::string base = fmt::format("{}.damaged-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z", path, c.year, c.month,
                                 c.day, c.hour, c.minute, c.second, c.nsec);
  // On a clash the code tries base-1, base-2 and so on, and gives up once base-101 is taken too.
  for (int i = 0;; i++) {
    std::string aside = i == 0 ? base : base + "-" + std::to_string(i);
    // link fails with EEXIST instead of replacing, and the original is unlinked only after the new
    // name exists.
    if (::link(path.c_str(), aside.c_str()) == 0) break;
    if (errno != EEXIST || i > 100) return core::osError("link " + path, aside);
  }
  if (::unlink(path.c_str()) != 0) return core::osError("unlink", path);
  return {};
}

// A new key, written whole to a temporary file and linked into place: a key another
// creator placed first wins, and no key is ever replaced.
core::Error makeKey(const std::string& path) {
  std::string dir = folderOf(path);
  std::array<uint8_t, kKeySize> key{};
  if (core::Error err = keys::randomBytes(key)) return err;
  core::ScopeGuard wipe([&] { OPENSSL_cleanse(key.data(), key.size()); });
  auto f = core::createTemp(dir, ".vault.key-*.tmp", 0600);
  if (!f) return f.error();
  std::string tmp = (*f)->path();
  core::ScopeGuard drop([&] { ::unlink(tmp.c_str()); });
  if (core::Error err = core::writeAll(**f, key)) return err;
  // The key is synced and closed before the link, so the key's name never points at a partly
  // written file.
  if (core::Error err = (*f)->sync()) return err;
  if (core::Error err = (*f)->close()) return err;
  // EEXIST means another creator placed a key first. That key is kept, and masterKey's next read
  // picks it up.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) return core::osError("link " + tmp, path);
  return {};
}

core::Result<std::array<uint8_t, kKeySize>> masterKey(bool create) {
  std::string path = protectionKeyPath();
  if (path.empty()) return core::fail(core::newError("no data folder for the vault key: HOME is not set"));
  std::string dir = folderOf(path);
  std::lock_guard lk(keyMu);
  if (create) {
    if (core::Error err = makeDirs(dir, 0700)) return core::fail(err);
  }
  // Because this uses lstat, a folder that is a link, belongs to another user or is open to others
  // stops everything. This holds even when makeDirs accepted it as existing.
  if (core::Error err = checkPrivate(dir, true)) return core::fail(err);
  // Only a missing or damaged key leads to making one; any other error, or any read without
  // create, returns at once. A key that is still unreadable after three rounds ends in failure.
  for (int attempt = 0; attempt < 3; attempt++) {
    bool damaged = false;
    auto key = readKey(path, damaged);
    if (key || !create) return key;
    if (damaged) {
      if (core::Error err = setAside(path)) return core::fail(err);
    } else if (!core::isNotExist(key.error())) {
      return key;
    }
    if (core::Error err = makeKey(path)) return core::fail(err);
  }
  return core::fail(core::newError("the vault key " + path + " keeps changing"));
}

// The magic and the user's id bind a text to this form and this account.
std::vector<uint8_t> additionalData() {
  std::vector<uint8_t> ad(kMagic.begin(), kMagic.end());
  uint32_t uid = ::geteuid();
  // The uid is added low byte first, so uid 1000 adds E8 03 00 00. A text sealed under one account
  // then fails to open under another.
  for (int i = 0; i < 4; i++) ad.push_back(static_cast<uint8_t>(uid >> (8 * i)));
  return ad;
}

}  // namespace

std::string protectionKeyPath() {
  std::string home = dataHome();
  return home.empty() ? std::string() : home + "/morwend/vault.key";
}

core::Error checkPrivate(const std::string& path, bool folder) {
  struct stat st {};
  // This checks the path itself, so a link never passes as the file or folder it points to.
  if (::lstat(path.c_str(), &st) != 0) return core::osError("lstat", path);
  return checkOwn(st, path, folder);
}

core::Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain, std::span<const uint8_t> entropy) {
  auto master = masterKey(true);
  if (!master) return core::fail(master.error());
  core::ScopeGuard wipe([&] { OPENSSL_cleanse(master->data(), master->size()); });
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  // The vector grows to 37 bytes, and the last 28 are filled in place with the salt and then the
  // nonce.
  out.resize(kHeadSize);
  std::span<uint8_t> salt(out.data() + kMagic.size() + 1, kSaltSize);
  std::span<uint8_t> nonce(salt.data() + kSaltSize, kNonceSize);
  if (core::Error err = keys::randomBytes(salt)) return core::fail(err);
  if (core::Error err = keys::randomBytes(nonce)) return core::fail(err);
  // A fresh salt gives each text its own key, even when the master key and entropy are the same.
  auto key = keys::hkdfSHA256(*master, salt, entropy, kKeySize);
  if (!key) return core::fail(key.error());
  core::ScopeGuard wipeKey([&] { OPENSSL_cleanse(key->data(), key->size()); });
  auto sealed = keys::sealNonce(*key, nonce, plain, additionalData());
  if (!sealed) return core::fail(sealed.error());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

core::Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> data, std::span<const uint8_t> entropy) {
  if (data.size() < kHeadSize + kTagSize || std::memcmp(data.data(), kMagic.data(), kMagic.size()) != 0)
    return core::fail(core::newError("not a protected text"));
  if (data[kMagic.size()] != kVersion) return core::fail(core::newError("unknown version of protected text"));
  // Passing false means no key is made or set aside here, so a missing key file fails with ENOENT.
  auto master = masterKey(false);
  if (!master) return core::fail(master.error());
  core::ScopeGuard wipe([&] { OPENSSL_cleanse(master->data(), master->size()); });
  auto salt = data.subspan(kMagic.size() + 1, kSaltSize);
  // The salt sits at offset 9 and the nonce at 25, and the sealed text starts at 37.
  auto nonce = data.subspan(kMagic.size() + 1 + kSaltSize, kNonceSize);
  auto key = keys::hkdfSHA256(*master, salt, entropy, kKeySize);
  if (!key) return core::fail(key.error());
  core::ScopeGuard wipeKey([&] { OPENSSL_cleanse(key->data(), key->size()); });
  return keys::openNonce(*key, nonce, data.subspan(kHeadSize), additionalData());
}

}  // namespace morwend::platform
