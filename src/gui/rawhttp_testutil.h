// Test helper: one raw HTTP exchange over a loopback socket, so tests can send
// exactly the bytes they mean (wrong Host headers, bodies over limits).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace morwend::gui::testing {

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

inline int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Sends head and then body (on a second thread, so a server that answers early is
// seen), reads until the server closes or a time-out, and parses the first answer.
inline RawReply rawExchange(int port, const std::string& head, const std::string& body = {}, int timeoutMs = 5000) {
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
  std::string all = head + body;
  std::thread sender([&] {
    size_t off = 0;
    while (off < all.size()) {
      ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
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

}  // namespace morwend::gui::testing
