/*
 * Builds self-extracting programs: a stub program, the archive copied behind it, and a 16-byte
 * trailer of the stub's length and an eight-byte marker. Stubs come through a replaceable
 * StubSource, by default the bytes embedded between weak start and end symbols. stub and Targets
 * look targets up in kTargets and refuse stubs shorter than kMinStub. Make writes everything into
 * a temporary file beside the output and renames it into place; Create first writes the archive to
 * another temporary file, then calls Make and may append a recovery record.
 */
#include "sfx/sfx.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/create.h"
#include "core/errors.h"
#include "core/file.h"
#include "core/tempname.h"
#include "core/registry.h"
#include "core/scope.h"
#include "recovery/record.h"

// Defined by the assembly that the desktop program's build generates around the
// self-extractor build; absent (null) in programs built without it.
extern "C" {
// Weak, so they are null when the build provides no stub, and embedded reports the file missing.
extern const unsigned char morwend_sfx_stub_amd64[] __attribute__((weak));
extern const unsigned char morwend_sfx_stub_amd64_end[] __attribute__((weak));
extern const unsigned char morwend_sfx_stub_arm64[] __attribute__((weak));
extern const unsigned char morwend_sfx_stub_arm64_end[] __attribute__((weak));
}

namespace morwend::sfx {
namespace {

struct TargetRow {
  const char* name;
  const char* file;
};
constexpr TargetRow kTargets[] = {
    {"windows/amd64", "stubs/sfx-windows-amd64.exe"},
    {"windows/arm64", "stubs/sfx-windows-arm64.exe"},
};

core::Result<std::vector<uint8_t>> embedded(const std::string& file) {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  if (file == kTargets[0].file) {
    begin = morwend_sfx_stub_amd64;
    end = morwend_sfx_stub_amd64_end;
  } else if (file == kTargets[1].file) {
    begin = morwend_sfx_stub_arm64;
    end = morwend_sfx_stub_arm64_end;
  }
  // A null or reversed range reads as a missing file (ENOENT), which stub turns into ErrNoStub.
  if (!begin || !end || end < begin) return core::fail(core::osError("open", file, ENOENT));
  return std::vector<uint8_t>(begin, end);
}

std::mutex sourceMu;
StubSource& source() {
  // Set once to embedded; sourceMu guards each read and replacement after that.
  static StubSource s = embedded;
  return s;
}

core::Result<std::vector<uint8_t>> readStub(const std::string& file) {
  StubSource s;
  {
    std::lock_guard l(sourceMu);
    // Copied under the lock and called after it, so a slow source doesn't hold up setStubSource or
    // other readers.
    s = source();
  }
  return s(file);
}

const core::Error ErrNoStub =
    core::sentinel("this build of Morwend has no self-extractor stub (build it with scripts/build.sh)");

}  // namespace

void setStubSource(StubSource s) {
  std::lock_guard l(sourceMu);
  // An empty function restores the embedded source.
  source() = s ? std::move(s) : StubSource(embedded);
}

core::Result<std::vector<uint8_t>> stub(const std::string& target) {
  for (const TargetRow& row : kTargets) {
    if (target != row.name) continue;
    auto bytes = readStub(row.file);
    // A failed read and a placeholder stub both give ErrNoStub.
    if (!bytes || bytes->size() < kMinStub) return core::fail(ErrNoStub);
    return bytes;
  }
  char msg[256];
  std::snprintf(msg, sizeof msg, "self-extractors can't be made for %s", target.c_str());
  return core::fail(core::newError(msg));
}

std::vector<std::string> Targets() {
  std::vector<std::string> out;
  for (const TargetRow& row : kTargets) {
    if (stub(row.name)) out.emplace_back(row.name);
  }
  return out;
}

namespace {
std::string outputDir(const std::string& output) {
  size_t slash = output.rfind('/');
  // "out/a.exe" gives "out", "/a.exe" gives "/", "a.exe" gives "."; the temporary file goes there
  // so the rename stays on one file system.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
}
}  // namespace

core::Error Make(const std::string& archive, const std::string& output, const std::string& target) {
  auto program = stub(target.empty() ? kTargets[0].name : target);
  if (!program) return program.error();
  auto in = core::File::open(archive);
  if (!in) return in.error();
  // The mode, not a name's extension, makes a file a program here.
  auto out = core::createTemp(outputDir(output), ".morwend-*.part", 0777);
  if (!out) return out.error();
  std::string part = (*out)->path();
  // Removes the partial file on every early return; dismissed once the rename has succeeded.
  core::ScopeGuard dropPart([&] { std::remove(part.c_str()); });

  if (core::Error err = core::writeAll(**out, *program)) return err;
  if (core::IoResult c = core::copy(**out, **in); c.err) return c.err;
  uint8_t trailer[16];
  auto offset = static_cast<uint64_t>(program->size());
  // Little-endian: a stub of 0x12345 bytes writes 45 23 01 00 00 00 00 00, then the marker.
  for (int i = 0; i < 8; i++) trailer[i] = static_cast<uint8_t>(offset >> (8 * i));
  std::memcpy(trailer + 8, "ZURORUZA", 8);
  if (core::Error err = core::writeAll(**out, std::span<const uint8_t>(trailer, 16))) return err;
  if (core::Error err = (*out)->close()) return err;
  std::remove(output.c_str());
  if (std::rename(part.c_str(), output.c_str()) != 0) return core::osError("rename", part);
  dropPart.dismiss();
  return {};
}

core::Error Create(const std::string& output, std::span<core::SrcEntry> entries, const std::string& target,
                   double fraction, const core::Options& opts) {
  // With no stub at all, the error is the first target's, returned before any file is made.
  if (Targets().empty()) return stub(kTargets[0].name).error();
  // The archive alone, written first under a name of its own beside the output.
  auto made = core::createTemp(outputDir(output), ".morwend-*.tmp", 0600);
  if (!made) return made.error();
  std::string tmp = (*made)->path();
  (void)(*made)->close();
  core::ScopeGuard dropTmp([&] { std::remove(tmp.c_str()); });

  core::Chain chain;
  chain.Format = core::FormatByID("morwend");
  if (!chain.Format) return core::newError("the own archive format isn't registered");
  core::CreateOptions co;
  co.Options = opts;
  co.Chain = &chain;
  if (core::Error err = core::CreateFromEntries(tmp, entries, co)) return err;
  if (core::Error err = Make(tmp, output, target)) return err;
  // A fraction of 0 or less means no recovery record.
  if (fraction <= 0) return {};
  core::Error err = recovery::Append(output, opts.Cancel, fraction);
  // A failure once cancellation has been requested is reported as cancelled.
  if (err && opts.Cancel.stop_requested()) return core::ErrCancelled;
  return err;
}

}  // namespace morwend::sfx
