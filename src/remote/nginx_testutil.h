// Tests and benchmarks only: a throwaway nginx on loopback ports, from a temporary
// configuration, with a test CA's certificate for HTTPS, basic authentication over a
// password file made by `openssl passwd -apr1`, redirects, a location that drops the
// connection (on a port of its own), a WebDAV location that takes uploads, and one
// (/plain/) that sends no validator.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>

#include "core/testutil.h"

namespace morwend::remote::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kUser = "reader";
inline constexpr const char* kPassword = "pa:ss w0rd";  // escaped in addresses as pa%3Ass%20w0rd

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Waits until the server started as pid listens on every port (pid becomes -1 when it
// ended); the reason otherwise, with its log.
inline std::string awaitListening(pid_t& pid, std::initializer_list<int> ports, const std::string& log) {
  for (int i = 0; i < 250; i++) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return "the server ended at start: " + core::testing::slurp(log);
    }
    bool all = true;
    for (int p : ports) all = all && accepts(p);
    if (all) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "the server did not start listening: " + core::testing::slurp(log);
}

inline void stopServer(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

class Nginx {
 public:
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  Nginx() = default;
  ~Nginx() { stopServer(pid_); }

  // Starts the server; the reason it could not start otherwise.
  std::string start() {
    if (::access(kNginx, X_OK) != 0) return "nginx is not installed (run scripts/setup)";
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www/private");
    std::filesystem::create_directories(d + "/www/dav");
    std::filesystem::create_directories(d + "/www/plain");
    std::filesystem::create_directories(d + "/tmp");
    const std::string certs = fmt::format(
        "cd {0} && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Morwend Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout srv.key -out srv.csr && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > srv.ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext -out srv.pem "
        "&& "
        "printf '%s:%s\\n' '{1}' \"$(openssl passwd -apr1 '{2}')\" > htpasswd",
        d, kUser, kPassword);
    if (std::system(("(" + certs + ") >" + d + "/setup.log 2>&1").c_str()) != 0) {
      return "openssl could not make the test certificates: " + core::testing::slurp(d + "/setup.log");
    }
    port_ = freePort();
    tlsPort_ = freePort();
    dropPort_ = freePort();
    std::string conf = fmt::format(R"({user}
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format tries '$host $request_uri $status';
  access_log {d}/access.log tries;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  default_type application/octet-stream;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{port};
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {d}/srv.pem;
    ssl_certificate_key {d}/srv.key;
    root {d}/www;
    location /private/ {{
      auth_basic "Morwend test";
      auth_basic_user_file {d}/htpasswd;
    }}
    location = /hop/same {{ return 302 /private/a.tar; }}
    location = /hop/other {{ return 302 http://localhost:{port}/private/a.tar; }}
    location = /hop/free {{ return 302 http://localhost:{port}/a.tar; }}
    # A server that says nothing that changes with a file: neither ETag nor Last-Modified.
    location /plain/ {{
      etag off;
      add_header Last-Modified "";
    }}
    location /dav/ {{
      dav_methods PUT;
      create_full_put_path on;
      auth_basic "Morwend WebDAV";
      auth_basic_user_file {d}/htpasswd;
    }}
  }}
  # Only the dropping test connects here, so no pooled connection from another test
  # meets the drop.
  server {{
    listen 127.0.0.1:{drop};
    return 444;
  }}
}}
)",
                                   fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""), fmt::arg("d", d),
                                   fmt::arg("port", port_), fmt::arg("tls", tlsPort_), fmt::arg("drop", dropPort_));
    core::testing::put(d + "/nginx.conf", conf);
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      std::string out = d + "/stderr.log";
      std::freopen(out.c_str(), "w", stderr);
      ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e", (d + "/error.log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    return awaitListening(pid_, {port_, tlsPort_, dropPort_}, d + "/error.log");
  }

  std::string www() const { return dir_ / "www"; }
  std::string caFile() const { return dir_ / "ca.pem"; }
  std::string accessLog() const { return core::testing::slurp(dir_ / "access.log"); }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // A port whose every request has its connection closed without an answer.
  std::string dropURL() const { return fmt::format("http://127.0.0.1:{}/drop", dropPort_); }
  // An address on this server; user is put before the host as given ("name:pw@").
  std::string url(const std::string& scheme, const std::string& path, const std::string& user = "",
                  const std::string& host = "127.0.0.1") const {
    bool tls = scheme.back() == 's' || scheme.back() == 'S';
    return fmt::format("{}://{}{}:{}{}", scheme, user, host, tls ? tlsPort_ : port_, path);
  }
  // The credentials of the password file, escaped for an address.
  static std::string userInfo() { return std::string(kUser) + ":pa%3Ass%20w0rd@"; }

 private:
  core::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0, tlsPort_ = 0, dropPort_ = 0;
};

}  // namespace morwend::remote::testing
