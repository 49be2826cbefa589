// What Windows keeps beside a file's data (alternate data streams, the security
// descriptor as SDDL text, attribute bits), behind an interface that speaks in
// Windows terms and error codes so the logic above it can run over a fake.
//
// On this platform the layer keeps them as extended attributes of the file:
// "user.morwend.stream.<name>", "user.morwend.sddl" and "user.morwend.attrs".
// A file system without extended attributes behaves as a Windows volume without
// stream support: enumeration says the function is not supported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

// Windows error codes that callers tell apart.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;  // the file system has no streams
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorHandleEOF = 38;  // no (more) streams
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidSecurityDescr = 1338;

// File attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrNotContentIndexed = 0x2000;

// Security information flags.
inline constexpr uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr uint32_t kGroupSecurityInformation = 0x2;
inline constexpr uint32_t kDaclSecurityInformation = 0x4;
inline constexpr uint32_t kSaclSecurityInformation = 0x8;
inline constexpr uint32_t kUnprotectedDaclSecurityInformation = 0x20000000;
inline constexpr uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// Security descriptor control bits.
inline constexpr uint16_t kSeDaclPresent = 0x0004;
inline constexpr uint16_t kSeDaclAutoInherited = 0x0400;
inline constexpr uint16_t kSeDaclProtected = 0x1000;

// A failed Windows call: "Op path: text (code)".
struct WinError {
  std::string Op;
  std::string Path;
  uint32_t Code = 0;
  std::string message() const;
};
[[nodiscard]] core::Error winError(std::string op, std::string path, uint32_t code);
// The Windows code closest to an errno value.
uint32_t codeFromErrno(int err);

// A security descriptor as its SDDL parts: owner and group SIDs, and the DACL's
// flags ("P", "AI", ...) and access entries ("(A;;FA;;;SY)...").
struct SecurityDescriptor {
  std::optional<std::string> Owner;
  std::optional<std::string> Group;
  bool DaclPresent = false;
  std::string DaclFlags;
  std::string DaclAces;
  bool SaclPresent = false;
  std::string Sacl;
};

// SDDL text (revision 1) to a descriptor; kErrorInvalidParameter when it does not parse.
uint32_t ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view sddl, SecurityDescriptor& out);
// The parts of a descriptor that info selects, as SDDL text.
std::string ConvertSecurityDescriptorToStringSecurityDescriptor(const SecurityDescriptor& sd, uint32_t info);
uint32_t GetSecurityDescriptorDacl(const SecurityDescriptor& sd, bool& present);
uint32_t GetSecurityDescriptorControl(const SecurityDescriptor& sd, uint16_t& control);
uint32_t GetSecurityDescriptorOwner(const SecurityDescriptor& sd, bool& present);

// One record of a stream enumeration: the size and ":name:$DATA" ("::$DATA" for
// the unnamed main stream).
struct FindStreamData {
  int64_t size = 0;
  std::string name;
};

// An open stream enumeration; destroying it closes it.
class StreamFind {
 public:
  virtual ~StreamFind() = default;
  virtual uint32_t FindNextStream(FindStreamData& out) = 0;
};

class FileExtrasApi {
 public:
  virtual ~FileExtrasApi() = default;
  // Starts an enumeration and gives its first record.
  virtual uint32_t FindFirstStream(const std::string& path, std::unique_ptr<StreamFind>& find,
                                   FindStreamData& first) = 0;
  virtual uint32_t GetFileAttributes(const std::string& path, uint32_t& attrs) = 0;
  virtual uint32_t SetFileAttributes(const std::string& path, uint32_t attrs) = 0;
  // The parts of the path's descriptor that info selects.
  virtual uint32_t GetNamedSecurityInfo(const std::string& path, uint32_t info, SecurityDescriptor& out) = 0;
  // Replaces the parts that info selects; the PROTECTED/UNPROTECTED flags set the DACL's protection.
  virtual uint32_t SetNamedSecurityInfo(const std::string& path, uint32_t info, const SecurityDescriptor& sd) = 0;
  // The stream "path:name": at most limit bytes of it.
  virtual uint32_t ReadStream(const std::string& path, const std::string& name, int64_t limit,
                              std::vector<uint8_t>& out) = 0;
  // The stream "path:name", created or truncated.
  virtual uint32_t WriteStream(const std::string& path, const std::string& name, std::span<const uint8_t> data) = 0;
};

// The layer over extended attributes (one process-wide instance).
FileExtrasApi& fileExtras();

// Copies the user's extended attributes (where this layer keeps the extras) of the item at
// from onto the item at to, links not followed; what the target's volume won't take is
// left behind.
void copyUserAttributes(const std::string& from, const std::string& to);

}  // namespace morwend::platform
