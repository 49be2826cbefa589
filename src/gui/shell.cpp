#include "gui/shell.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/create.h"
#include "core/errors.h"
#include "core/io.h"
#include "core/open.h"
#include "core/readcount.h"
#include "core/password.h"
#include "core/recovery.h"
#include "core/registry.h"
#include "core/sanitize.h"
#include "core/scope.h"
#include "core/smart.h"
#include "core/tempname.h"
#include "core/text.h"
#include "coretools/checksum.h"
#include "gui/writing.h"
#include "platform/dialog.h"
#include "platform/mail.h"
#include "platform/protect.h"
#include "platform/signals.h"
#include "vault/vault.h"

namespace morwend::gui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr auto kConnDeadline = 2s;

std::string cacheFolder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.cache";
  return {};
}

// How long a collector waits for the first path, and for each next one. Tests stretch
// both: processes of a sanitizer build under load start seconds apart.
std::chrono::milliseconds gatherWait(std::chrono::milliseconds normal) {
  if (const char* v = std::getenv("MORWEND_TEST_GATHER_MS"); v && *v) return std::chrono::milliseconds(std::atoi(v));
  return normal;
}

// Tests that start several processes at once say how many paths they start them with,
// so that the collector is done as soon as it has them all instead of when a window
// that load can outlast closes. 0: not set.
size_t gatherCount() {
  if (const char* v = std::getenv("MORWEND_TEST_GATHER_COUNT"); v && *v) return static_cast<size_t>(std::atoi(v));
  return 0;
}

bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Reads one connection to its clean end: the secret first, then the paths. Nothing is
// taken from a connection that lacks the secret, passes its deadline or sends an
// over-long line, so its sender hears no "ok" and keeps its paths.
std::optional<std::vector<std::string>> readConnection(int fd, const std::string& secret) {
  auto deadline = Clock::now() + kConnDeadline;
  std::vector<std::string> lines;
  std::string cur;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        lines.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += buf[i];
        if (cur.size() > kMaxLine) return std::nullopt;
      }
    }
  }
  if (!cur.empty()) {
    if (cur.back() == '\r') cur.pop_back();
    lines.push_back(std::move(cur));
  }
  if (lines.empty() || !sameSecret(lines.front(), secret)) return std::nullopt;
  std::vector<std::string> paths;
  for (size_t i = 1; i < lines.size(); i++)
    if (!lines[i].empty()) paths.push_back(std::move(lines[i]));
  return paths;
}

struct PortFile {
  std::string address, secret;
  bool fresh = false;
};

// The port file's content, or nothing when it can't be read.
std::optional<PortFile> readPortFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  PortFile pf;
  auto age = std::chrono::system_clock::now() -
             std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  pf.fresh = age < 5s;
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) b++;
    return s.substr(b);
  };
  size_t nl = text.find('\n');
  pf.address = trim(text.substr(0, nl));
  if (nl != std::string::npos) pf.secret = trim(text.substr(nl + 1));
  return pf;
}

// What the accept task hands to the gathering one.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> paths;
  bool closed = false;
};

void acceptLoop(int listener, const std::string& secret, Inbox& inbox) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (auto got = readConnection(c, secret)) {
      {
        std::lock_guard lk(inbox.m);
        for (auto& p : *got) inbox.paths.push_back(std::move(p));
      }
      inbox.cv.notify_all();
      ::send(c, "ok", 2, MSG_NOSIGNAL);
    }
    ::close(c);
  }
  {
    std::lock_guard lk(inbox.m);
    inbox.closed = true;
  }
  inbox.cv.notify_all();
}

// Puts the port file in place whole: written under a private name first and linked to
// its own name, which fails when that exists, so no other process ever reads it half
// written (and takes it for a dead collector's). False when another process was faster.
core::Result<bool> publishPortFile(const std::string& port, const std::string& content) {
  std::string dir = fs::path(port).parent_path().string();
  auto tmp = core::createTemp(dir, ".port-*", 0600);
  if (!tmp) return core::fail(tmp.error());
  std::string tmpPath = (*tmp)->path();
  core::ScopeGuard drop([&] { ::unlink(tmpPath.c_str()); });
  if (auto err = core::writeAll(**tmp, content)) return core::fail(err);
  if (auto err = (*tmp)->close()) return core::fail(err);
  if (::link(tmpPath.c_str(), port.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return core::fail(core::osError("link", port));
}

int listenLoopback(std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string fileName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).filename().string();
}

std::string folderOf(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string p = (ec ? fs::path(path) : abs).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).parent_path().string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using platform::ErrDialogUnsupported;

// A verb's outcome that its own box has shown already: the program ends with status 1
// and shows nothing more.
const core::Error ErrShownFailed = core::sentinel("the verb's failures were shown");

bool isCancel(const core::Error& err) {
  return core::is(err, core::ErrCancelled) || core::is(err, platform::ErrDialogCancelled);
}

struct OpenedWith {
  core::Opened Archive;
  core::Options Opts;
};

// cancel reaches the opened archive's reader, so that a stop ends a block's decoding in
// its middle; the password probes before it are not stopped by it.
core::Result<OpenedWith> openWithPassword(const std::string& path, const std::stop_token& cancel = {}) {
  core::Options opts;
  opts.Level = -1;
  if (core::NeedsPassword(path, opts)) {
    bool found = false;
    for (const auto& saved : vault::Passwords()) {
      if (!saved.empty() && core::TryPassword(path, saved, opts)) {
        opts.Password = saved;
        found = true;
        break;
      }
    }
    for (int i = 0; !found && i < 3; i++) {
      std::string name = fileName(path);
      auto typed =
          platform::askPassword(i == 0 ? "Password for " + name : "Wrong password for " + name + ". Try again");
      if (typed.answer == platform::Answer::Unsupported)
        return core::fail(core::wrapMsg(ErrDialogUnsupported,
                                        "it is encrypted, and no password prompt can be shown here (" +
                                            platform::whyNoDialogs() +
                                            "): save its password in Morwend under Settings, Saved passwords, or "
                                            "run the command from a terminal"));
      if (typed.answer != platform::Answer::OK) return core::fail(platform::answerError(typed.answer));
      if (core::TryPassword(path, typed.text, opts)) {
        opts.Password = typed.text;
        found = true;
      }
    }
    if (!found) return core::fail(core::newError("wrong password"));
  }
  opts.Cancel = cancel;
  auto opened = core::Open(path, nullptr, opts);
  if (!opened) return core::fail(opened.error());
  return OpenedWith{std::move(*opened), opts};
}

// A count with its thousands grouped, as the window shows counts: 27,740.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// A size in the units the window shows: bytes below 1 KB, else KB, MB, GB or TB of 1,024,
// with two, one or no decimals as the figure grows (37.8 KB, 1 GB).
std::string shownSize(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  int digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  std::string text = fmt::format("{:.{}f}", v, digits);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  size_t dot = std::min(text.find('.'), text.size());
  return grouped(std::stoll(text.substr(0, dot))) + text.substr(dot) + " " + units[u];
}

// What a bomb stop found, in sentences with the window's counts and sizes: the same
// whether it is asked about or, where no question can be asked, reported as a failure.
std::string bombStatement(const core::Error& bomb) {
  const auto* b = core::as<core::BombError>(bomb);
  return b ? fmt::format(
                 "This archive expands to more than {} times its size ({} from {}). It may be a "
                 "decompression bomb, so extraction was stopped.",
                 grouped(b->Expanded / std::max<int64_t>(b->ArchiveSize, 1)), shownSize(b->Expanded),
                 shownSize(b->ArchiveSize))
           : bomb.message();
}

// The question after a bomb stop.
std::string bombQuestion(const core::Error& bomb) { return bombStatement(bomb) + "\n\nExtract it anyway?"; }

// Collects an extraction's warnings for the verb's result, with the archive's name; an
// extraction may warn from more than one task.
class WarningSink {
 public:
  explicit WarningSink(Warnings* to) : to_(to) {}
  // The extraction's Warn for the archive `name`; none without a list to fill, so that the
  // extraction prints its warnings as before.
  std::function<void(const std::string&, const core::Error&)> forArchive(const std::string& name) {
    if (!to_) return {};
    return [this, name](const std::string& what, const core::Error& why) {
      std::lock_guard lk(mu_);
      to_->push_back(name + ": " + what + ": " + why.message());
    };
  }

 private:
  std::mutex mu_;
  Warnings* to_;
};

// Asks whether a suspected decompression bomb is extracted anyway, and does so beside
// the archive, without a progress dialog or a cancel. No error when the user declined.
core::Error extractBomb(const std::string& path, const core::Options& opts, const core::Error& bomb,
                        const core::SmartSeams& seams, WarningSink& sink) {
  platform::Answer a = platform::askQuestion("Morwend", bombQuestion(bomb), "Extract anyway");
  // A question that can't be asked is no "no": the archive stays a failure.
  if (a == platform::Answer::Unsupported) return bomb;
  if (a != platform::Answer::OK) return {};
  core::Options uncancelled = opts;
  uncancelled.Cancel = {};
  auto again = core::Open(path, nullptr, uncancelled);
  if (!again) return again.error();
  core::ExtractOptions eo;
  eo.NoBombCheck = true;
  eo.Warn = sink.forArchive(fileName(path));
  auto r = core::extractSmartWith(*again, folderOf(path), fileName(path), eo, seams);
  again->Close();
  return r.Err;
}

// The progress dialog of one archive or one compression, with the ticker that moves its
// bar from `done`. Without a dialog everything works, with no progress and no cancel
// button. Ctrl-C, SIGTERM and a closed terminal cancel the work like that button, so
// that it cleans up, and are noted for the program to end by. The stop goes to `cancel`,
// which the caller may have handed to the archive's reader already.
class Progress {
 public:
  Progress(const std::string& title, int64_t total, std::stop_source cancel = {})
      : total_(total), cancel_(std::move(cancel)), signals_({SIGINT, SIGTERM, SIGHUP}, [this](int sig) {
          platform::noteEndingSignal(sig);
          cancel_.request_stop();
        }) {
    auto d = platform::openProgress(title, 1000);
    if (!d) return;
    dlg_ = std::move(*d);
    fromDialog_.emplace(dlg_->done(), Stopper{&cancel_});
    ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
  }
  ~Progress() { close(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void text(const std::string& s) {
    if (dlg_) dlg_->setText(s);
  }
  void add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  // Fires when the user cancels or closes the dialog, or a signal stops the work.
  std::stop_token cancelled() const { return cancel_.get_token(); }
  void close() {
    if (ticker_.joinable()) {
      ticker_.request_stop();
      ticker_.join();
    }
    fromDialog_.reset();
    if (dlg_) platform::closeWithin(std::move(dlg_), 2s);
    dlg_.reset();
  }

 private:
  struct Stopper {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  void tick(const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    for (;;) {
      cv.wait_for(l, stop, 150ms, [] { return false; });
      if (stop.stop_requested()) return;
      if (total_ >= 1) dlg_->setValue(std::min<int64_t>(done_.load(std::memory_order_relaxed) * 1000 / total_, 999));
    }
  }

  const int64_t total_;
  std::atomic<int64_t> done_{0};
  std::stop_source cancel_;
  platform::SignalWatch signals_;
  std::shared_ptr<platform::ProgressDialog> dlg_;
  std::optional<std::stop_callback<Stopper>> fromDialog_;
  std::jthread ticker_;
};

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

}  // namespace

std::string lockPath(const std::string& verb) {
  if (verb.empty() || verb.find('/') != std::string::npos) return {};
  std::string base = cacheFolder();
  if (base.empty()) base = core::tempDir();
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string dir = base + "/Morwend";
  ::mkdir(dir.c_str(), 0700);
  // The port file says where to send paths and the secret that lets them in: it may
  // only sit in a real folder of ours that nobody else can enter.
  if (platform::checkPrivate(dir, true)) return {};
  return dir + "/shell-" + verb + ".port";
}

std::vector<std::string> dedupe(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    std::string s = ec ? p : abs.lexically_normal().string();
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

bool sendPaths(const std::string& address, const std::string& secret, const std::vector<std::string>& paths) {
  // Only ever a port on this machine's loopback address.
  constexpr std::string_view host = "127.0.0.1:";
  if (!address.starts_with(host) || address.size() == host.size() || address.size() > host.size() + 5) return false;
  unsigned port = 0;
  for (char c : address.substr(host.size())) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
  }
  if (rc == 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg = secret + "\n";
    for (const auto& p : paths) msg += p + "\n";
    if (writeAll(fd, msg) && ::shutdown(fd, SHUT_WR) == 0) {
      char buf[2];
      size_t got = 0;
      while (got < 2) {
        ssize_t n = ::recv(fd, buf + got, 2 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got == 2 && buf[0] == 'o' && buf[1] == 'k';
    }
  }
  ::close(fd);
  return ok;
}

std::pair<std::vector<std::string>, bool> collect(const std::string& verb, const std::vector<std::string>& paths) {
  for (int attempt = 0; attempt < 20; attempt++) {
    std::string port = lockPath(verb);
    if (port.empty()) break;
    if (auto pf = readPortFile(port)) {
      if (pf->fresh && sendPaths(pf->address, pf->secret, paths)) return {{}, false};
      ::unlink(port.c_str());
    }
    std::string address;
    int listener = listenLoopback(address);
    if (listener < 0) break;
    std::string secret = core::randomHex(16);
    auto made = publishPortFile(port, address + "\n" + secret);
    if (!made) {
      ::close(listener);
      break;
    }
    if (!*made) {
      ::close(listener);
      std::this_thread::sleep_for(30ms);
      continue;
    }
    Inbox inbox;
    std::thread acceptor(acceptLoop, listener, secret, std::ref(inbox));
    std::vector<std::string> all = paths;
    {
      std::unique_lock lk(inbox.m);
      auto until = Clock::now() + gatherWait(400ms);
      const size_t expected = gatherCount();
      for (;;) {
        if (!inbox.paths.empty()) {
          for (auto& p : inbox.paths) all.push_back(std::move(p));
          inbox.paths.clear();
          until = Clock::now() + gatherWait(250ms);
          continue;
        }
        if (expected > 0 && all.size() >= expected) break;
        if (inbox.closed) break;
        if (inbox.cv.wait_until(lk, until) == std::cv_status::timeout && inbox.paths.empty()) break;
      }
    }
    ::unlink(port.c_str());
    // Ends the accept task once the connection it is reading (if any) is done.
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    for (auto& p : inbox.paths) all.push_back(std::move(p));
    return {dedupe(all), true};
  }
  return {dedupe(paths), true};
}

namespace {

// One file's line in a failure report: its name and what went wrong. Errors that begin
// with the file's name or path already (as an archive that can't be recognised does)
// don't name it a second time.
std::string failureLine(const std::string& name, const std::string& path, const core::Error& err) {
  // A bomb stop that couldn't be asked about reads as the question would have.
  std::string text = core::as<core::BombError>(err) ? bombStatement(err) : err.message();
  for (const std::string& lead : {path, name})
    if (!lead.empty() && text.starts_with(lead + ": ")) {
      text.erase(0, lead.size() + 2);
      break;
    }
  return name + ": " + text;
}

// Warnings under their heading, as a box shows them after the verb's own text.
std::string warningsText(const Warnings& warnings) {
  std::string text = "Warnings:";
  for (const auto& w : warnings) text += "\n" + w;
  return text;
}

}  // namespace

core::Error shellExtract(const std::vector<std::string>& paths, bool intoFolder, const core::SmartSeams& seams,
                         Warnings* warnings) {
  if (paths.empty()) return {};
  WarningSink sink(warnings);
  int64_t sum = 0;
  for (const auto& p : paths) sum += fileSize(p);
  std::string title = paths.size() == 1 ? "Extracting " + fileName(paths[0])
                                        : "Extracting " + std::to_string(paths.size()) + " archives";
  std::vector<std::string> failures;
  for (const auto& path : paths) {
    std::string name = fileName(path);
    std::stop_source stop;
    auto opened = openWithPassword(path, stop.get_token());
    if (!opened) {
      if (core::is(opened.error(), platform::ErrDialogCancelled)) return {};
      failures.push_back(failureLine(name, path, opened.error()));
      continue;
    }
    const int64_t size = opened->Archive.DiskSize();
    Progress progress(title, size, stop);
    progress.text(name);
    core::ExtractOptions eo;
    eo.Cancel = progress.cancelled();
    eo.Warn = sink.forArchive(name);
    eo.Progress = [&progress](const core::Entry& e, const std::string&) { progress.text(core::SanitizeName(e.Name)); };
    eo.OnBytes = [&progress, size, sum](int64_t n) {
      progress.add(static_cast<int64_t>(static_cast<__int128>(n) * size / std::max<int64_t>(sum, 1)));
    };
    std::string dir = folderOf(path);
    core::Error err;
    if (!intoFolder) {
      err = core::extractSmartWith(opened->Archive, dir, name, eo, seams).Err;
    } else {
      std::string folder = core::TrimExt(name);
      if (folder == name) folder += "_extracted";
      std::string target = dir + "/" + folder;
      if (exists(target)) target = core::uniqueName(target);
      err = core::extractGuarded(opened->Archive, target, eo, seams.Guards).Err;
      // The folder is the verb's own (no such name was there): one that a failed or
      // cancelled extraction left empty goes. rmdir leaves a folder that holds anything.
      if (err) ::rmdir(target.c_str());
    }
    progress.close();
    opened->Archive.Close();
    if (err && core::as<core::BombError>(err)) err = extractBomb(path, opened->Opts, err, seams, sink);
    if (!err) continue;
    if (core::is(err, core::ErrCancelled)) return {};
    failures.push_back(failureLine(name, path, err));
  }
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f;
  return core::newError(text);
}

core::Result<std::string> shellCompress(const std::vector<std::string>& paths, const std::string& extension,
                                        bool forMail) {
  if (paths.empty()) return core::fail(core::newError("nothing to compress"));
  std::string name;
  if (paths.size() == 1) {
    name = fileName(paths[0]);
    struct stat st {};
    if (::stat(paths[0].c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  } else {
    name = fileName(folderOf(paths[0]));
    if (name.empty() || name == "." || name == "/") name = "Archive";
  }
  std::string dir = folderOf(paths[0]);
  if (forMail) {
    auto tmp = core::createTempDir(core::tempDir(), "morwend-mail-*");
    if (!tmp) return core::fail(tmp.error());
    dir = *tmp;
  }
  std::string target = dir + "/" + name + extension;
  if (exists(target)) target = core::uniqueName(target);
  auto entries = core::GatherFiltered(paths, nullptr);
  if (!entries) return core::fail(entries.error());
  int64_t total = 0;
  for (const auto& e : *entries)
    if (e.Type == core::EntryType::File) total += e.Size;
  Progress progress("Compressing to " + fileName(target), total);
  // Each file's bytes once, however often the writer opens it.
  (void)core::countReads(*entries, {.onBytes = [&progress](int64_t n) { progress.add(n); },
                              .onFile = {},
                              .onOpen = [&progress](const std::string& name) { progress.text(name); },
                              .cancel = progress.cancelled()});
  core::CreateOptions co;
  co.Options.Level = -1;
  co.Options.Cancel = progress.cancelled();
  if (auto err = core::CreateFromEntries(target, *entries, co)) {
    // The archive is written under a hidden name beside the target and renamed at the
    // end; a failure to make or write that file is the user's as the target's. (A failed
    // rename says where the finished archive was kept, and stays as it is.)
    const auto* os = core::as<core::OsError>(err);
    std::string hidden = os ? fs::path(os->Path).filename().string() : "";
    if (os && os->Op != "rename" && fs::path(os->Path).parent_path() == fs::path(target).parent_path() &&
        hidden.starts_with(".morwend-") && hidden.ends_with(".part"))
      return core::fail(core::wrapMsg(err, core::OsError{"can't write", target, os->Errno}.message()));
    return core::fail(err);
  }
  return target;
}

core::Error shellEmail(const std::vector<std::string>& paths) {
  auto archive = shellCompress(paths, ".zip", true);
  if (!archive) return archive.error();
  if (auto err = platform::mailAttachment(fileName(*archive), *archive)) {
    (void)platform::reveal(*archive);
    return core::newError("no email program took the archive (" + err.message() + "). It's at " + *archive);
  }
  return {};
}

core::Error shellTest(const std::vector<std::string>& paths, const Warnings& earlier) {
  std::string lines;
  int failures = 0;
  for (const auto& path : paths) {
    std::string name = fileName(path);
    std::stop_source stop;
    auto opened = openWithPassword(path, stop.get_token());
    if (!opened && core::is(opened.error(), platform::ErrDialogCancelled)) return {};
    core::Error err = opened ? core::Error{} : opened.error();
    int64_t files = 0;
    // What the format read past without failing goes under the archive's line.
    std::string warnings;
    if (opened && opened->Archive.input) {
      opened->Archive.input->Opts.Warn = [&warnings](const core::Error& w) { warnings += "\n  " + w.message(); };
    }
    if (opened) {
      Progress progress("Testing " + name, 0, stop);
      err = opened->Archive.Walk([&](const core::Entry& e) -> core::Error {
        if (e.Type != core::EntryType::File) return {};
        progress.text(core::SanitizeName(e.Name));
        auto r = e.Open();
        if (!r) return r.error();
        auto h = core::HashReader(**r, {"crc32"}, progress.cancelled());
        (void)(*r)->close();
        if (h.Err) return h.Err;
        files++;
        return {};
      });
      progress.close();
      opened->Archive.Close();
      if (!err) {
        auto rec = core::CheckRecovery(path);
        if (!rec.err && rec.report.Found && !rec.report.OK()) err = core::newError(rec.report.String());
      }
    }
    if (err && core::is(err, core::ErrCancelled)) return {};
    if (!lines.empty()) lines += "\n";
    if (err) {
      lines += failureLine(name, path, err);
      failures++;
    } else if (!warnings.empty()) {
      // A test vouches for the whole archive: what the reader had to pass over is damage.
      lines += name + ": damaged" + warnings;
      failures++;
    } else {
      lines += name + ": OK (" + std::to_string(files) + (files == 1 ? " file)" : " files)");
    }
  }
  if (!earlier.empty()) lines += (lines.empty() ? "" : "\n\n") + warningsText(earlier);
  // Dismissing the box, however, is the verb's end; what it found decides the status.
  if (failures == 0) {
    (void)platform::showInfo("Morwend: no errors", lines);
    return {};
  }
  (void)platform::showError("Morwend: errors found", lines);
  return core::wrapMsg(ErrShownFailed, lines);
}

ShellResult RunShell(const std::string& verb, const std::vector<std::string>& given) {
  auto [paths, goOn] = collect(verb, given);
  if (!goOn) return {};
  ShellResult r;
  if (verb == "open" || verb == "add") {
    // The window's start sweeps what killed runs left.
    r.OpenWindow = true;
    if (verb == "add") r.Action = "add";
    r.Paths = std::move(paths);
    return r;
  }
  const bool known = verb == "test" || verb == "email" || verb == "extract-here" || verb == "extract-folder" ||
                     verb == "compress-7z" || verb == "compress-zip" || verb == "compress-morwend";
  if (!known) {
    r.Err = core::newError("unknown command " + core::quote(verb));
    return r;
  }
  // What killed runs left goes first, as at the window's start: their unfinished copies in
  // every folder their lock files name, and the originals they had set aside, put back or
  // kept beside under a name of their own. What the sweeps of this verb did (this one, and
  // those before the first item in a folder) is the verb's warning.
  Warnings warnings;
  core::SweepReport report(
      [&warnings](const std::string& path, const std::string& what) { warnings.push_back(path + ": " + what); });
  (void)core::sweepDeadTemps(core::tempDir());
  if (verb == "test") {
    r.Err = shellTest(paths, warnings);
    return r;  // its box showed the warnings
  }
  if (verb == "email") {
    r.Err = shellEmail(paths);
  } else if (verb == "extract-here" || verb == "extract-folder") {
    Warnings extracted;
    r.Err = shellExtract(paths, verb == "extract-folder", {}, &extracted);
    warnings.insert(warnings.end(), extracted.begin(), extracted.end());
  } else {
    auto a = shellCompress(paths, "." + verb.substr(9), false);
    if (!a) r.Err = a.error();
  }
  if (warnings.empty()) return r;
  if (r.Err && !isCancel(r.Err)) {
    // The error box shows them below the failures.
    r.Err = core::wrapMsg(r.Err, r.Err.message() + "\n\n" + warningsText(warnings));
  } else if (platform::endingSignal()) {
    // The program ends by the signal at once: no box, but not a word lost.
    for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  } else {
    // Done, or cancelled after the sweep: either way the user learns what it did.
    (void)platform::showInfo("Morwend", warningsText(warnings));
  }
  return r;
}

void shellError(const core::Error& err) {
  if (!err || isCancel(err) || core::is(err, ErrShownFailed)) return;
  (void)platform::showError("Morwend", err.message());
}

}  // namespace morwend::gui
