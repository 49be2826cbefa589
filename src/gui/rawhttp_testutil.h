// Test helper: one raw HTTP exchange over a loopback socket, so tests can send
// exactly the bytes they mean (wrong Host headers, bodies over limits), paced as they
// like.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morwend::gui::testing {

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Sends the pieces one after another, gap apart (on a second thread, so a server that
// answers early is seen), reads until the server closes, one whole answer has come or
// the time-out, and parses the first answer. status stays 0 when none came.
inline RawReply rawPaced(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds gap,
                         int timeoutMs = 5000) {
  RawReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (size_t i = 0; i < pieces.size() && !done; i++) {
      if (i > 0) {
        for (auto until = std::chrono::steady_clock::now() + gap; !done && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const std::string& all = pieces[i];
      size_t off = 0;
      while (off < all.size() && !done) {
        ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  });
  std::string in;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Stop once one whole answer (by its Content-Length) has arrived.
    auto he = in.find("\r\n\r\n");
    if (he != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < he) {
        size_t len = std::stoul(in.substr(cl + 16));
        if (in.size() >= he + 4 + len) break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  auto he = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || he == std::string::npos) return r;
  r.status = std::stoi(in.substr(9, 3));
  r.head = in.substr(0, he);
  r.body = in.substr(he + 4);
  return r;
}

// Sends head and then body at once; see rawPaced.
inline RawReply rawExchange(int port, const std::string& head, const std::string& body = {}, int timeoutMs = 5000) {
  return rawPaced(port, {head + body}, std::chrono::milliseconds(0), timeoutMs);
}

}  // namespace morwend::gui::testing
