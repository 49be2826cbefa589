// Archives read in place over the network: Open turns an address into a remote file
// whose bytes are fetched on demand, in blocks, through a bounded cache.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/hooks.h"
#include "core/model.h"

namespace morwend::remote {

// One transport's connection to one object.
class fetcher {
 public:
  virtual ~fetcher() = default;
  // Fills the whole buffer with the bytes from off; any shortfall is an error. Several
  // readers may call it at once.
  virtual core::Error fetch(int64_t off, std::span<uint8_t> buf) = 0;
  virtual core::Error close() = 0;
};

// What a transport gives back at opening.
struct Opening {
  std::shared_ptr<fetcher> f;
  int64_t size = 0;
  // What the server says changes with the object's bytes (an ETag, Last-Modified, a
  // modification time); empty when it says nothing.
  std::string validator;
};

// What an open tells the options' Warn (wrapped in the transport's words) when the server
// gives nothing that changes with the object: no ETag or Last-Modified, no modification
// time. Not damage: it says what no read can check, and a test still vouches for the rest.
inline const core::Error ErrNoValidator =
    core::sentinel("a change to the file on the server during the job can't be detected");

// The display name of an address's decoded path.
std::string displayName(const std::string& path);

// Parses the address, picks the transport by scheme and learns the object's size.
core::Result<std::unique_ptr<core::RemoteFile>> Open(const std::string& address, const core::Options& opts);

// Stores Open in the core's OpenRemote hook and readies the shared HTTP client. The
// programs call it after the codecs and before the formats.
void registerAll();

}  // namespace morwend::remote
