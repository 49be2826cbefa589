#include "formats/encoding.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <unordered_map>

#include "core/utf8.h"

namespace morwend::formats {
namespace {

using core::fail;
using core::Result;

const iconv_t badIconv = reinterpret_cast<iconv_t>(-1);

// Owns one iconv conversion.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != badIconv; }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Converts as much of in as it can, appending to out. Gives 0 when all of in was
  // converted, else the errno that stopped it (EILSEQ or EINVAL with `in` at the bad byte).
  int convert(std::string_view& in, std::string& out) {
    char buf[512];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t left = in.size();
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      int err = r == static_cast<size_t>(-1) ? errno : 0;
      out.append(buf, static_cast<size_t>(dst - buf));
      in.remove_prefix(in.size() - left);
      if (err && err != E2BIG) return err;
    }
    return 0;
  }
  // Writes out whatever the conversion still holds (a buffered base character).
  void flush(std::string& out) {
    char buf[64];
    char* dst = buf;
    size_t room = sizeof buf;
    iconv(cd_, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
  }

 private:
  iconv_t cd_;
};

core::Error unavailable(const std::string& name) { return core::newError("charset " + name + " is not available"); }

// Single-byte code pages through a table read once.

struct Table {
  std::string name;
  bool ok = false;
  std::array<char32_t, 256> toRune{};
  std::unordered_map<char32_t, uint8_t> toByte;
};

class TableDecoder final : public Decoder {
 public:
  explicit TableDecoder(const Table& t) : t_(t) {}
  Result<std::string> decode(std::string_view bytes) override {
    if (!t_.ok) return fail(unavailable(t_.name));
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) core::appendRune(out, t_.toRune[b]);
    return out;
  }

 private:
  const Table& t_;
};

class TableEncoder final : public Encoder {
 public:
  explicit TableEncoder(const Table& t) : t_(t) {}
  Result<std::string> encode(std::string_view text) override {
    if (!t_.ok) return fail(unavailable(t_.name));
    std::string out;
    for (size_t i = 0; i < text.size();) {
      // Invalid UTF-8 reads as U+FFFD, which no table holds.
      auto it = t_.toByte.find(core::nextRune(text, i));
      if (it == t_.toByte.end()) return fail(core::newError(t_.name + ": character has no form in this charset"));
      out += static_cast<char>(it->second);
    }
    return out;
  }

 private:
  const Table& t_;
};

class TableEncoding final : public Encoding {
 public:
  explicit TableEncoding(std::string name) {
    t_.name = std::move(name);
    Iconv cv("UTF-8", t_.name);
    if (!cv.ok()) return;
    t_.ok = true;
    for (int b = 255; b >= 0; b--) {
      cv.reset();
      char byte = static_cast<char>(b);
      std::string_view in(&byte, 1);
      std::string out;
      char32_t r = core::ReplacementChar;
      if (cv.convert(in, out) == 0) {
        cv.flush(out);
        size_t i = 0;
        r = out.empty() ? core::ReplacementChar : core::nextRune(out, i);
        if (i != out.size()) r = core::ReplacementChar;
      }
      t_.toRune[b] = r;
      // Walking down leaves the lowest byte for a character that several bytes share.
      if (r != core::ReplacementChar) t_.toByte[r] = static_cast<uint8_t>(b);
    }
  }
  std::unique_ptr<Decoder> newDecoder() const override { return std::make_unique<TableDecoder>(t_); }
  std::unique_ptr<Encoder> newEncoder() const override { return std::make_unique<TableEncoder>(t_); }

 private:
  Table t_;
};

// Multi-byte encodings through iconv on every call.

class IconvDecoder final : public Decoder {
 public:
  explicit IconvDecoder(const std::string& name) : name_(name), cv_("UTF-8", name) {}
  Result<std::string> decode(std::string_view in) override {
    if (!cv_.ok()) return fail(unavailable(name_));
    cv_.reset();
    std::string out;
    out.reserve(in.size() * 2);
    while (!in.empty()) {
      int err = cv_.convert(in, out);
      if (err == 0) break;
      if (err != EILSEQ && err != EINVAL) return fail(core::osError("iconv", name_, err));
      // A byte that starts no valid sequence (or an incomplete one at the end) stands
      // for itself as U+FFFD; the next byte may begin a valid character.
      core::appendRune(out, core::ReplacementChar);
      in.remove_prefix(1);
      cv_.reset();
    }
    cv_.flush(out);
    return out;
  }

 private:
  std::string name_;
  Iconv cv_;
};

class IconvEncoder final : public Encoder {
 public:
  explicit IconvEncoder(const std::string& name) : name_(name), cv_(name, "UTF-8") {}
  Result<std::string> encode(std::string_view in) override {
    if (!cv_.ok()) return fail(unavailable(name_));
    cv_.reset();
    std::string out;
    if (int err = cv_.convert(in, out)) {
      if (err == EILSEQ || err == EINVAL)
        return fail(core::newError(name_ + ": character has no form in this charset"));
      return fail(core::osError("iconv", name_, err));
    }
    cv_.flush(out);
    return out;
  }

 private:
  std::string name_;
  Iconv cv_;
};

class IconvEncoding final : public Encoding {
 public:
  explicit IconvEncoding(std::string name)
      : name_(std::move(name)), pinDecode_("UTF-8", name_), pinEncode_(name_, "UTF-8") {}
  std::unique_ptr<Decoder> newDecoder() const override { return std::make_unique<IconvDecoder>(name_); }
  std::unique_ptr<Encoder> newEncoder() const override { return std::make_unique<IconvEncoder>(name_); }

 private:
  std::string name_;
  // Unused conversions that keep the converter's modules loaded: with none open, each
  // new decoder would load them again, which costs milliseconds on every name guessed.
  Iconv pinDecode_, pinEncode_;
};

}  // namespace

std::unique_ptr<Encoding> singleByteEncoding(std::string iconvName) {
  return std::make_unique<TableEncoding>(std::move(iconvName));
}

std::unique_ptr<Encoding> iconvEncoding(std::string iconvName) {
  return std::make_unique<IconvEncoding>(std::move(iconvName));
}

}  // namespace morwend::formats
