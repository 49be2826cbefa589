// The HTTP adapter over cpp-httplib.
#include "gui/http.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/text.h"

namespace morwend::gui {

void HttpResponse::setHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return core::lowerAscii(h.first) == core::lowerAscii(name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (core::lowerAscii(h.first) == core::lowerAscii(name)) return h.second;
  return {};
}

bool HttpRequest::isFormData() const {
  return hasBody() && core::lowerAscii(header("Content-Type")).starts_with("multipart/form-data");
}

namespace {

// Connections run on threads made as needed, so idle keep-alive connections of a
// browser can never starve a fixed pool; the cap only stops a flood of connections.
constexpr int kMaxThreads = 256;
constexpr auto kIdleThreadLife = std::chrono::seconds(30);

struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  int threads = 0;
  int idle = 0;
  bool stopping = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

void worker(std::shared_ptr<QueueState> st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->idle++;
    bool woke = st->cv.wait_for(lk, kIdleThreadLife, [&] { return !st->tasks.empty() || st->stopping; });
    st->idle--;
    if (!woke || st->tasks.empty()) break;  // idle too long, or stopping with nothing left
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lk.unlock();
    task();
    lk.lock();
  }
  st->threads--;
  st->cv.notify_all();
}

class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::shared_ptr<QueueState> st) : st_(std::move(st)) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->tasks.push_back(std::move(fn));
    if (st_->idle == 0 && st_->threads < kMaxThreads) {
      st_->threads++;
      std::thread(worker, st_).detach();
    } else {
      st_->cv.notify_one();
    }
  }

  // Called by the accept loop once it has stopped: wait for the connections still
  // being served, but never past the deadline.
  void shutdown() override {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    st_->cv.wait_until(lk, st_->deadline, [&] { return st_->threads == 0; });
  }

 private:
  std::shared_ptr<QueueState> st_;
};

bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool announcesBody(const httplib::Request& req) {
  if (core::lowerAscii(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
  auto len = req.get_header_value("Content-Length");
  return !len.empty() && len.find_first_not_of('0') != std::string::npos;
}

// Marks the connection to end after this answer. The request object is the library's
// own non-const value, handed to handlers by const reference only.
void closeAfter(const httplib::Request& req) { const_cast<httplib::Request&>(req).set_header("Connection", "close"); }

int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// The descriptor of this request's connection, found by its two ports; -1 when none.
int connectionFd(const httplib::Request& req) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == ::dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Answers on the connection ourselves and ends it without reading the body that is
// still on the way: the library would otherwise take that body for further requests
// and buffer it. The library's descriptor is swapped for a dead socket so its loop
// ends; the real connection is closed after a short linger, so the peer is not reset
// before it has read the answer.
bool answerAndHangUp(const httplib::Request& req, const HttpResponse& res) {
  int fd = connectionFd(req);
  if (fd < 0) return false;
  std::string type = "text/plain; charset=utf-8";
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (core::lowerAscii(k) == "content-type")
      type = v;
    else if (core::lowerAscii(k) != "content-length" && core::lowerAscii(k) != "connection")
      head += k + ": " + v + "\r\n";
  }
  head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(res.body.size()) +
          "\r\nConnection: close\r\n\r\n";
  int keep = ::dup(fd);
  int dead[2];
  if (keep < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dead) != 0) {
    if (keep >= 0) ::close(keep);
    return false;
  }
  ::close(dead[1]);
  ::dup2(dead[0], fd);
  ::close(dead[0]);
  std::thread([keep, msg = head + res.body] {
    if (sendAll(keep, msg)) {
      ::shutdown(keep, SHUT_WR);
      char buf[16384];
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{keep, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(keep, buf, sizeof buf, 0) <= 0) break;
      }
    }
    ::close(keep);
  }).detach();
  return true;
}

// One connection as the library reads and writes it. The library's own stream has one
// time-out for each single read, which can't bound headers trickled in a byte at a
// time and would cut a slow body like idle headers. Here the request line and headers
// of each request have one deadline for the whole of them, and a body only the stall
// limit.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, const HttpLimits& limits, std::chrono::seconds writeLimit)
      : fd_(fd), limits_(limits), writeLimit_(writeLimit) {}

  // Waits up to idle for the next request to begin; its headers' deadline starts then.
  bool awaitRequest(std::chrono::seconds idle) {
    if (off_ == len_ && !waitFor(POLLIN, idle)) return false;
    inHeaders_ = true;
    deadline_ = std::chrono::steady_clock::now() + limits_.headers;
    return true;
  }
  // The headers are in: from here on only the body's stall limit applies.
  void headersDone() { inHeaders_ = false; }

  bool is_readable() const override { return off_ < len_ || readable(); }
  bool is_writable() const override { return waitFor(POLLOUT, writeLimit_) && alive(); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) return takeBuffered(ptr, size);
    if (!readable()) return -1;
    if (size >= buf_.size()) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_.data(), buf_.size());
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return takeBuffered(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // The peer has closed its end or the connection broke.
  bool gone() const { return off_ == len_ && !alive(); }

 private:
  ssize_t takeBuffered(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // Data (or the end) can be read before the limit of the current phase.
  bool readable() const {
    if (!inHeaders_) return waitFor(POLLIN, limits_.bodyStall);
    auto left = deadline_ - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() &&
           waitFor(POLLIN, std::chrono::ceil<std::chrono::milliseconds>(left));
  }

  bool waitFor(short events, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // A peer that has closed its end is not worth writing to.
  bool alive() const {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno != EBADF;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void addressOf(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (get(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = ss.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(ss).sin_addr);
    if (::inet_ntop(ss.ss_family, a, text, sizeof text)) ip = text;
    port = portOf(ss);
  }

  int fd_;
  HttpLimits limits_;
  std::chrono::seconds writeLimit_;
  bool inHeaders_ = true;
  std::chrono::steady_clock::time_point deadline_;
  std::array<char, 4096> buf_;
  size_t off_ = 0, len_ = 0;
};

// The connection of the request that this task is serving, for clientGone().
thread_local const ConnStream* tCurrentConn = nullptr;

// The library's server with our connection loop: the same keep-alive rules, every
// request read through a ConnStream.
class Listener final : public httplib::Server {
 public:
  explicit Listener(const HttpLimits& limits) : limits_(limits) {}

  // The library (built apart from us) listens with room for 5 pending connections; the
  // kernel drops connection attempts beyond it, so of a few dozen clients connecting at
  // once some wait a second or more to try again, or are reset. Listening again on the
  // bound socket sets a deeper queue.
  bool deepenBacklog(int n) { return ::listen(svr_sock_, n) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnStream strm(sock, limits_, std::chrono::seconds(write_timeout_sec_));
    tCurrentConn = &strm;
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; count--) {
      if (!strm.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      bool closed = false;
      ret = process_request(strm, count == 1, closed, [&](httplib::Request&) { strm.headersDone(); });
      if (!ret || closed) break;
    }
    tCurrentConn = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  HttpLimits limits_;
};

class Request final : public HttpRequest {
 public:
  Request(const httplib::Request& r, const httplib::ContentReader* reader) : r_(r), reader_(reader) {}

  const std::string& method() const override { return r_.method; }
  const std::string& path() const override { return r_.path; }
  std::string header(std::string_view name) const override { return r_.get_header_value(std::string(name)); }
  size_t headerCount(std::string_view name) const override { return r_.get_header_value_count(std::string(name)); }
  std::string query(std::string_view name) const override { return r_.get_param_value(std::string(name)); }
  bool hasBody() const override { return announcesBody(r_); }
  bool clientGone() const override { return tCurrentConn && tCurrentConn->gone(); }

  bool readBody(const std::function<bool(std::span<const uint8_t>)>& sink) override {
    if (!hasBody()) return true;
    // The library would feed a form-data body to its own parser, which we don't give it.
    if (!reader_ || used_ || isFormData()) return false;
    used_ = true;
    complete_ = (*reader_)([&](const char* data, size_t n) {
      return sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
    });
    return complete_;
  }

  bool bodyLeft() const { return hasBody() && !complete_; }

  // A small body that the handler did not want is read and dropped, so the browser's
  // connection stays usable; a larger one ends the connection instead.
  void drain() {
    if (!reader_ || used_ || !hasBody() || isFormData()) return;
    size_t seen = 0;
    readBody([&](std::span<const uint8_t> p) { return (seen += p.size()) <= kDrainLimit; });
  }

  static constexpr size_t kDrainLimit = 64 * 1024;

 private:
  const httplib::Request& r_;
  const httplib::ContentReader* reader_;
  bool used_ = false;
  bool complete_ = false;
};

void deliver(const HttpResponse& from, httplib::Response& to) {
  std::string type = "text/plain; charset=utf-8";
  for (const auto& [k, v] : from.headers) {
    if (core::lowerAscii(k) == "content-type")
      type = v;
    else
      to.set_header(k, v);
  }
  to.status = from.status;
  // The library sends no length at all for an empty provided body.
  if (!from.bodyReader || from.bodyLength == 0) {
    to.set_content(from.bodyReader ? std::string() : from.body, type);
    return;
  }
  auto src = from.bodyReader;
  if (from.bodyLength < 0) {
    to.set_chunked_content_provider(type, [src](size_t, httplib::DataSink& sink) {
      std::vector<uint8_t> buf(64 * 1024);
      core::IoResult r = src->read(buf);
      if (r.n > 0 && !sink.write(reinterpret_cast<const char*>(buf.data()), r.n)) return false;
      if (r.err && core::same(r.err, core::ErrEOF)) {
        sink.done();
        return true;
      }
      // Any other failure cuts the connection before the last chunk, so the client
      // sees the transfer fail rather than end.
      return !r.err;
    });
    return;
  }
  to.set_content_provider(static_cast<size_t>(from.bodyLength), type,
                          [src](size_t, size_t length, httplib::DataSink& sink) {
                            std::vector<uint8_t> buf(std::min<size_t>(length, 64 * 1024));
                            core::IoResult r = src->read(buf);
                            if (r.n > 0 && !sink.write(reinterpret_cast<const char*>(buf.data()), r.n)) return false;
                            // A source that ends before its announced length must cut the
                            // connection rather than leave the client waiting.
                            return r.n > 0 || !r.err;
                          });
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const HttpLimits& limits) : svr(limits) {}

  Listener svr;
  std::shared_ptr<QueueState> queue = std::make_shared<QueueState>();
  std::thread loop;
  std::atomic<bool> loopDone{false};
  HttpHandler handler;

  void run(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Request r(req, reader);
    HttpResponse out;
    try {
      handler(r, out);
    } catch (...) {
      out = HttpResponse{};
      out.status = 500;
      out.body = "internal error\n";
    }
    r.drain();
    // Answers go over the loopback only, so the library must not compress them: for a
    // browser it picks brotli at its slowest setting, which held a listing of 100,000
    // rows back for seconds. The request is the library's own object, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // An unread body would be taken for the next request on this connection.
    if (r.bodyLeft() && !out.bodyReader && answerAndHangUp(req, out)) return;
    if (r.bodyLeft()) closeAfter(req);
    deliver(out, res);
  }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  // A peer that hangs up must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() {
  if (!impl_) return;
  if (impl_->loop.joinable()) shutdown(std::chrono::milliseconds(0));
  std::lock_guard lk(impl_->queue->mu);
  // Connections that outlived the grace still use the library's server object: leave
  // it to the process's end rather than free it under them.
  if (impl_->queue->threads > 0) (void)impl_.release();
}

core::Result<std::string> HttpServer::listen(const std::string& host) {
  auto& s = impl_->svr;
  int port = s.bind_to_any_port(host);
  if (port <= 0) return core::fail(core::osError("listen tcp", host + ":0"));
  // As many waiting connections as the server serves at once.
  if (!s.deepenBacklog(kMaxThreads)) return core::fail(core::osError("listen tcp", host + ":" + std::to_string(port)));
  return host + ":" + std::to_string(port);
}

void HttpServer::serve(HttpHandler handler) {
  auto* im = impl_.get();
  im->handler = std::move(handler);
  auto& s = im->svr;
  auto q = im->queue;
  s.new_task_queue = [q] { return new ConnectionQueue(q); };
  // Read limits are the connection stream's (HttpLimits); this one bounds a stalled write.
  s.set_write_timeout(300, 0);
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(5);
  // Every request reaches our handler before the library reads any body. Requests
  // with a body and a method that carries one go on to the streaming handler below;
  // everything else is answered here, its body (if any) never read.
  s.set_pre_routing_handler([im](const httplib::Request& req, httplib::Response& res) {
    if (bodyMethod(req.method) && announcesBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    im->run(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto streaming = [im](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    im->run(req, res, &reader);
  };
  s.Post(".*", streaming);
  s.Put(".*", streaming);
  s.Patch(".*", streaming);
  s.Delete(".*", streaming);
  im->loop = std::thread([im] {
    im->svr.listen_after_bind();
    im->loopDone = true;
  });
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto* im = impl_.get();
  {
    std::lock_guard lk(im->queue->mu);
    im->queue->deadline = std::chrono::steady_clock::now() + grace;
  }
  if (im->loop.joinable()) {
    // stop() does nothing before the accept loop runs, so wait for it to start (or fail).
    while (!im->loopDone) {
      if (im->svr.is_running()) {
        im->svr.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    im->loop.join();
  }
}

}  // namespace morwend::gui
