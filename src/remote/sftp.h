// Files on SFTP servers: SSH through libssh (connection, host-key check against the
// trusted set, the override and ~/.ssh/known_hosts, authentication) and our own small
// SFTP version 3 client over its subsystem channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "remote/remote.h"
#include "remote/url.h"

namespace morwend::remote {

// The server's host key is not accepted; the desktop program asks the user about an
// unknown one (Changed false) and calls Trust.
struct HostKeyError {
  std::string Host;         // host:port as dialled, an IPv6 host in brackets
  std::string Fingerprint;  // "SHA256:" and unpadded Base64
  bool Changed = false;     // known_hosts holds other keys for the host
  std::string message() const;
};

// Accepts the fingerprint for the host for the rest of the run (never saved).
void Trust(const std::string& host, const std::string& fingerprint);

// The cancel signal ends the opening and, later, every read of the connection with the
// cancelled error: the signal of the open, or of the job, that the remote file serves.
core::Result<Opening> openSFTP(const URL& address, std::stop_token cancel = {});

// Reads MORWEND_SSH_HOST_KEY (once, at start-up) and readies libssh.
void initSFTP();

// The error of a STATUS body (after the request id).
core::Error statusError(std::span<const uint8_t> body);

namespace testing {
// Reads the override again (tests change the variable between cases).
void reloadHostKeyOverride();
// The most READs one fetch had outstanding at once since the last call (and resets).
int takeMostInFlight();
// How long requests may wait with nothing received (60 s unless set) for connections
// opened after the call.
void setSFTPStallLimit(std::chrono::seconds limit);
}  // namespace testing

}  // namespace morwend::remote
