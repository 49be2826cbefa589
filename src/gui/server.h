// The local server of one run: the per-run token, the loopback listener, the request
// guard, the static web client, the route tables, the quit signal, the heartbeat time
// and the run's temporary folders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "gui/http.h"
#include "gui/jobs.h"
#include "gui/signal.h"

namespace morwend::gui {

class Server;
// Exact path to handler; every method reaches the handler.
using RouteTable = std::map<std::string, HttpHandler>;

class Server {
 public:
  // NewServer: a fresh token, an empty job table, the version and the initial paths.
  Server(std::string version, std::vector<std::string> initial);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string Version;
  // The WebView2 window's native handle and its dispatch (set by the window step).
  std::atomic<uintptr_t> Window{0};
  std::function<void(std::function<void()>)> dispatch;

  // Adds a route table; before Start only.
  void addRoutes(const RouteTable& table);
  // The connections' time limits; before Start only (tests shorten them).
  void setHttpLimits(const HttpLimits& limits) { limits_ = limits; }
  // Listens on 127.0.0.1 with a system-chosen port and serves on a task of its own.
  [[nodiscard]] core::Error Start();
  // Cancels every job, stops the server with a 2-second grace, waits for the jobs to
  // end, deletes the run's temporary folders.
  void Shutdown();

  // "http://" + addr + "/#t=" + token.
  std::string URL() const { return "http://" + addr_ + "/#t=" + token_; }
  const std::string& Addr() const { return addr_; }
  const std::string& Token() const { return token_; }
  const Signal& Quit() const { return quit_; }
  // Closes the quit signal; later calls do nothing.
  void requestQuit() { quit_.close(); }

  // The last heartbeat, or the zero time before the first.
  core::Time LastHeartbeat() const;
  int64_t lastBeatNano() const { return lastBeat_.load(); }
  // Stores a heartbeat at the given Unix time in nanoseconds.
  void beat(int64_t unixNano) { lastBeat_.store(unixNano); }

  jobManager& jobs() { return jobs_; }

  // A new folder in the system's temporary folder named after pattern (its "*" a random
  // part), deleted at shutdown.
  core::Result<std::string> tempDir(const std::string& pattern);
  // A copy of the run's temporary folders.
  std::vector<std::string> tempDirs() const;

  // The initial paths and action, handed out once: later calls give nothing.
  std::pair<std::vector<std::string>, std::string> takeInitial();
  void setInitialAction(std::string action);

  // The whole request road: guard, then router (exposed for the HTTP adapter).
  void handle(HttpRequest& req, HttpResponse& res);

 private:
  bool guard(const HttpRequest& req) const;
  void serveStatic(const HttpRequest& req, HttpResponse& res) const;

  std::string token_;
  std::string addr_;
  HttpLimits limits_;
  std::unique_ptr<HttpServer> srv_;
  jobManager jobs_;
  RouteTable routes_;
  std::atomic<int64_t> lastBeat_{0};
  Signal quit_;

  std::mutex initMu_;
  std::vector<std::string> initial_;
  std::string initialAction_;

  mutable std::mutex tmpMu_;
  std::vector<std::string> tempDirs_;
};

// Refusal answer of the guard.
void writeForbidden(HttpResponse& res);

// Equal length and equal bytes, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace morwend::gui
