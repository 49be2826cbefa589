// Methods and the block writer: a level digit (with the caller's block statistics) or an
// explicit method becomes a ZPAQ model with its pre-pass and post-processor, and one
// block is written and checked by replaying its post-processor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morwend::zpaq {

// The explicit method a numeric method selects for data; any other method unchanged.
std::string ExpandMethod(std::string_view method, std::span<const uint8_t> data);

// Fills args from an explicit method and gives its configuration source.
std::string makeConfig(std::string_view method, std::array<int, 9>& args);

// One complete block holding data as one segment. data is transformed in place by the
// pre-pass; the caller must not use it afterwards.
core::Result<std::vector<uint8_t>> CompressBlock(std::vector<uint8_t>& data, std::string_view method,
                                                 std::string_view name, std::string_view comment,
                                                 std::stop_token cancel = {});

}  // namespace morwend::zpaq
