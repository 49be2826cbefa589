// The 7z reader's coders: one decoder per coder of a folder, made from its method,
// properties, inputs and output size. Internal to the 7z reader.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/io.h"
#include "formats/sevenzheader.h"

namespace morwend::formats::sevenz {

using ReaderPtr = std::unique_ptr<core::ReadCloser>;

// Gives the AES key for a salt and a power of two of rounds (the archive's password
// is behind it, and a cache).
using KeyFunc = std::function<core::Result<std::array<uint8_t, 32>>(std::span<const uint8_t> salt, int power)>;

// A decoder of one coder. ins are its inputs in the coder's stream order; outSize is
// its output's size. Methods we cannot decode fail with "7z: unsupported method %s".
core::Result<ReaderPtr> newCoderReader(const Coder& c, std::vector<ReaderPtr> ins, uint64_t outSize,
                                       const KeyFunc& key);

// Gives exactly size bytes of r; when r ends sooner, its data is corrupt. Read once
// more after them, it gives the end of data only when r is at its end too (nothing
// left of its output, its decoder's end and input checked), unless exact is false.
ReaderPtr sizedReader(ReaderPtr r, uint64_t size, bool exact = true);

// Whether a coder's output is held to its stream's end (sizedReader's exact): not for
// 7zAES, whose output carries padding past its size, nor for Deflate, Deflate64 and
// BZip2, whose output is taken up to its size alone (7zz reads a Deflate stream with
// a spoilt end).
bool endChecked(uint64_t methodId);

// Whether the method can be decoded in this build.
bool methodSupported(uint64_t methodId);

}  // namespace morwend::formats::sevenz
