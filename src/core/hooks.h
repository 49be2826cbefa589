// The core's process-wide hooks, set once at start-up before any Open runs: the network
// opener, the private keys to try when a caller gives none, and the known public keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/model.h"

namespace morwend::core {

// A read-only random-access file read over the network.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  virtual Error Close() = 0;
  // The display name of the remote object.
  virtual std::string Name() const = 0;
  // Bytes at an offset; ErrEOF at and past the end.
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  virtual int64_t Size() const = 0;
};

// Network address to remote file. Empty until the remote-access package installs it.
extern std::function<Result<std::unique_ptr<RemoteFile>>(const std::string& address, const Options& opts)> OpenRemote;

// The private-key texts to try when a caller gives none. Empty until the desktop
// server installs it.
extern std::function<std::vector<std::string>()> DefaultIdentities;

// The public-key texts of the user's key ring (own keys and other people's), offered to a
// prune, which gives an archive locked to people's keys a new file key when it finds the
// public key of every holder. Empty until the desktop server installs it.
extern std::function<std::vector<std::string>()> DefaultRecipients;

// The options with the hook's identities when they carry none, as every road that opens an
// archive's header takes them.
Options withDefaultIdentities(Options opts);

}  // namespace morwend::core
