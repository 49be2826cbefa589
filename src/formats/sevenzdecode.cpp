// Decoders of the 7z coders. BZip2 and Deflate go through the system libraries, 7zAES
// through OpenSSL; the others (LZMA and LZMA2 among them) are our own coders.
#include "formats/sevenzdecode.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstring>

#include "codecs/codecs.h"
#include "codecs/pump.h"
#include "core/cursor.h"
#include "formats/helpers.h"
#include "formats/sevenzcoders.h"
#include "formats/sevenzlzma.h"
#include "formats/zip.h"

namespace morwend::formats::sevenz {

using core::Error;
using core::IoResult;
using core::Result;

namespace {

constexpr size_t kChunk = 64 * 1024;

Error errCorruptData() { return core::newError("7z: corrupt data"); }

Error errUnsupported(uint64_t m) { return core::newError(fmt::format("7z: unsupported method {}", methodName(m))); }

// A codec decoder that borrows its source; this owns both.
class OwnedDecoder final : public core::ReadCloser {
 public:
  explicit OwnedDecoder(ReaderPtr src) : src_(std::move(src)) {}
  core::Reader& source() { return *src_; }
  void set(ReaderPtr d) { dec_ = std::move(d); }
  IoResult read(std::span<uint8_t> buf) override { return dec_->read(buf); }
  Error close() override {
    Error e = dec_->close();
    Error s = src_->close();
    return e ? e : s;
  }

 private:
  ReaderPtr src_;  // first: it outlives the decoder
  ReaderPtr dec_;
};

// AES-256-CBC decryption of whole blocks; the output's size cuts off the padding.
class AesReader final : public core::ReadCloser {
 public:
  explicit AesReader(ReaderPtr src) : src_(std::move(src)), in_(kChunk), out_(kChunk) {}
  ~AesReader() override { EVP_CIPHER_CTX_free(ctx_); }
  Error start(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 16>& iv) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
      return core::newError("7z: cannot set up AES");
    return {};
  }
  IoResult read(std::span<uint8_t> buf) override {
    while (outPos_ == outLen_) {
      if (err_) return {0, err_};
      if (eof_ && inLen_ == 0) return {0, core::ErrEOF};
      if (!eof_) {
        auto r = src_->read(std::span(in_).subspan(inLen_));
        inLen_ += static_cast<size_t>(r.n);
        if (same(r.err, core::ErrEOF))
          eof_ = true;
        else if (r.err)
          return {0, err_ = r.err};
      }
      size_t whole = inLen_ & ~size_t(15);
      if (whole == 0) {
        if (eof_ && inLen_ > 0) return {0, err_ = errCorruptData()};
        continue;
      }
      int outl = 0;
      if (EVP_DecryptUpdate(ctx_, out_.data(), &outl, in_.data(), static_cast<int>(whole)) != 1)
        return {0, err_ = core::newError("7z: AES failed")};
      std::memmove(in_.data(), in_.data() + whole, inLen_ - whole);
      inLen_ -= whole;
      outPos_ = 0;
      outLen_ = static_cast<size_t>(outl);
    }
    size_t n = std::min(buf.size(), outLen_ - outPos_);
    std::memcpy(buf.data(), out_.data() + outPos_, n);
    outPos_ += n;
    return {static_cast<int64_t>(n), {}};
  }
  Error close() override { return src_->close(); }

 private:
  ReaderPtr src_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::vector<uint8_t> in_, out_;
  size_t inLen_ = 0, outPos_ = 0, outLen_ = 0;
  bool eof_ = false;
  Error err_;
};

Result<ReaderPtr> aesReader(ReaderPtr src, std::span<const uint8_t> props, const KeyFunc& key) {
  Error bad = core::newError("7z: bad 7zAES properties");
  if (props.empty()) return core::fail(bad);
  uint8_t b0 = props[0];
  int power = b0 & 0x3F;
  std::span<const uint8_t> salt, ivBytes;
  if (b0 & 0xC0) {
    if (props.size() < 2) return core::fail(bad);
    size_t saltSize = ((b0 >> 7) & 1) + (props[1] >> 4);
    size_t ivSize = ((b0 >> 6) & 1) + (props[1] & 0x0F);
    if (props.size() < 2 + saltSize + ivSize) return core::fail(bad);
    salt = props.subspan(2, saltSize);
    ivBytes = props.subspan(2 + saltSize, ivSize);
  }
  std::array<uint8_t, 16> iv{};
  std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
  auto k = key(salt, power);
  if (!k) return core::fail(k.error());
  auto r = std::make_unique<AesReader>(std::move(src));
  if (Error e = r->start(*k, iv)) return core::fail(e);
  return r;
}

class SizedReader final : public core::ReadCloser {
 public:
  SizedReader(ReaderPtr r, uint64_t size, bool exact) : r_(std::move(r)), left_(size), exact_(exact) {}
  IoResult read(std::span<uint8_t> buf) override {
    if (left_ == 0) {
      if (!ended_) {
        ended_ = true;
        end_ = checkEnd();
      }
      return {0, end_ ? end_ : core::ErrEOF};
    }
    if (buf.empty()) return {};
    auto res = r_->read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
    left_ -= static_cast<uint64_t>(res.n);
    if (same(res.err, core::ErrEOF)) {
      if (left_ > 0) return {res.n, errCorruptData()};
      if (res.n > 0) return {res.n, {}};
    }
    return res;
  }
  Error close() override { return r_->close(); }

 private:
  // Asked past its size, the coder must be at the end of its stream as its format
  // defines it: asking the decoder once more makes it read its end (LZMA2's end byte,
  // what follows the last symbol) and check that none of its input is left over.
  Error checkEnd() {
    if (!exact_) return {};
    uint8_t b[1];
    // A reader that gives nothing without an error a few times over is stuck.
    for (int i = 0; i < 16; i++) {
      auto res = r_->read(b);
      if (res.n > 0) return core::newError("7z: corrupt data (more data than its size)");
      if (same(res.err, core::ErrEOF)) return {};
      if (res.err) return res.err;
    }
    return errCorruptData();
  }

  ReaderPtr r_;
  uint64_t left_;
  bool exact_, ended_ = false;
  Error end_;
};

}  // namespace

ReaderPtr sizedReader(ReaderPtr r, uint64_t size, bool exact) {
  return std::make_unique<SizedReader>(std::move(r), size, exact);
}

bool endChecked(uint64_t m) {
  switch (m) {
    // 7zAES pads its output. 7zz reads a Deflate stream whose last bytes a flipped bit
    // has spoilt, so the deflaters and BZip2 give their output up to its size alone.
    case method::AES:
    case method::Deflate:
    case method::Deflate64:
    case method::BZip2: return false;
    default: return true;
  }
}

bool methodSupported(uint64_t m) {
  switch (m) {
    case method::Copy:
    case method::LZMA:
    case method::LZMA2:
    case method::BZip2:
    case method::Deflate:
    case method::AES: return true;
    case method::PPMD:
    case method::Deflate64:
    case method::BCJ2: return true;
    default: return sevenZipFilterKnown(m);
  }
}

Result<ReaderPtr> newCoderReader(const Coder& c, std::vector<ReaderPtr> ins, uint64_t outSize, const KeyFunc& key) {
  if (!methodSupported(c.Method) || c.NumOut != 1) return core::fail(errUnsupported(c.Method));
  if (c.Method != method::BCJ2 && ins.size() != 1) return core::fail(errUnsupported(c.Method));
  std::span<const uint8_t> props = c.Props;
  switch (c.Method) {
    case method::Copy: return std::move(ins[0]);
    case method::LZMA: return newLzmaDecoder(std::move(ins[0]), props, outSize);
    case method::LZMA2: return newLzma2Decoder(std::move(ins[0]), props, outSize);
    case method::BZip2: {
      auto own = std::make_unique<OwnedDecoder>(std::move(ins[0]));
      auto d = codecs::newBzip2Reader(own->source());
      if (!d) return core::fail(d.error());
      own->set(std::move(*d));
      return own;
    }
    case method::Deflate: {
      auto r = newRawInflater(std::move(ins[0]));
      if (!r) return core::fail(r.error());
      return ReaderPtr(std::move(*r));
    }
    case method::AES: return aesReader(std::move(ins[0]), props, key);
    case method::PPMD: return newSevenZipPpmdDecoder(std::move(ins[0]), props, outSize);
    case method::Deflate64: return newDeflate64Decoder(std::move(ins[0]));
    case method::BCJ2:
      if (ins.size() != 4) return core::fail(errUnsupported(c.Method));
      return newBcj2Decoder(std::move(ins), outSize);
    default: return newSevenZipFilterDecoder(c.Method, std::move(ins[0]), props);
  }
}

}  // namespace morwend::formats::sevenz
