// An opened archive: the chain found, the input that the format reads, and the
// clean-ups to run when its owner closes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace morwend::core {

// How an opened archive is encrypted (sent to the web client under "toPeople").
struct EncryptionSummary {
  bool Password = false;  // "password": a password stanza exists
  int64_t People = 0;     // "people": how many public-key stanzas it holds
};

// The name a walk gives the n-th member (from 1) that has no usable name of its own:
// the archive's name without its last extension ("backup.tar" in "backup.tar.7z"),
// numbered before that extension from the second on ("backup (2).tar").
std::string memberNameFor(const std::string& archive, int n);

class Opened {
 public:
  Opened() = default;
  Opened(Opened&&) noexcept = default;
  Opened& operator=(Opened&& o) noexcept {
    if (this != &o) {
      (void)Close();
      Chain = std::move(o.Chain);
      name = std::move(o.name);
      size = o.size;
      input = std::move(o.input);
      single = std::move(o.single);
      closers = std::move(o.closers);
      layers = std::move(o.layers);
      consumed = o.consumed;
      recoveryCut = std::move(o.recoveryCut);
    }
    return *this;
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() { (void)Close(); }

  // Lists the members through the format's reader (or the one lone stream). Exactly
  // ErrStopWalk counts as success; an exception inside the reader or the callback
  // becomes "corrupt or unsupported <chain> data (<fault>)". Before a walk that read the
  // data reports success, the codec layers are drained to their ends, innermost first:
  // a reader that stops early (tar at its end blocks) has then still met every check.
  // A walk ended by ErrStopWalk is not drained.
  Error Walk(const WalkFunc& fn);
  // Runs the clean-ups newest first; a second call does nothing. Gives the first error.
  Error Close();
  // How the archive is encrypted; none for formats without KeyInfo, for archives
  // inside compression layers and for data without random access.
  std::optional<EncryptionSummary> Recipients() const;
  int64_t DiskSize() const { return size; }
  const std::string& RemoteName() const { return name; }

  core::Chain Chain;
  std::string name;  // display name
  int64_t size = 0;  // bytes of the archive data, without a trailing recovery record
  std::shared_ptr<Input> input;
  std::string single;  // name of the lone decompressed stream when the chain has no format
  std::vector<std::function<Error()>> closers;
  // The decoded streams of the codec layers, outermost first: a walk that reports
  // success has read each to its end, so every codec's own checksum was checked.
  std::vector<std::shared_ptr<Reader>> layers;
  bool consumed = false;  // the lone stream has been handed out
  // The local file's path when Open cut a recovery record off it and the format reads
  // the rest directly, from its first byte: the file may still be changed in place.
  std::string recoveryCut;

 private:
  Error walk(const WalkFunc& fn);
  Error drainLayers();
};

}  // namespace morwend::core
