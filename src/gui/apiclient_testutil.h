// Test helper: JSON calls to a running server's API with its token, and waiting for
// a job to end.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gui/rawhttp_testutil.h"

namespace morwend::gui::testing {

// Status and body of one reply, with json holding the body parsed as JSON.
struct ApiReply {
  int status = 0;
  nlohmann::ordered_json json;
  std::string body;
};

struct ApiClient {
  std::string addr, token;

  ApiReply call(const std::string& method, const std::string& target, const std::string& body = {},
                int timeoutMs = 20000) const {
    // Content-Length is always sent, as 0 for a bodiless GET, so the server never waits for a body
    // that isn't coming.
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nX-Morwend-Token: " + token +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    RawReply r = rawExchange(portOf(addr), head, body, timeoutMs);
    ApiReply out{r.status, nullptr, r.body};
    // Parsing with exceptions off turns a body that isn't JSON, such as an error page, into a
    // discarded value rather than a throw, so callers check the value's type before use.
    out.json = nlohmann::ordered_json::parse(r.body, nullptr, false);
    return out;
  }
  ApiReply post(const std::string& target, const nlohmann::ordered_json& body) const {
    return call("POST", target, body.dump());
  }
  ApiReply get(const std::string& target) const { return call("GET", target); }

  // Polls the job until it leaves "running"; gives its last status.
  nlohmann::ordered_json waitJob(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::ordered_json st;
    while (std::chrono::steady_clock::now() < until) {
      st = get("/api/job?id=" + id).json;
      // A reply that isn't an object, such as a failed parse, keeps the poll going; an object
      // without "state" counts as ended.
      if (st.is_object() && st.value("state", "") != "running") return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the time limit, this is the last reply seen, which may still say "running" or be a
    // discarded value.
    return st;
  }
};

// Percent-escapes a query value.
inline std::string queryEscape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Letters, digits and "-_.~/" pass as they are, so a path keeps its slashes; every other byte
    // becomes %XX, e.g. "a b" gives "a%20b", and each byte of a multi-byte UTF-8 character is
    // escaped on its own.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace morwend::gui::testing
