// Tests only: what the ARC, Zoo and Cabinet reader and writer tests share: an archive
// in memory listed with every member read, and source items for the writers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/model.h"
#include "formats/helpers.h"

namespace morwend::formats::testing {

struct Listed {
  std::string name, method, data, err;  // err: the member's open or read failure
  int64_t size = 0, packed = 0;
  uint32_t mode = 0;
};
struct Listing {
  std::vector<Listed> got;
  core::Error err;
};

// Runs read over the bytes as a random-access input, reading each member in turn.
inline Listing listAll(const std::vector<uint8_t>& b,
                       const std::function<core::Error(const core::Input&, const core::WalkFunc&)>& read) {
  Listing l;
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(b);
  in.Size = static_cast<int64_t>(b.size());
  l.err = read(in, [&](const core::Entry& e) -> core::Error {
    Listed m{e.Name, e.Method, {}, {}, e.Size, e.Packed, e.Mode};
    if (!e.Open) {
      // A folder: nothing to read.
    } else if (auto r = e.Open(); !r) {
      m.err = r.error().message();
    } else if (auto d = core::readAll(**r); !d) {
      m.err = d.error().message();
    } else {
      m.data.assign(d->begin(), d->end());
    }
    l.got.push_back(m);
    return {};
  });
  return l;
}

// A file item over data (its declared size overridden when size >= 0), or a folder.
inline core::SrcEntry fileItem(std::string name, const std::string& data, int64_t size = -1, uint32_t mode = 0) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = size < 0 ? static_cast<int64_t>(data.size()) : size;
  e.Mode = mode;
  e.ModTime = core::Time::local(1700000000);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}
inline core::SrcEntry dirItem(std::string name) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::Dir;
  return e;
}

}  // namespace morwend::formats::testing
