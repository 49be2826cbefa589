// SHA-1 as a writer, so the post-processor can feed its output to a hash the same way
// it feeds the caller's writer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/io.h"

namespace morwend::zpaq {

class Sha1 final : public core::Writer {
 public:
  Sha1();
  ~Sha1() override;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  core::IoResult write(std::span<const uint8_t> buf) override;
  // The digest of everything written so far; the hash can go on afterwards.
  std::array<uint8_t, 20> sum() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::array<uint8_t, 20> sha1Of(std::span<const uint8_t> data);
std::array<uint8_t, 32> sha256Of(std::span<const uint8_t> data);

}  // namespace morwend::zpaq
