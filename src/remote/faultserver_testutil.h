// Tests only: an in-process HTTP server on loopback that answers each request with the
// exact bytes a test scripts (statuses, short and long bodies, dropped and stalled
// connections, answers trickled a byte at a time), recording what it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"

namespace morwend::remote::testing {

struct Req {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // Both stay -1 when the request has no Range header; otherwise they come from its bytes=from-to
  // value.
  int64_t from = -1, to = -1;                  // the Range asked for
};

struct Reply {
  std::string raw;
  // Also cuts raw to this many bytes; the connection then stays open without further output until
  // the server stops.
  size_t stallAfter = std::string::npos;  // send this many bytes, then stall until stopped
  int trickleMs = 0;                      // above 0: after trickleFrom bytes, one byte each this many ms
  size_t trickleFrom = 0;
};

// Listens on a loopback port chosen by the kernel; an acceptor thread starts one thread per
// connection, which reads one request head, logs it, asks the script for the reply, sends it and
// closes.
class FaultServer {
 public:
  // The script gets each request and its number from 0.
  explicit FaultServer(std::function<Reply(const Req&, int)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Port 0 in sa lets bind pick a free port; any setup failure aborts the test process.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 16) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Setting stop_ first lets the acceptor and any stalled or trickling connection leave their
  // loops so the joins finish; only the acceptor appends to conns_, and it is joined first.
  ~FaultServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  // A non-empty user must carry its own trailing '@', since it is pasted before the host as is.
  std::string url(const std::string& path, const std::string& scheme = "http", const std::string& user = "") {
    return scheme + "://" + user + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Req> requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  bool readHead(int c, std::string& head) {
    char buf[4096];
    // Reads until the blank line that ends the head; any body bytes received with it stay in head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void serve(int c) {
    std::string head;
    if (readHead(c, head)) {
      Req r;
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      // The target is the text between the first and last spaces of the request line, e.g. GET
      // /a/b HTTP/1.1 gives /a/b.
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      r.target = line.substr(s1 + 1, s2 - s1 - 1);
      for (size_t at = lineEnd + 2; at < head.size();) {
        size_t e = head.find("\r\n", at);
        std::string h = head.substr(at, e - at);
        at = e + 2;
        if (size_t colon = h.find(':'); colon != std::string::npos) {
          // Names are lower-cased so lookups such as range match any capitalisation; a later
          // duplicate header replaces an earlier one.
          r.headers[core::lowerAscii(h.substr(0, colon))] = h.substr(colon + 2);
        }
      }
      if (auto it = r.headers.find("range"); it != r.headers.end()) {
        std::sscanf(it->second.c_str(), "bytes=%ld-%ld", &r.from, &r.to);
      }
      int n;
      {
        std::lock_guard lk(mu_);
        n = static_cast<int>(reqs_.size());
        reqs_.push_back(r);
      }
      Reply rep = script_(r, n);
      std::string_view out = rep.raw;
      if (rep.stallAfter != std::string::npos) out = out.substr(0, rep.stallAfter);
      if (rep.trickleMs > 0) {
        // With trickleFrom 10 and 100 bytes to send, 10 go at once and the other 90 one per
        // trickleMs.
        size_t first = std::min(rep.trickleFrom, out.size());
        (void)::send(c, out.data(), first, MSG_NOSIGNAL);
        for (size_t i = first; i < out.size() && !stop_; i++) {
          if (::send(c, out.data() + i, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(rep.trickleMs));
        }
      } else {
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      while (rep.stallAfter != std::string::npos && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(c);
  }

  std::function<Reply(const Req&, int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<Req> reqs_;
};

// Deterministic contents in which neighbouring bytes always differ by 7 or 8, so a body taken from
// a shifted range compares unequal.
inline std::string object(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + (i >> 8));
  return s;
}

// Content-Length follows the body and the connection is announced as closing; extra must end each
// header it adds with CRLF.
inline Reply answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return {"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
          extra + "\r\n" + body};
}

// A 206 for the range asked, the total as given, the body possibly cut or padded.
inline Reply partial(const std::string& obj, const Req& r, std::string total = "", int64_t bodyDelta = 0) {
  if (total.empty()) total = std::to_string(obj.size());
  // Clamps the range end to the object's last byte, e.g. bytes=100-999 on a 500-byte object
  // answers 100-499.
  int64_t to = std::min<int64_t>(r.to, static_cast<int64_t>(obj.size()) - 1);
  std::string body = obj.substr(static_cast<size_t>(r.from), static_cast<size_t>(to - r.from + 1));
  // A negative bodyDelta drops that many bytes from the end and a positive one appends that many
  // 'Z's; Content-Length follows the changed body while Content-Range still names the clamped
  // range.
  if (bodyDelta < 0) body.resize(body.size() - static_cast<size_t>(-bodyDelta));
  if (bodyDelta > 0) body += std::string(static_cast<size_t>(bodyDelta), 'Z');
  return answer("206 Partial Content", body,
                "Content-Range: bytes " + std::to_string(r.from) + "-" + std::to_string(to) + "/" + total + "\r\n");
}

}  // namespace morwend::remote::testing
