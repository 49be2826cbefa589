// Shell archives (read and written), SquashFS images and OLE compound files (read).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

core::Error readShar(const core::Input& in, const core::WalkFunc& fn);
core::Error writeShar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);
bool sharMagic(std::span<const uint8_t> b);
// No NUL, valid UTF-8, and empty or ending in a line feed.
bool isText(std::span<const uint8_t> b);
std::string shQuote(std::string_view s);
std::string shUnquote(std::string_view s);

core::Error readSquashfs(const core::Input& in, const core::WalkFunc& fn);
core::Error readCFB(const core::Input& in, const core::WalkFunc& fn);
// One Windows Installer stream name, its packed characters unpacked.
std::string cfbName(std::string_view name);

// The shell-archive line patterns.
void initGlue();
// "shar", "squashfs", "cfb", in that order.
void registerGlue();

}  // namespace morwend::formats
