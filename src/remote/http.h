// Byte ranges of one object over HTTP and HTTPS (also WebDAV, and S3 with a signing
// hook), through one process-wide libcurl client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "remote/remote.h"
#include "remote/url.h"

namespace morwend::remote {

// A request as the signing hook sees it, before each try.
struct httpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A response: its status, the headers we use and at most 4,096 bytes of a body that
// was not the wanted 206.
struct httpResponse {
  long status = 0;
  std::string statusText;  // code and reason phrase, "503 Service Unavailable"
  std::string contentRange;
  std::string bucketRegion;  // X-Amz-Bucket-Region
  std::string etag;
  std::string lastModified;
  std::string body;
  int64_t got = 0;      // bytes of a 206 body placed in the caller's buffer
  core::Error bodyErr;  // a 206 body that broke off after its headers
};

class httpFetcher final : public fetcher {
 public:
  std::string url;
  std::string user;
  std::string pass;
  std::function<core::Error(httpRequest&)> sign;
  // Ends every request of this fetcher with the cancelled error once it fires: the
  // signal of the open, or of the job, that the remote file serves.
  std::stop_token cancel;
  // Learnt by probe: the ETag, else Last-Modified, of the object (empty when the
  // server sends neither).
  std::string validator;
  // Learnt by probe as the server sent them, and the size: every later range is asked
  // on the condition that the object is still the one opened, and its answer is held
  // to them, so that a file rewritten on the server never gives a mix of two versions.
  std::string etag;
  std::string lastModified;
  int64_t size = -1;

  core::Result<httpResponse> request(const std::string& method, int64_t start, int64_t count,
                                     std::span<uint8_t> into = {});
  core::Result<int64_t> probe();
  core::Error fetch(int64_t off, std::span<uint8_t> buf) override;
  core::Error close() override { return {}; }

 private:
  // The floor of progress counts once per open, not per try: a failed block is read again
  // from its start, and a server that trickled one answer for a whole window would hold the
  // job for another window at each reading. Once a try has ended below the floor, every
  // later request of this open fails at once with that failure.
  std::mutex slowMu_;
  core::Error slow_;
};

core::Result<Opening> openHTTP(const URL& address, const std::string& kind, std::stop_token cancel = {});

// The error for a response with an unwanted status.
core::Error statusErr(const httpResponse& resp);

// The error of a range read from an object that is no longer the one opened.
core::Error errChangedOnServer();

// Seams for tests only: a CA file to trust instead of the system roots (empty for the
// system's), how long a try may receive nothing, and the floor of progress: a try
// that receives fewer than bytesPerSecond over a whole window ends, so that a server
// trickling its answer can't hold a request for ever.
namespace testing {
void setCAFile(std::string path);
void setStallLimit(std::chrono::seconds limit);
void setProgressFloor(long bytesPerSecond, std::chrono::seconds window);
}  // namespace testing

}  // namespace morwend::remote
