// Decoding through liblzma from a buffered source, for the readers that hand liblzma
// their input a buffer at a time (the xz and LZMA-alone streams, 7z's LZMA coders).
#pragma once

#include <lzma.h>

#include <span>

#include "codecs/pump.h"

namespace morwend::codecs {

struct LzmaStep {
  int64_t n = 0;           // bytes written to the output
  lzma_ret ret = LZMA_OK;  // LZMA_OK with output, LZMA_STREAM_END at the end, else how it failed
  core::Error err;         // the source's read error, if that is what stopped it (n is 0)
};

// Decodes from in into out (not empty) until there is output, the stream ends or it
// fails. Input that ends without the stream's end gives LZMA_BUF_ERROR: the decoder
// may take the last input without output and report the end only on the next call,
// so that is reported only once a call has used no input at all.
// The last kLzmaTail bytes of the input reach liblzma in one call, the call that tells
// it the input ends: its LZMA decoder (5.4) fails a stream of known size whose end
// marker comes to it in two calls.
inline constexpr size_t kLzmaTail = 32;
LzmaStep lzmaDecodeStep(lzma_stream& s, InputBuffer& in, std::span<uint8_t> out);

}  // namespace morwend::codecs
