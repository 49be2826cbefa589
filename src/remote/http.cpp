#include "remote/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/errors.h"
#include "core/io.h"
#include "core/text.h"
#include "remote/env.h"

namespace morwend::remote {

namespace {

constexpr long kConnectTimeoutMs = 20'000;
constexpr int kTries = 3;
// A connection that failed sooner than this after the try began may work on the next
// try; one that took longer has already cost the person that wait.
constexpr auto kFastFailure = std::chrono::seconds(5);
constexpr size_t kErrorBody = 4096;
constexpr size_t kShownBody = 200;
// No archive read in place is larger: a total beyond it is the server's mistake, and
// block offsets computed from it could overflow.
constexpr int64_t kMaxObject = int64_t{1} << 50;

std::atomic<long> stallSeconds{60};
// The floor of progress: a try that receives less than this many bytes a second over a
// whole window has a server that trickles (one byte every few seconds never trips the
// stall limit). A whole run of blocks at the floor takes about 35 minutes, which also
// bounds any one try.
std::atomic<long> floorBytes{4096};
std::atomic<long> floorSeconds{60};
std::mutex caMu;
std::string caFile;

// The process-wide client: easy handles kept in a pool, all sharing one cache of
// connections, DNS answers and TLS sessions.
class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURL* take() {
    {
      std::lock_guard lk(poolMu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(poolMu_);
    pool_.push_back(h);
  }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* self) { static_cast<Client*>(self)->locks_[d].unlock(); }

  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex poolMu_;
  std::vector<CURL*> pool_;
};

// Lives as long as the process: handles may be in use by any task until it ends.
Client& client() {
  static Client* c = new Client;
  return *c;
}

// HTTP/2 and later send no reason phrase; the status shown keeps the familiar form.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One try's state, filled by libcurl's callbacks.
struct Transfer {
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastHeard = began;
  std::chrono::seconds stall{60};
  std::chrono::milliseconds deadline{0};  // the whole try's bound
  std::stop_token cancel;
  bool stalled = false;   // nothing heard for the stall limit
  bool slowHead = false;  // the headers still incomplete after the stall limit
  bool cancelled = false;
  std::span<uint8_t> into;
  httpResponse resp;
  bool headersDone = false;
  bool stopped = false;  // we ended the transfer: the buffer or the error text was full
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.lastHeard = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) replaces the last.
    t.resp = httpResponse{};
    t.headersDone = false;
    std::string_view rest = trimSpace(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(sp + 1));
    long code = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), code);
    t.resp.status = code;
    t.resp.statusText = std::string(rest);
    if (rest.find(' ') == std::string_view::npos && !reasonPhrase(code).empty()) {
      t.resp.statusText.append(" ").append(reasonPhrase(code));
    }
  } else if (trimSpace(line).empty()) {
    t.headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = core::lowerAscii(trimSpace(line.substr(0, colon)));
    if (name == "content-range") t.resp.contentRange = std::string(trimSpace(line.substr(colon + 1)));
    if (name == "x-amz-bucket-region") t.resp.bucketRegion = std::string(trimSpace(line.substr(colon + 1)));
    if (name == "etag") t.resp.etag = std::string(trimSpace(line.substr(colon + 1)));
    if (name == "last-modified") t.resp.lastModified = std::string(trimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// A 206 body goes into the caller's buffer and stops at its end; any other body is
// kept for the error text, up to its limit. Taking less than offered ends the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.lastHeard = std::chrono::steady_clock::now();
  size_t n = size * count;
  if (t.resp.status == 206) {
    size_t room = t.into.size() - static_cast<size_t>(t.resp.got);
    size_t k = std::min(room, n);
    std::memcpy(t.into.data() + t.resp.got, data, k);
    t.resp.got += static_cast<int64_t>(k);
    if (k < n) t.stopped = true;
    return k;
  }
  size_t k = std::min(kErrorBody - t.resp.body.size(), n);
  t.resp.body.append(data, k);
  if (k < n) t.stopped = true;
  return k;
}

// libcurl calls this at least once a second: a try that has heard nothing for the stall
// limit ends like a dropped connection.
// The headers must be complete within the same limit, so that a server trickling them
// a byte at a time can't hold a request for ever; a cancelled request ends at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  // libcurl hands over only whole header lines: a server whose status line came is
  // trickling the rest, one that sent no line at all is silent.
  auto now = std::chrono::steady_clock::now();
  if (t.resp.status != 0 && !t.headersDone && now - t.began >= t.stall) {
    t.slowHead = true;
    return 1;
  }
  if (now - t.lastHeard >= t.stall) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Failures of the connection itself, which a new try may not meet.
bool connectionFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
  }
}

// Sleeps between tries, waking early when the request is cancelled.
void pause(std::chrono::milliseconds d, const std::stop_token& cancel) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!cancel.stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
}

// libcurl keeps each header line whole up to its limit and answers a longer one as if
// memory had run out.
bool headerTooLong(CURLcode rc, const Transfer& t) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return !t.headersDone;
#endif
  return rc == CURLE_OUT_OF_MEMORY && !t.headersDone;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
};

}  // namespace

namespace testing {
void setCAFile(std::string path) {
  std::lock_guard lk(caMu);
  caFile = std::move(path);
}
void setStallLimit(std::chrono::seconds limit) { stallSeconds = static_cast<long>(limit.count()); }
void setProgressFloor(long bytesPerSecond, std::chrono::seconds window) {
  floorBytes = bytesPerSecond;
  floorSeconds = static_cast<long>(window.count());
}
}  // namespace testing

core::Error errChangedOnServer() {
  return core::newError("the file on the server changed while it was read; open it again to read the new version");
}

namespace {

// The ETag when it is a strong one: a weak one may not be asked for in If-Match or
// If-Range.
bool strongETag(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

// "bytes A-B/T" as the numbers A and B and the text T; false for any other form.
bool parseContentRange(std::string_view cr, int64_t& from, int64_t& to, std::string_view& total) {
  cr = trimSpace(cr);
  if (!cr.starts_with("bytes ")) return false;
  cr = trimSpace(cr.substr(6));
  size_t dash = cr.find('-'), slash = cr.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto num = [](std::string_view t, int64_t& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty();
  };
  total = cr.substr(slash + 1);
  return num(cr.substr(0, dash), from) && num(cr.substr(dash + 1, slash - dash - 1), to);
}

}  // namespace

core::Result<httpResponse> httpFetcher::request(const std::string& method, int64_t start, int64_t count,
                                                std::span<uint8_t> into) {
  httpRequest req{method, url, {}};
  if (count > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-{}", start, start + count - 1));
  req.headers.emplace_back("User-Agent", "Morwend");
  req.headers.emplace_back("Accept-Encoding", "identity");
  if (!user.empty() || !pass.empty()) {
    std::string cred = user + ":" + pass;
    req.headers.emplace_back(
        "Authorization", "Basic " + core::base64Encode({reinterpret_cast<const uint8_t*>(cred.data()), cred.size()}));
  }
  // After the open, every range is asked only of the object that was opened: a changed
  // one answers 412 (or, honouring only If-Range, the whole new object with 200).
  if (count > 0 && method == "GET") {
    if (strongETag(etag)) {
      req.headers.emplace_back("If-Match", etag);
      req.headers.emplace_back("If-Range", etag);
    } else if (!lastModified.empty()) {
      req.headers.emplace_back("If-Unmodified-Since", lastModified);
      req.headers.emplace_back("If-Range", lastModified);
    }
  }
  const size_t plain = req.headers.size();
  std::string ca;
  {
    std::lock_guard lk(caMu);
    ca = caFile;
  }

  Client& c = client();
  for (int i = 1;; i++) {
    if (cancel.stop_requested()) return core::fail(core::ErrCancelled);
    {
      std::lock_guard lk(slowMu_);
      if (slow_) return core::fail(slow_);
    }
    httpRequest signedReq = req;
    signedReq.headers.resize(plain);
    if (sign) {
      if (auto err = sign(signedReq)) return core::fail(err);
    }
    Headers hs;
    for (const auto& [k, v] : signedReq.headers) hs.list = curl_slist_append(hs.list, (k + ": " + v).c_str());

    Transfer t;
    t.into = into;
    t.cancel = cancel;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = c.take();
    if (!h) return core::fail(core::newError("can't start an HTTP request"));
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, c.share());
    curl_easy_setopt(h, CURLOPT_URL, signedReq.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    t.stall = std::chrono::seconds(stallSeconds.load());
    const long floorRate = std::max(1L, floorBytes.load());
    const long window = std::max(1L, floorSeconds.load());
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, floorRate);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, window);
    t.deadline = std::chrono::milliseconds(kConnectTimeoutMs + 2 * (window + stallSeconds.load()) * 1000 +
                                           std::max<int64_t>(count, 0) * 1000 / floorRate);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.deadline.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs.list);
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    c.give(h);

    core::Error transportErr;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
      if (t.cancelled) return core::fail(core::ErrCancelled);
      // libcurl answers both the floor and the whole-try bound with a time-out, told apart
      // by its text ("Operation too slow", unchanged for decades) and by the clock.
      const auto now = std::chrono::steady_clock::now();
      const bool tooSlow = rc == CURLE_OPERATION_TIMEDOUT && std::string_view(errbuf).starts_with("Operation too slow");
      const bool silent = t.stalled || (tooSlow && now - t.lastHeard >= t.stall);
      const bool overTime = rc == CURLE_OPERATION_TIMEDOUT && !tooSlow && now - t.began >= t.deadline;
      std::string text =
          silent       ? fmt::format("nothing received for {} s", t.stall.count())
          : t.slowHead ? fmt::format("the server sent no complete answer within {} s", t.stall.count())
          : overTime   ? fmt::format("the server sent no complete answer within {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(t.deadline).count())
          : tooSlow    ? fmt::format("the server sent less than {} bytes a second for {} s", floorRate, window)
          : headerTooLong(rc, t)
              ? fmt::format("the server sent a header line longer than {} KiB", CURL_MAX_HTTP_HEADER / 1024)
          : errbuf[0] ? std::string(errbuf)
                      : std::string(curl_easy_strerror(rc));
      core::Error err = core::newError(fmt::format("{} {}: {}", method, url, text));
      if (tooSlow && !silent && !t.slowHead && !overTime) {
        std::lock_guard lk(slowMu_);
        if (!slow_) slow_ = err;
      }
      if (t.resp.status == 206 && t.headersDone) {
        // The answer came and its body broke off: the caller judges the shortfall.
        t.resp.bodyErr = rc == CURLE_PARTIAL_FILE ? core::Error() : err;
        return std::move(t.resp);
      }
      transportErr = err;
    }
    // Tried again: a 5xx answer, and a connection that failed fast. A time-out or a
    // header line past the limit would only come again, as long.
    const bool again = transportErr ? !t.stalled && !t.slowHead && !headerTooLong(rc, t) && connectionFailure(rc) &&
                                          std::chrono::steady_clock::now() - t.began < kFastFailure
                                    : t.resp.status >= 500;
    if (!again || i == kTries) {
      if (transportErr) return core::fail(transportErr);
      return std::move(t.resp);
    }
    pause(std::chrono::milliseconds(500 * i), cancel);
  }
}

core::Result<int64_t> httpFetcher::probe() {
  uint8_t first[1];
  auto r = request("GET", 0, 1, first);
  if (!r) return core::fail(r.error());
  validator = !r->etag.empty() ? "ETag " + r->etag : !r->lastModified.empty() ? "Last-Modified " + r->lastModified : "";
  etag = r->etag;
  lastModified = r->lastModified;
  switch (r->status) {
    case 206: {
      size_t slash = r->contentRange.rfind('/');
      if (slash != std::string::npos) {
        std::string_view total = std::string_view(r->contentRange).substr(slash + 1);
        int64_t size = 0;
        auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), size);
        const bool whole = end == total.data() + total.size();
        if (whole && (ec == std::errc::result_out_of_range || (ec == std::errc() && size > kMaxObject))) {
          return core::fail(core::newError(fmt::format(
              "the server claims a size of {} bytes, more than the {} bytes (1 PiB) a file read in place may have",
              total, kMaxObject)));
        }
        // A negative total says no more than "*" does.
        if (ec == std::errc() && whole && size >= 0) {
          this->size = size;
          return size;
        }
      }
      return core::fail(core::newError("the server didn't say how large the file is"));
    }
    case 200:
      return core::fail(
          core::newError("this server sends only whole files (no byte ranges), so the archive can't be read in place; "
                         "download it first"));
    case 416: this->size = 0; return 0;
    default: return core::fail(statusErr(*r));
  }
}

core::Error httpFetcher::fetch(int64_t off, std::span<uint8_t> buf) {
  const auto len = static_cast<int64_t>(buf.size());
  auto r = request("GET", off, len, buf);
  if (!r) return r.error();
  const bool conditional = strongETag(etag) || !lastModified.empty();
  if (r->status == 412 || (r->status == 200 && conditional)) return errChangedOnServer();
  // The range lies within the size the open saw: the object is shorter now.
  if (r->status == 416 && size >= 0 && off + len <= size) return errChangedOnServer();
  if (r->status != 206) return statusErr(*r);
  // A server that ignores the conditions still names the version it sends.
  if (!etag.empty() ? !r->etag.empty() && r->etag != etag
                    : !lastModified.empty() && !r->lastModified.empty() && r->lastModified != lastModified)
    return errChangedOnServer();
  int64_t from = -1, to = -1;
  std::string_view total;
  const bool parsed = parseContentRange(r->contentRange, from, to, total);
  // Another total is another object.
  if (parsed && size >= 0 && total != "*" && total != std::to_string(size)) return errChangedOnServer();
  if (!parsed || from != off || to != off + len - 1) {
    return core::newError(fmt::format(
        "the server sent another part of the file than the one asked for ({} instead of bytes {}-{}/{}); the server "
        "is at fault",
        r->contentRange.empty() ? std::string("no range") : r->contentRange, off, off + len - 1,
        size >= 0 ? std::to_string(size) : std::string("*")));
  }
  if (r->got < len) {
    if (r->bodyErr) return r->bodyErr;
    return core::newError(
        fmt::format("the server's answer ended early: {} of the {} bytes from offset {} came", r->got, len, off));
  }
  return {};
}

core::Error statusErr(const httpResponse& resp) {
  std::string_view text = trimSpace(resp.body);
  if (size_t open = text.find("<Message>"); open != std::string_view::npos) {
    size_t from = open + std::strlen("<Message>");
    if (size_t close = text.find("</Message>", from); close != std::string_view::npos) {
      text = text.substr(from, close - from);
    }
  }
  std::string shown(text.substr(0, kShownBody));
  if (text.size() > kShownBody) shown += "...";
  switch (resp.status) {
    case 401:
    case 403:
      return core::newError(
          fmt::format("the server refused access ({}); check the credentials or link: {}", resp.statusText, shown));
    case 404: return core::newError("the server has no file at that address (404)");
    default: return core::newError(fmt::format("the server answered {}: {}", resp.statusText, shown));
  }
}

core::Result<Opening> openHTTP(const URL& address, const std::string& kind, std::stop_token cancel) {
  auto f = std::make_shared<httpFetcher>();
  f->cancel = std::move(cancel);
  if (address.HasUser) {
    f->user = address.User;
    f->pass = address.Password;
  } else if (kind == "webdav") {
    f->user = env("MORWEND_WEBDAV_USER");
    f->pass = env("MORWEND_WEBDAV_PASSWORD");
  }
  f->url = address.string();
  auto size = f->probe();
  if (!size) return core::fail(size.error());
  return Opening{f, *size, f->validator};
}

void initClient() { (void)client(); }

}  // namespace morwend::remote
