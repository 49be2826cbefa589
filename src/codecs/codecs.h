// The fifteen single-stream codecs: their records and the reader and writer makers.
#pragma once

#include <memory>

#include "core/model.h"

namespace morwend::codecs {

// Appends the fifteen codec records to the core's registry, in their fixed order.
void registerAll();

using ReaderResult = core::Result<std::unique_ptr<core::ReadCloser>>;
using WriterResult = core::Result<std::unique_ptr<core::WriteCloser>>;

ReaderResult newGzipReader(core::Reader& src);
WriterResult newGzipWriter(core::Writer& dst, const core::Options& o);
ReaderResult newZlibReader(core::Reader& src);
WriterResult newZlibWriter(core::Writer& dst, const core::Options& o);
ReaderResult newBzip2Reader(core::Reader& src);
WriterResult newBzip2Writer(core::Writer& dst, const core::Options& o);
ReaderResult newXzReader(core::Reader& src);
WriterResult newXzWriter(core::Writer& dst, const core::Options& o);
ReaderResult newLzmaReader(core::Reader& src);
// An LZMA-alone stream that fills its source (a container's section of known length):
// bytes after the stream's end are an error.
ReaderResult newLzmaSectionReader(core::Reader& src);
WriterResult newLzmaWriter(core::Writer& dst, const core::Options& o);
ReaderResult newLzipReader(core::Reader& src);
WriterResult newLzipWriter(core::Writer& dst, const core::Options& o);
ReaderResult newZstdReader(core::Reader& src);
WriterResult newZstdWriter(core::Writer& dst, const core::Options& o);
ReaderResult newLz4Reader(core::Reader& src);
WriterResult newLz4Writer(core::Writer& dst, const core::Options& o);
ReaderResult newBrotliReader(core::Reader& src);
WriterResult newBrotliWriter(core::Writer& dst, const core::Options& o);
ReaderResult newSnappyReader(core::Reader& src);
WriterResult newSnappyWriter(core::Writer& dst, const core::Options& o);
ReaderResult newS2Reader(core::Reader& src);
WriterResult newS2Writer(core::Writer& dst, const core::Options& o);
ReaderResult newBase64Reader(core::Reader& src);
WriterResult newBase64Writer(core::Writer& dst, const core::Options& o);

// Level mappings, exposed for tests.
int xzDictSize(int64_t level);    // bytes, for xz and LZMA
int lzipDictSize(int64_t level);  // bytes
int zstdLevel(int64_t level);     // the libzstd level used
int lz4Level(int64_t level);      // liblz4's compressionLevel
int brotliQuality(int64_t level);
int s2Mode(int64_t level);  // 0 default, 1 better, 2 best

// The LZMA-alone magic test.
bool lzmaAloneMagic(std::span<const uint8_t> b);

}  // namespace morwend::codecs
