// ZIP archives: the "zip" record, the member method table, and our own container
// reader and writer (end records, Zip64, central directory, local headers, data
// descriptors) that the plain, encrypted and salvage paths share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// Appends the "zip" record to the core's format registry.
void registerZip();
const core::Format& zipFormat();

// Compression method numbers of members.
namespace zipm {
inline constexpr uint16_t Store = 0;
inline constexpr uint16_t Deflate = 8;
inline constexpr uint16_t Deflate64 = 9;
inline constexpr uint16_t BZip2 = 12;
inline constexpr uint16_t LZMA = 14;
inline constexpr uint16_t Zstd = 93;
inline constexpr uint16_t XZ = 95;
inline constexpr uint16_t PPMd = 98;
inline constexpr uint16_t AES = 99;
}  // namespace zipm

// The text shown for a method number ("Deflate", "method 6").
std::string zipMethodName(uint16_t method);

// A decompressor takes the member's raw compressed stream (and owns it from then on).
using ZipDecompressor =
    std::function<core::Result<std::unique_ptr<core::ReadCloser>>(std::unique_ptr<core::ReadCloser> raw)>;
// A compressor writes into dst, which it borrows; closing it finishes the stream only.
using ZipCompressor = std::function<core::Result<std::unique_ptr<core::WriteCloser>>(core::Writer& dst)>;

// The decompressor for methods 8, 12, 14, 93 and 95; empty for any other.
ZipDecompressor zipDecompressor(uint16_t method);
// The compressor for methods 8, 12, 93 and 95 made with the write's options; empty otherwise.
ZipCompressor zipCompressor(uint16_t method, const core::Options& o);
// The member method a write uses, from Method and Level of the options.
core::Result<uint16_t> zipMethod(const core::Options& o);

// A ZIP LZMA stream (version, properties size, properties, data) decoded whole: to its
// end marker where the member says it has one (its flag 0x0002) or size < 0 (unknown),
// else to size bytes. Either way raw must end with the stream.
core::Result<std::unique_ptr<core::ReadCloser>> zipLZMAReaderSized(std::unique_ptr<core::ReadCloser> raw, int64_t size,
                                                                   bool endMarker);

// A raw Deflate decoder that also tells how much of its input the stream used, so
// a caller that scans for members can continue right after one.
class RawInflater : public core::ReadCloser {
 public:
  virtual int64_t inputUsed() const = 0;
};
core::Result<std::unique_ptr<RawInflater>> newRawInflater(std::unique_ptr<core::ReadCloser> raw);

// One central-directory record.
struct ZipMember {
  std::string Name;  // as stored
  uint16_t CreatorVersion = 0;
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t DosTime = 0, DosDate = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0, UncompressedSize = 0;
  std::vector<uint8_t> Extra;  // the central directory's extra fields
  uint32_t ExternalAttrs = 0;
  // Of the local header in the data read: as stored, plus the shift of an archive
  // behind a program whose offsets were not adjusted.
  uint64_t HeaderOffset = 0;
  core::Time Modified;  // from a time extra field, else the MS-DOS fields as UTC

  bool encrypted() const { return Flags & 0x0001; }
  bool hasDataDescriptor() const { return Flags & 0x0008; }
  bool lzmaEndMarker() const { return Flags & 0x0002; }  // an LZMA member's data ends with a marker
  bool utf8() const { return Flags & 0x0800; }
  // The entry mode from the external attributes as the creator system wrote them.
  uint32_t mode() const;
};

class ZipReader {
 public:
  // Finds the end records and reads the whole central directory in one pass.
  static core::Result<ZipReader> open(std::shared_ptr<core::ReaderAt> src, int64_t size);

  const std::vector<ZipMember>& members() const { return members_; }
  // Where the member's data begins, from its local header's own lengths.
  core::Result<int64_t> dataOffset(const ZipMember& m) const;
  // The member's stored bytes (compressed, possibly encrypted), limited to its
  // compressed size: a fresh reader at every call.
  core::Result<std::unique_ptr<core::ReadCloser>> openRaw(const ZipMember& m) const;
  // The member's data, decompressed; its size and CRC-32 are checked when it ends.
  core::Result<std::unique_ptr<core::ReadCloser>> open(const ZipMember& m) const;

  // Attaches a decompressor for a method (the five of zipDecompressor by default).
  void registerDecompressor(uint16_t method, ZipDecompressor d) { dec_[method] = std::move(d); }

 private:
  std::shared_ptr<core::ReaderAt> src_;
  int64_t size_ = 0;
  std::vector<ZipMember> members_;
  std::map<uint16_t, ZipDecompressor> dec_;
};

// Attaches the five decompressors to a reader.
void registerZipDecompressors(ZipReader& r);

// Checks a member's data as it is read: more bytes than recorded fail at once; at the
// end a different count or CRC-32 fails ("CRC mismatch" for the latter).
std::unique_ptr<core::ReadCloser> zipCheckedReader(std::unique_ptr<core::ReadCloser> r, uint64_t size, uint32_t crc);

// Counts and checksums a member's data as it is read and at its end hands check the
// count and CRC-32; an error from check ends the data. More bytes than limit fail at
// once, as longer than the recorded size.
using ZipEndCheck = std::function<core::Error(uint64_t n, uint32_t crc)>;
std::unique_ptr<core::ReadCloser> zipEndCheckedReader(std::unique_ptr<core::ReadCloser> r, ZipEndCheck check,
                                                      uint64_t limit = UINT64_MAX);

// What a writer records for one member.
struct ZipHeader {
  std::string Name;
  uint16_t Method = zipm::Store;
  core::Time Modified;    // the zero time: none recorded
  uint32_t Mode = 0;      // the entry mode word
  int64_t SizeHint = -1;  // expected data size: near 4 GiB or more gives Zip64 from the start
  // The raw form only: data written as given, with these known in advance.
  uint16_t Flags = 0;
  std::vector<uint8_t> Extra;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0, UncompressedSize = 0;
  bool NonUTF8 = false;  // never set the UTF-8 flag
};

class ZipWriter {
 public:
  explicit ZipWriter(core::Writer& dst);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void registerCompressor(uint16_t method, ZipCompressor c) { comp_[method] = std::move(c); }
  // Writes every member and the end records in Zip64 form (tests of the Zip64 paths).
  void forceZip64(bool on) { force64_ = on; }

  // Starts a member, finishing the one before; the data goes to the writer given,
  // which stays valid until the next create or close. A name ending in "/" is a
  // folder and takes no data.
  core::Result<core::Writer*> create(const ZipHeader& h);
  // Starts a member whose stored bytes, CRC-32 and sizes the caller gives (no data
  // descriptor, no compression).
  core::Result<core::Writer*> createRaw(const ZipHeader& h);
  // Finishes the last member and writes the central directory and end records.
  core::Error close();

  struct Impl;

 private:
  std::map<uint16_t, ZipCompressor> comp_;
  bool force64_ = false;
  std::unique_ptr<Impl> p_;
};

// Attaches the four compressors, made with the write's options, to a writer.
void registerZipCompressors(ZipWriter& w, const core::Options& o);

// The format's reader and writer.
core::Error readZip(const core::Input& in, const core::WalkFunc& fn);
core::Error writeZip(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

// What one walk has learnt of its password: whether it has opened a member under
// traditional encryption whole, after which a failed CRC is damage, not the password.
struct ZipPasswordProof {
  std::atomic<bool> opened{false};
  // A look for such a member found none: a wrong password fails every header's check, and
  // each failure need not look through the whole archive again.
  std::atomic<bool> refuted{false};
};

// Encrypted members and writes (kept apart from the plain paths). With a proof, a
// traditional member whose CRC or header check byte fails is reported as damage when the
// password has opened another member of the archive whole (one is tried then when none
// has yet).
core::Result<std::unique_ptr<core::ReadCloser>> openEncryptedZip(const ZipReader& r, const ZipMember& m,
                                                                 const std::string& password,
                                                                 std::shared_ptr<ZipPasswordProof> proof = nullptr);
core::Error writeEncryptedZip(core::Writer& dst, std::span<const core::SrcEntry> items, uint16_t method,
                              const core::Options& o);

}  // namespace morwend::formats
