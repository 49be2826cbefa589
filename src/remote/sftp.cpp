#include "remote/sftp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "core/base64.h"
#include "core/errors.h"
#include "core/io.h"
#include "remote/env.h"

namespace morwend::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxPacket = 1'048'576;
constexpr uint32_t kPiece = 32'768;
constexpr int kSlots = 64;
constexpr uint32_t kReadChunk = 256 * 1024;
constexpr long kConnectSeconds = 20;

enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kFstat = 8,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kAttrs = 105,
};

std::mutex trustMu;
std::unordered_map<std::string, std::string> trusted;
std::mutex overrideMu;
std::string hostKeyOverride;
std::atomic<int> mostInFlight{0};
// How long requests may wait with nothing received before the connection is given up.
std::atomic<long> stallSeconds{60};

void put32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}
void putStr(std::string& b, std::string_view s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A reply for one request (tagged with what the request was for), or word that the
// connection was lost while it waited.
struct Message {
  uint64_t tag = 0;
  uint8_t type = 0;
  std::vector<uint8_t> body{};
  bool lost = false;
};

// Where the replies of one call, or of all the READs of one fetch, arrive.
class Inbox {
 public:
  void push(Message m) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(m));
    cv_.notify_one();
  }
  Message pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
};

// The string at the start of a body, if the body holds it whole.
bool getStr(std::span<const uint8_t> body, std::span<const uint8_t>& out) {
  if (body.size() < 4) return false;
  uint32_t n = get32(body.data());
  if (n > body.size() - 4) return false;
  out = body.subspan(4, n);
  return true;
}

// Cuts the connection's socket when the cancel signal fires: every libssh call and every
// wait on the connection then ends at once, and the caller reports the cancel.
class Canceller {
 public:
  explicit Canceller(std::stop_token t) : token_(std::move(t)) {}
  ~Canceller() { disarm(); }
  // Watches the connected socket (at once cut when the signal has already fired).
  void arm(int fd) {
    cb_.emplace(token_, [fd] { ::shutdown(fd, SHUT_RDWR); });
  }
  // Before the socket is closed: waits for a cut under way on another task.
  void disarm() { cb_.reset(); }
  bool fired() const { return token_.stop_requested(); }

 private:
  std::stop_token token_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// One SSH connection serving one open file. Once the reply-routing thread runs, it
// alone touches the libssh session (which is not thread-safe): callers queue whole
// packets for it to write and wait for their replies in their inboxes.
class sftpConn final : public fetcher {
 public:
  sftpConn(ssh_session s, ssh_channel ch, std::unique_ptr<Canceller> cancel)
      : ssh_(s), sess_(ch), cancel_(std::move(cancel)) {}
  ~sftpConn() override { shutdown(); }

  // Sends INIT and reads VERSION, then starts the reply routing.
  core::Error handshake() {
    std::string p;
    put32(p, 5);
    p.push_back(static_cast<char>(kInit));
    put32(p, 3);
    if (ssh_channel_write(sess_, p.data(), static_cast<uint32_t>(p.size())) != static_cast<int>(p.size())) {
      return core::newError("SFTP: bad handshake");
    }
    uint8_t head[4];
    if (!readExact(head, 4)) return core::newError("SFTP: bad handshake");
    uint32_t n = get32(head);
    if (n == 0 || n > kMaxPacket) return core::newError("SFTP: bad handshake");
    std::vector<uint8_t> body(n);
    if (!readExact(body.data(), n) || body[0] != kVersion) return core::newError("SFTP: bad handshake");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return core::osError("pipe", "");
    io_ = std::thread([this] { loop(); });
    return {};
  }

  core::Result<int64_t> open(const std::string& path) {
    std::string body;
    putStr(body, path);
    put32(body, 1);
    put32(body, 0);
    auto m = call(kOpen, body);
    if (!m) return core::fail(m.error());
    if (m->type != kHandle) return core::fail(statusError(m->body));
    std::span<const uint8_t> h;
    if (!getStr(m->body, h)) return core::fail(core::newError("SFTP: bad handle"));
    handle_.assign(h.begin(), h.end());
    std::string fs;
    putStr(fs, handle_);
    m = call(kFstat, fs);
    if (!m) return core::fail(m.error());
    const auto& b = m->body;
    if (m->type == kAttrs && b.size() >= 12 && (get32(b.data()) & 1)) {
      const uint32_t flags = get32(b.data());
      int64_t size = static_cast<int64_t>(uint64_t{get32(b.data() + 4)} << 32 | get32(b.data() + 8));
      // The modification time follows the size, the owner (flag 2) and the permissions
      // (flag 4), after the access time.
      size_t at = 12 + (flags & 2 ? 8 : 0) + (flags & 4 ? 4 : 0);
      if (flags & 8 && b.size() >= at + 8) validator_ = fmt::format("mtime {}", get32(b.data() + at + 4));
      // A negative size says no more than a missing one.
      if (size >= 0) return size;
    }
    return core::fail(core::newError("SFTP: the server didn't say how large the file is"));
  }

  // The file's modification time as FSTAT gave it, empty without one.
  const std::string& validator() const { return validator_; }
  bool cancelled() const { return cancel_ && cancel_->fired(); }

  core::Error fetch(int64_t off, std::span<uint8_t> buf) override {
    if (cancelled()) return core::ErrCancelled;
    struct Piece {
      int64_t off;
      uint32_t want, got = 0;
    };
    std::vector<Piece> pieces;
    for (size_t at = 0; at < buf.size(); at += kPiece) {
      pieces.push_back(
          {off + static_cast<int64_t>(at), static_cast<uint32_t>(std::min<size_t>(kPiece, buf.size() - at))});
    }
    auto inbox = std::make_shared<Inbox>();
    // The first error an answer brings is the one returned. A READ refused because the
    // connection has already failed (which the routing thread may see before this
    // thread) is held back: the READs that were waiting then bring the failure as
    // "connection lost", so the same fault always gives the same error. The refusal
    // stands only when nothing else came, as when the connection failed before the fetch.
    core::Error first, refused;
    auto keep = [&](core::Error e) {
      if (!first) first = std::move(e);
    };
    int inFlight = 0, most = 0;
    auto issue = [&](size_t i) {
      Piece& p = pieces[i];
      std::string body;
      putStr(body, handle_);
      put64(body, static_cast<uint64_t>(p.off + p.got));
      put32(body, p.want - p.got);
      if (auto err = enqueue(inbox, i, kRead, body)) {
        if (!refused) refused = std::move(err);
        return;
      }
      most = std::max(most, ++inFlight);
    };
    size_t next = 0;
    while (next < pieces.size() || inFlight > 0) {
      while (inFlight < kSlots && next < pieces.size()) issue(next++);
      if (inFlight == 0) break;
      Message m = inbox->pop();
      inFlight--;
      if (m.lost) {
        keep(lostError());
        continue;
      }
      if (m.type != kData) {
        keep(statusError(m.body));
        continue;
      }
      std::span<const uint8_t> data;
      if (!getStr(m.body, data) || data.empty()) {
        keep(core::newError("SFTP: bad read reply"));
        continue;
      }
      Piece& p = pieces[m.tag];
      size_t k = std::min<size_t>(data.size(), p.want - p.got);
      std::memcpy(buf.data() + (p.off - off) + p.got, data.data(), k);
      p.got += static_cast<uint32_t>(k);
      if (p.got < p.want) issue(m.tag);
    }
    int seen = mostInFlight.load();
    while (most > seen && !mostInFlight.compare_exchange_weak(seen, most)) {
    }
    if ((first || refused) && cancelled()) return core::ErrCancelled;
    return first ? first : refused;
  }

  core::Error close() override {
    if (!handle_.empty() && io_.joinable()) {
      std::string body;
      putStr(body, handle_);
      (void)call(kClose, body);
    }
    shutdown();
    return {};
  }

 private:
  bool readExact(uint8_t* p, uint32_t n) {
    while (n > 0) {
      int r = ssh_channel_read(sess_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<uint32_t>(r);
    }
    return true;
  }

  core::Error lostError() {
    std::lock_guard lk(mu_);
    return core::newError("SFTP connection lost: " + err_.message());
  }

  // Registers a waiter for a new id (before sending, so no reply goes unawaited) and
  // queues the packet whole for the routing thread to write.
  core::Error enqueue(const std::shared_ptr<Inbox>& inbox, uint64_t tag, uint8_t type, std::string_view body) {
    uint32_t id;
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      id = ++nextID_;
      wait_[id] = {inbox, tag};
    }
    std::string p;
    put32(p, static_cast<uint32_t>(5 + body.size()));
    p.push_back(static_cast<char>(type));
    put32(p, id);
    p.append(body);
    {
      std::lock_guard lk(wmu_);
      out_.push_back(std::move(p));
    }
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    return {};
  }

  core::Result<Message> call(uint8_t type, std::string_view body) {
    auto inbox = std::make_shared<Inbox>();
    if (auto err = enqueue(inbox, 0, type, body)) return core::fail(err);
    Message m = inbox->pop();
    if (m.lost) return core::fail(lostError());
    return m;
  }

  static int drain(socket_t fd, int, void*) {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
    return 0;
  }

  // The reply-routing thread: writes queued packets, reads replies, hands each to the
  // request that awaits its id; on a failure releases every waiter for good.
  void loop() {
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, ssh_);
    ssh_event_add_fd(ev, wake_[0], POLLIN, &sftpConn::drain, nullptr);
    // Received bytes not yet routed: the first have of in.
    std::vector<uint8_t> in;
    size_t have = 0;
    const auto stall = std::chrono::seconds(stallSeconds.load());
    auto heard = Clock::now();
    core::Error fail;
    while (!fail && !stop_) {
      std::deque<std::string> batch;
      {
        std::lock_guard lk(wmu_);
        batch.swap(out_);
      }
      if (!batch.empty()) {
        // One channel write for all the queued packets: SFTP is a byte stream, and each
        // write is an SSH packet of its own, sealed and sent at once.
        std::string all;
        for (const auto& p : batch) all += p;
        if (ssh_channel_write(sess_, all.data(), static_cast<uint32_t>(all.size())) != static_cast<int>(all.size())) {
          fail = core::newError(ssh_get_error(ssh_));
          break;
        }
      }
      // Straight onto the end of what is waiting to be routed, not through a copy.
      if (in.size() - have < kReadChunk) in.resize(have + kReadChunk);
      int n = ssh_channel_read_nonblocking(sess_, in.data() + have, kReadChunk, 0);
      if (n > 0) {
        heard = Clock::now();
        have += static_cast<size_t>(n);
        fail = route(in, have);
        continue;
      }
      if (n == SSH_ERROR) {
        fail = core::newError(ssh_get_error(ssh_));
        break;
      }
      if (ssh_channel_is_eof(sess_) || ssh_channel_is_closed(sess_)) {
        fail = core::newError("the server ended the SFTP session");
        break;
      }
      std::chrono::milliseconds pollFor;
      {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        if (wait_.empty()) heard = now;
        if (now - heard >= stall) {
          fail = core::newError(fmt::format("SFTP: nothing received for {} s", stall.count()));
          break;
        }
        // Wake in time to see the limit pass.
        pollFor = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(stall - (now - heard)),
                             std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
      }
      ssh_event_dopoll(ev, static_cast<int>(pollFor.count()));
    }
    if (!fail) fail = core::newError("the SFTP connection was closed");
    ssh_event_remove_fd(ev, wake_[0]);
    ssh_event_remove_session(ev, ssh_);
    ssh_event_free(ev);
    std::lock_guard lk(mu_);
    err_ = fail;
    for (auto& [id, w] : wait_) w.first->push({.tag = w.second, .lost = true});
    wait_.clear();
  }

  // Takes the whole packets off the front of the first have bytes of in and routes them.
  core::Error route(std::vector<uint8_t>& in, size_t& have) {
    size_t at = 0;
    core::Error err;
    while (have - at >= 4) {
      const uint8_t* p = in.data() + at;
      uint32_t n = get32(p);
      if (n == 0 || n > kMaxPacket) {
        err = core::newError("SFTP: bad packet");
        break;
      }
      if (have - at - 4 < n) break;
      if (n < 5) {
        err = core::newError("SFTP: short packet");
        break;
      }
      uint32_t id = get32(p + 5);
      std::pair<std::shared_ptr<Inbox>, uint64_t> w;
      {
        std::lock_guard lk(mu_);
        if (auto it = wait_.find(id); it != wait_.end()) {
          w = std::move(it->second);
          wait_.erase(it);
        }
      }
      if (w.first) w.first->push({.tag = w.second, .type = p[4], .body = {p + 9, p + 4 + n}});
      at += 4 + n;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    return err;
  }

  void shutdown() {
    if (io_.joinable()) {
      stop_ = true;
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      io_.join();
    }
    if (wake_[0] >= 0) {
      ::close(wake_[0]);
      ::close(wake_[1]);
      wake_[0] = wake_[1] = -1;
    }
    if (cancel_) cancel_->disarm();
    if (sess_) {
      ssh_channel_close(sess_);
      ssh_channel_free(sess_);
      sess_ = nullptr;
    }
    if (ssh_) {
      ssh_disconnect(ssh_);
      ssh_free(ssh_);
      ssh_ = nullptr;
    }
  }

  ssh_session ssh_;
  ssh_channel sess_;
  std::unique_ptr<Canceller> cancel_;
  std::string validator_;
  int wake_[2] = {-1, -1};
  std::thread io_;
  std::atomic<bool> stop_{false};
  std::mutex wmu_;
  std::deque<std::string> out_;
  std::mutex mu_;
  uint32_t nextID_ = 0;
  std::unordered_map<uint32_t, std::pair<std::shared_ptr<Inbox>, uint64_t>> wait_;
  core::Error err_;
  std::string handle_;
};

std::string fingerprintOf(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &n) != 0) return {};
  std::string b64 = core::base64Encode({hash, n});
  ssh_clean_pubkey_hash(&hash);
  while (b64.ends_with('=')) b64.pop_back();
  return "SHA256:" + b64;
}

core::Error hostKeyCheck(ssh_session s, const std::string& dialled, bool haveKnownHosts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return core::newError(ssh_get_error(s));
  std::string fp = fingerprintOf(key);
  ssh_key_free(key);
  {
    std::lock_guard lk(overrideMu);
    if (!hostKeyOverride.empty() && hostKeyOverride == fp) return {};
  }
  {
    std::lock_guard lk(trustMu);
    if (auto it = trusted.find(dialled); it != trusted.end() && it->second == fp) return {};
  }
  bool changed = false;
  if (haveKnownHosts) {
    switch (ssh_session_is_known_server(s)) {
      case SSH_KNOWN_HOSTS_OK: return {};
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER: changed = true; break;
      default: break;
    }
  }
  return core::typed(HostKeyError{dialled, fp, changed});
}

bool agentReachable() {
  std::string path = env("SSH_AUTH_SOCK");
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The methods in order, each only where its condition holds; a kind the server has
// refused once is not offered again.
core::Error sshAuth(ssh_session s, const URL& address) {
  if (ssh_userauth_none(s, nullptr) == SSH_AUTH_SUCCESS) return {};
  const int offered = ssh_userauth_list(s, nullptr);
  bool passwordRefused = !(offered & SSH_AUTH_METHOD_PASSWORD);
  bool keyRefused = !(offered & SSH_AUTH_METHOD_PUBLICKEY);
  auto password = [&](const std::string& pw) {
    if (passwordRefused) return false;
    if (ssh_userauth_password(s, nullptr, pw.c_str()) == SSH_AUTH_SUCCESS) return true;
    passwordRefused = true;
    return false;
  };
  if (address.HasPassword && password(address.Password)) return {};
  if (!keyRefused && agentReachable()) {
    if (ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS) return {};
    keyRefused = true;
  }
  if (std::string home = homeFolder(); !home.empty() && !keyRefused) {
    std::vector<ssh_key> keys;
    const std::string pass = env("MORWEND_KEY_PASSPHRASE");
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
      std::string path = home + "/.ssh/" + name;
      if (::access(path.c_str(), R_OK) != 0) continue;
      ssh_key k = nullptr;
      if (ssh_pki_import_privkey_file(path.c_str(), "", nullptr, nullptr, &k) == SSH_OK ||
          (!pass.empty() && ssh_pki_import_privkey_file(path.c_str(), pass.c_str(), nullptr, nullptr, &k) == SSH_OK)) {
        keys.push_back(k);
      }
    }
    bool ok = false;
    for (ssh_key k : keys) {
      if (!ok && ssh_userauth_publickey(s, nullptr, k) == SSH_AUTH_SUCCESS) ok = true;
      ssh_key_free(k);
    }
    if (ok) return {};
    if (!keys.empty()) keyRefused = true;
  }
  if (std::string pw = env("MORWEND_SFTP_PASSWORD"); !pw.empty() && password(pw)) return {};
  return core::newError("SFTP: the server accepted none of the ways to sign in (password, SSH agent, key files)");
}

}  // namespace

std::string HostKeyError::message() const {
  if (Changed) {
    return fmt::format(
        "the SSH key of {} has CHANGED (now {}): someone may be intercepting the connection; if the change is "
        "expected, update ~/.ssh/known_hosts",
        Host, Fingerprint);
  }
  return fmt::format("{} is not a known host (its key is {}); connect once with ssh to trust it, or pass --host-key {}",
                     Host, Fingerprint, Fingerprint);
}

void Trust(const std::string& host, const std::string& fingerprint) {
  std::lock_guard lk(trustMu);
  trusted[host] = fingerprint;
}

void initSFTP() {
  ssh_init();
  testing::reloadHostKeyOverride();
}

namespace testing {
void reloadHostKeyOverride() {
  std::lock_guard lk(overrideMu);
  hostKeyOverride = env("MORWEND_SSH_HOST_KEY");
}
int takeMostInFlight() { return mostInFlight.exchange(0); }
void setSFTPStallLimit(std::chrono::seconds limit) { stallSeconds = static_cast<long>(limit.count()); }
}  // namespace testing

core::Error statusError(std::span<const uint8_t> body) {
  if (body.size() < 4) return core::newError("SFTP error");
  uint32_t code = get32(body.data());
  switch (code) {
    case 1: return core::ErrEOF;
    case 2: return core::newError("SFTP: no such file");
    case 3: return core::newError("SFTP: permission denied");
    default: break;
  }
  std::span<const uint8_t> msg;
  std::string text;
  if (getStr(body.subspan(4), msg)) text.assign(msg.begin(), msg.end());
  return core::newError(fmt::format("SFTP error {}: {}", code, text));
}

namespace {

// Connects to the host's addresses in turn, each within the connect limit; the cancel
// signal ends the wait at once. Gives the connected socket.
core::Result<int> dial(const std::string& host, const std::string& port, const Canceller& cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return core::fail(core::newError(fmt::format("SFTP: can't find the host {}: {}", host, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int why = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto until = Clock::now() + std::chrono::seconds(kConnectSeconds);
      rc = -1;
      errno = ETIMEDOUT;
      while (!cancel.fired() && Clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
        break;
      }
    }
    if (cancel.fired()) {
      ::close(fd);
      return core::fail(core::ErrCancelled);
    }
    if (rc == 0) {
      // libssh expects a socket that blocks, as it would have made itself.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    why = errno;
    ::close(fd);
  }
  return core::fail(core::newError(fmt::format("SFTP: can't connect to {}: {}", host, std::strerror(why))));
}

}  // namespace

core::Result<Opening> openSFTP(const URL& address, std::stop_token cancel) {
  if (cancel.stop_requested()) return core::fail(core::ErrCancelled);
  std::string user = address.User;
  if (user.empty()) user = env("USER");
  if (user.empty()) user = env("USERNAME");
  const std::string port = address.Port.empty() ? "22" : address.Port;
  const std::string host = address.Host.find(':') != std::string::npos ? "[" + address.Host + "]" : address.Host;
  const std::string dialled = host + ":" + port;

  auto canceller = std::make_unique<Canceller>(std::move(cancel));
  auto fd = dial(address.Host, port, *canceller);
  if (!fd) return core::fail(fd.error());
  ssh_session s = ssh_new();
  if (!s) {
    ::close(*fd);
    return core::fail(core::newError("SFTP: can't start an SSH session"));
  }
  // The session owns the socket from here: closing the session closes it.
  socket_t sock = *fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  canceller->arm(sock);
  auto failWith = [&](core::Error e) {
    canceller->disarm();
    ssh_disconnect(s);
    ssh_free(s);
    if (canceller->fired()) return core::fail(core::ErrCancelled);
    return core::fail(std::move(e));
  };
  const std::string home = homeFolder();
  const std::string known = home.empty() ? "" : home + "/.ssh/known_hosts";
  const bool haveKnown = !known.empty() && ::access(known.c_str(), R_OK) == 0;
  int portNumber = std::stoi(port);
  long timeout = kConnectSeconds;
  bool noConfig = false;
  ssh_options_set(s, SSH_OPTIONS_HOST, address.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &portNumber);
  if (!user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, haveKnown ? known.c_str() : "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_connect(s) != SSH_OK) return failWith(core::newError(fmt::format("SFTP: {}", ssh_get_error(s))));
  if (auto err = hostKeyCheck(s, dialled, haveKnown)) {
    if (as<HostKeyError>(err)) return failWith(err);
    return failWith(core::wrap(err, "SFTP"));
  }
  if (auto err = sshAuth(s, address)) return failWith(err);

  ssh_channel ch = ssh_channel_new(s);
  if (!ch || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
    std::string why = ssh_get_error(s);
    if (ch) ssh_channel_free(ch);
    return failWith(core::newError("SFTP: the server has no SFTP service: " + why));
  }
  auto conn = std::make_shared<sftpConn>(s, ch, std::move(canceller));
  core::Error err = conn->handshake();
  core::Result<int64_t> size = core::fail(err);
  if (!err) {
    std::string path = address.Path;
    if (path.starts_with("/~/")) path.erase(0, 3);
    size = conn->open(path);
  }
  if (!size) {
    const bool cancelled = conn->cancelled();
    (void)conn->close();
    return core::fail(cancelled ? core::ErrCancelled : size.error());
  }
  return Opening{conn, *size, conn->validator()};
}

}  // namespace morwend::remote
