// Unix compress (.Z): adaptive LZW with 9- to 16-bit codes, with and without the file
// header (the raw coder also serves ARC's crunched members).
#pragma once

#include <memory>

#include "core/io.h"
#include "core/model.h"

namespace morwend::codecs {

// Reads a compress file: 1F 9D, the flags byte, then the code stream.
core::Result<std::unique_ptr<core::ReadCloser>> newLZWReader(core::Reader& src);

// The same decoder without the header: codes of at most maxbits (9..16) bits, with code
// 256 as CLEAR when block is set.
core::Result<std::unique_ptr<core::ReadCloser>> NewLZWReaderRaw(core::Reader& src, int maxbits, bool block);

// Writes 1F 9D and (maxbits | 0x80) to dst at once (an error there fails the maker), then
// the code stream.
core::Result<std::unique_ptr<core::WriteCloser>> newLZWWriter(core::Writer& dst, int maxbits);

// The code stream alone, in block mode, for maxbits in 9..16. Close finishes the last code
// and flushes, but leaves dst open; a second Close does nothing.
std::unique_ptr<core::WriteCloser> NewLZWWriterRaw(core::Writer& dst, int maxbits);

// The compress writer as a codec makes it: 16-bit codes, the level ignored.
core::Result<std::unique_ptr<core::WriteCloser>> newCompressWriter(core::Writer& dst, const core::Options& opts);

}  // namespace morwend::codecs
