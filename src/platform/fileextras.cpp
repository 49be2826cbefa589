/*
 * Keeps Windows-style file extras in Linux extended attributes without following links: named
 * streams, the SDDL text and the attribute bits each live in their own user.morwend.* value.
 * getValue reads a whole value, and setValue writes one and turns errno into a Windows code
 * through codeFromErrno. XattrExtras is the single instance that fileExtras hands out. Its stream
 * enumeration gathers every record up front and XattrFind only walks that list.
 * SetNamedSecurityInfo reads the stored SDDL through the parser below, replaces the selected parts
 * and writes the whole text back through the printer.
 */
#include "platform/fileextras.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace morwend::platform {
namespace {

// A named stream is the attribute with this prefix plus the stream name; enumeration strips the
// prefix again, so only attributes with it count as streams.
constexpr std::string_view kStreamPrefix = "user.morwend.stream.";
constexpr char kSddlName[] = "user.morwend.sddl";
constexpr char kAttrsName[] = "user.morwend.attrs";

// Text for WinError messages; any code not listed, kErrorGenFailure included, gets the generic
// text.
const char* codeText(uint32_t code) {
  switch (code) {
    case kErrorInvalidFunction: return "incorrect function";
    case kErrorFileNotFound: return "the system cannot find the file specified";
    case kErrorAccessDenied: return "access is denied";
    case kErrorNotEnoughMemory: return "not enough memory";
    case kErrorHandleEOF: return "reached the end of the file";
    case kErrorNotSupported: return "the request is not supported";
    case kErrorInvalidParameter: return "the parameter is incorrect";
    case kErrorDiskFull: return "there is not enough space on the disk";
    case kErrorInvalidSecurityDescr: return "the security descriptor structure is invalid";
    default: return "the operation failed";
  }
}

// One whole attribute value; ENODATA comes back as a missing value, not a failure.
struct Value {
  // Zero both when the value was found and when it is simply absent (ENODATA); otherwise the errno
  // of the failed read.
  int err = 0;
  bool found = false;
  std::vector<uint8_t> data;
};

// Asks for the size, then fetches into a buffer of that size. If the value grew in between, the
// fetch fails with ERANGE and the loop starts over. If it shrank, the buffer is cut to the bytes
// actually read. A present but empty value comes back found with no bytes.
Value getValue(const std::string& path, const char* name) {
  Value v;
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) {
      if (errno != ENODATA) v.err = errno;
      return v;
    }
    v.data.resize(static_cast<size_t>(n));
    ssize_t m = ::lgetxattr(path.c_str(), name, v.data.data(), v.data.size());
    if (m < 0 && errno == ERANGE) continue;  // grew between the two calls
    if (m < 0) {
      if (errno != ENODATA) v.err = errno;
      v.data.clear();
      return v;
    }
    v.data.resize(static_cast<size_t>(m));
    v.found = true;
    return v;
  }
}

// Flags 0 create the attribute or replace its whole value.
uint32_t setValue(const std::string& path, const std::string& name, std::span<const uint8_t> data) {
  if (::lsetxattr(path.c_str(), name.c_str(), data.data(), data.size(), 0) != 0) return codeFromErrno(errno);
  return kErrorSuccess;
}

// The list of attribute names, or the errno of the failure.
int listNames(const std::string& path, std::vector<std::string>& out) {
  // Same two-call pattern as getValue, retrying while the list grows between the size query and
  // the fetch.
  std::vector<char> buf;
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return errno;
    buf.resize(static_cast<size_t>(n));
    ssize_t m = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (m < 0 && errno == ERANGE) continue;
    if (m < 0) return errno;
    buf.resize(static_cast<size_t>(m));
    break;
  }
  // The buffer holds NUL-terminated names back to back, e.g. "user.a\0user.b\0" yields "user.a"
  // and "user.b"; strnlen keeps a last name without a terminator inside the buffer.
  for (size_t i = 0; i < buf.size();) {
    size_t len = strnlen(buf.data() + i, buf.size() - i);
    out.emplace_back(buf.data() + i, len);
    i += len + 1;
  }
  return 0;
}

// Replays records gathered in advance, one per call; after the last one every call answers
// kErrorHandleEOF.
class XattrFind final : public StreamFind {
 public:
  explicit XattrFind(std::vector<FindStreamData> records) : records_(std::move(records)) {}
  uint32_t FindNextStream(FindStreamData& out) override {
    if (next_ >= records_.size()) return kErrorHandleEOF;
    out = records_[next_++];
    return kErrorSuccess;
  }

 private:
  std::vector<FindStreamData> records_;
  size_t next_ = 0;
};

class XattrExtras final : public FileExtrasApi {
 public:
  // lstat comes first so a missing path reports its own error rather than a listing error. A name
  // whose size can no longer be read is skipped. Example: a 10-byte file with a 26-byte
  // "user.morwend.stream.zone" gives "::$DATA" (10), then ":zone:$DATA" (26). A folder without
  // streams has no records and answers kErrorHandleEOF, leaving find untouched.
  uint32_t FindFirstStream(const std::string& path, std::unique_ptr<StreamFind>& find, FindStreamData& first) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return codeFromErrno(errno);
    std::vector<std::string> names;
    if (int err = listNames(path, names)) {
      // No extended attributes here: a volume without streams.
      if (err == ENOTSUP) return kErrorInvalidFunction;
      return codeFromErrno(err);
    }
    std::vector<FindStreamData> records;
    // Files have the unnamed main stream first; folders have none.
    if (S_ISREG(st.st_mode)) records.push_back({static_cast<int64_t>(st.st_size), "::$DATA"});
    for (const std::string& n : names) {
      if (!n.starts_with(kStreamPrefix)) continue;
      ssize_t size = ::lgetxattr(path.c_str(), n.c_str(), nullptr, 0);
      if (size < 0) continue;
      records.push_back({size, ":" + n.substr(kStreamPrefix.size()) + ":$DATA"});
    }
    if (records.empty()) return kErrorHandleEOF;
    find = std::make_unique<XattrFind>(std::move(records));
    return find->FindNextStream(first);
  }

  // The stored value is decimal text of the bits; a missing or unparsable value counts as none.
  // Directory and normal are never taken from storage: directory comes from lstat, and normal
  // stands in when nothing else is set. Example: stored "33" (read-only, archive) on a folder
  // gives 0x31; nothing stored on a file gives 0x80.
  uint32_t GetFileAttributes(const std::string& path, uint32_t& attrs) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return codeFromErrno(errno);
    Value v = getValue(path, kAttrsName);
    uint32_t stored = 0;
    if (v.found) {
      std::string text(v.data.begin(), v.data.end());
      stored = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    attrs = stored & ~(kAttrDirectory | kAttrNormal);
    if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
    if (attrs == 0) attrs = kAttrNormal;
    return kErrorSuccess;
  }

  // Strips the two derived bits before storing. Nothing left, e.g. kAttrNormal alone, removes the
  // attribute, and an already absent one is no error. The lstat call only makes a missing path
  // fail.
  uint32_t SetFileAttributes(const std::string& path, uint32_t attrs) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return codeFromErrno(errno);
    attrs &= ~(kAttrDirectory | kAttrNormal);
    if (attrs == 0) {
      if (::lremovexattr(path.c_str(), kAttrsName) != 0 && errno != ENODATA) return codeFromErrno(errno);
      return kErrorSuccess;
    }
    std::string text = std::to_string(attrs);
    return setValue(path, kAttrsName, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  // out is reset first, so parts that info does not select stay empty. A path with nothing
  // recorded succeeds with an empty descriptor. Stored text that does not parse returns the
  // parser's code.
  uint32_t GetNamedSecurityInfo(const std::string& path, uint32_t info, SecurityDescriptor& out) override {
    out = {};
    Value v = getValue(path, kSddlName);
    if (v.err) return codeFromErrno(v.err);
    if (!v.found) return kErrorSuccess;  // nothing recorded: an empty descriptor
    SecurityDescriptor all;
    std::string text(v.data.begin(), v.data.end());
    if (uint32_t c = ConvertStringSecurityDescriptorToSecurityDescriptor(text, all)) return c;
    if (info & kOwnerSecurityInformation) out.Owner = all.Owner;
    if (info & kGroupSecurityInformation) out.Group = all.Group;
    if (info & kDaclSecurityInformation) {
      out.DaclPresent = all.DaclPresent;
      out.DaclFlags = all.DaclFlags;
      out.DaclAces = all.DaclAces;
    }
    if (info & kSaclSecurityInformation) {
      out.SaclPresent = all.SaclPresent;
      out.Sacl = all.Sacl;
    }
    return kErrorSuccess;
  }

  // Merges into what is stored, so parts outside info keep their stored values. ENOTSUP on reading
  // is let through, leaving setValue to report the write.
  uint32_t SetNamedSecurityInfo(const std::string& path, uint32_t info, const SecurityDescriptor& sd) override {
    SecurityDescriptor cur;
    Value v = getValue(path, kSddlName);
    if (v.err && v.err != ENOTSUP) return codeFromErrno(v.err);
    if (v.found) {
      std::string text(v.data.begin(), v.data.end());
      (void)ConvertStringSecurityDescriptorToSecurityDescriptor(text, cur);
    }
    if (info & kOwnerSecurityInformation) cur.Owner = sd.Owner;
    if (info & kGroupSecurityInformation) cur.Group = sd.Group;
    if (info & kDaclSecurityInformation) {
      cur.DaclPresent = sd.DaclPresent;
      cur.DaclAces = sd.DaclAces;
      std::string flags;
      // Protection comes from the call's flags, not from the descriptor handed in.
      bool prot = sd.DaclFlags.find('P') != std::string::npos;
      if (info & kProtectedDaclSecurityInformation) prot = true;
      if (info & kUnprotectedDaclSecurityInformation) prot = false;
      if (prot) flags += "P";
      // Besides P, only AR and AI survive, always in the order P, AR, AI; e.g. flags "AI" with the
      // protected flag become "PAI", and any other flag letter is dropped.
      for (std::string_view f : {"AR", "AI"}) {
        if (sd.DaclFlags.find(f) != std::string::npos) flags += f;
      }
      cur.DaclFlags = flags;
    }
    if (info & kSaclSecurityInformation) {
      cur.SaclPresent = sd.SaclPresent;
      cur.Sacl = sd.Sacl;
    }
    // Every present part is printed, not only the selected ones, so the merged descriptor is
    // stored whole.
    std::string text = ConvertSecurityDescriptorToStringSecurityDescriptor(
        cur,
        kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation | kSaclSecurityInformation);
    return setValue(path, kSddlName, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  uint32_t ReadStream(const std::string& path, const std::string& name, int64_t limit,
                      std::vector<uint8_t>& out) override {
    // The whole value is read before the limit applies; a negative limit means no limit, and an
    // absent stream is kErrorFileNotFound.
    Value v = getValue(path, (std::string(kStreamPrefix) + name).c_str());
    if (v.err) return codeFromErrno(v.err);
    if (!v.found) return kErrorFileNotFound;
    if (limit >= 0 && static_cast<int64_t>(v.data.size()) > limit) v.data.resize(static_cast<size_t>(limit));
    out = std::move(v.data);
    return kErrorSuccess;
  }

  uint32_t WriteStream(const std::string& path, const std::string& name, std::span<const uint8_t> data) override {
    // Replaces the whole value, which gives the created-or-truncated behaviour of a stream write.
    return setValue(path, std::string(kStreamPrefix) + name, data);
  }
};

// Letters, digits and hyphens cover both alias SIDs such as "BA" and numeric ones such as
// "S-1-5-21-1-2-3-500".
bool isSidChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// An empty SID is rejected, which is why "O:" alone does not parse.
bool validSid(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isSidChar(c)) return false;
  }
  return true;
}

// An ACL's text: flags of capital letters and underscores, then "(...)" entries.
bool splitAcl(std::string_view s, std::string& flags, std::string& aces) {
  size_t i = 0;
  while (i < s.size() && s[i] != '(') {
    char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    i++;
  }
  flags = std::string(s.substr(0, i));
  size_t start = i;
  // After the flags, every character must belong to an entry: it opens with '(' and closes at the
  // next ')', with no '(' before it. "P(A;;FA;;;SY)" gives flags "P" and entries "(A;;FA;;;SY)",
  // while an unclosed or nested entry fails.
  while (i < s.size()) {
    if (s[i] != '(') return false;
    size_t close = s.find(')', i);
    if (close == std::string_view::npos) return false;
    if (s.substr(i + 1, close - i - 1).find('(') != std::string_view::npos) return false;
    i = close + 1;
  }
  aces = std::string(s.substr(start));
  return true;
}

}  // namespace

// Example: op "write", path "/a/b", code 5 gives "write /a/b: access is denied (5)".
std::string WinError::message() const { return fmt::format("{} {}: {} ({})", Op, Path, codeText(Code), Code); }

core::Error winError(std::string op, std::string path, uint32_t code) {
  return core::typed(WinError{std::move(op), std::move(path), code});
}

// Several errno values fold into one code, e.g. EACCES, EPERM and EROFS all become access denied;
// any value not listed becomes kErrorGenFailure.
uint32_t codeFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENOTSUP: return kErrorNotSupported;
    case EINVAL:
    case ERANGE:
    case E2BIG: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    default: return kErrorGenFailure;
  }
}

// A component's body runs up to the next top-level tag, so "O:BAG:SY" splits into owner "BA" and
// group "SY" because the scan stops at "G:". Each tag may appear once. Owner and group must be
// valid SIDs. The DACL is split into flags and entries. The SACL is checked the same way but kept
// as one text.
uint32_t ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view sddl, SecurityDescriptor& out) {
  out = {};
  if (sddl.empty()) return kErrorInvalidParameter;
  // Components are "X:" tags at the top level (outside parentheses).
  auto tagAt = [&](size_t i, int depth) {
    return depth == 0 && i + 1 < sddl.size() && sddl[i + 1] == ':' &&
           (sddl[i] == 'O' || sddl[i] == 'G' || sddl[i] == 'D' || sddl[i] == 'S');
  };
  size_t i = 0;
  bool seen[4] = {};
  while (i < sddl.size()) {
    // The text must begin with a tag and each body ends at one, so any text before the first tag,
    // such as "X:BA", fails.
    if (!tagAt(i, 0)) return kErrorInvalidParameter;
    char tag = sddl[i];
    size_t start = i + 2, j = start;
    int depth = 0;
    while (j < sddl.size() && !tagAt(j, depth)) {
      if (sddl[j] == '(') depth++;
      // A ')' without its '(' fails at once; a '(' still open at the end fails on the depth check
      // below.
      if (sddl[j] == ')' && --depth < 0) return kErrorInvalidParameter;
      j++;
    }
    if (depth != 0) return kErrorInvalidParameter;
    std::string_view body = sddl.substr(start, j - start);
    int slot = tag == 'O' ? 0 : tag == 'G' ? 1 : tag == 'D' ? 2 : 3;
    if (seen[slot]) return kErrorInvalidParameter;
    seen[slot] = true;
    switch (tag) {
      case 'O':
        if (!validSid(body)) return kErrorInvalidParameter;
        out.Owner = std::string(body);
        break;
      case 'G':
        if (!validSid(body)) return kErrorInvalidParameter;
        out.Group = std::string(body);
        break;
      case 'D':
        if (!splitAcl(body, out.DaclFlags, out.DaclAces)) return kErrorInvalidParameter;
        out.DaclPresent = true;
        break;
      default: {
        std::string flags, aces;
        if (!splitAcl(body, flags, aces)) return kErrorInvalidParameter;
        out.SaclPresent = true;
        out.Sacl = std::string(body);
      }
    }
    i = j;
  }
  return kErrorSuccess;
}

// Parts are printed in the order O, G, D, S whatever info holds; absent parts are skipped, so an
// empty descriptor prints as "".
std::string ConvertSecurityDescriptorToStringSecurityDescriptor(const SecurityDescriptor& sd, uint32_t info) {
  std::string s;
  if ((info & kOwnerSecurityInformation) && sd.Owner) s += "O:" + *sd.Owner;
  if ((info & kGroupSecurityInformation) && sd.Group) s += "G:" + *sd.Group;
  if ((info & kDaclSecurityInformation) && sd.DaclPresent) s += "D:" + sd.DaclFlags + sd.DaclAces;
  if ((info & kSaclSecurityInformation) && sd.SaclPresent) s += "S:" + sd.Sacl;
  return s;
}

uint32_t GetSecurityDescriptorDacl(const SecurityDescriptor& sd, bool& present) {
  present = sd.DaclPresent;
  return kErrorSuccess;
}

// Derived from the DACL flag text alone: a 'P' anywhere sets protected and "AI" sets
// auto-inherited, while AR sets no bit.
uint32_t GetSecurityDescriptorControl(const SecurityDescriptor& sd, uint16_t& control) {
  control = 0;
  if (sd.DaclPresent) control |= kSeDaclPresent;
  if (sd.DaclFlags.find('P') != std::string::npos) control |= kSeDaclProtected;
  if (sd.DaclFlags.find("AI") != std::string::npos) control |= kSeDaclAutoInherited;
  return kErrorSuccess;
}

uint32_t GetSecurityDescriptorOwner(const SecurityDescriptor& sd, bool& present) {
  present = sd.Owner.has_value();
  return kErrorSuccess;
}

FileExtrasApi& fileExtras() {
  // A function-local static, built on the first call and shared by every caller after.
  static XattrExtras api;
  return api;
}

// Only names under "user." are copied. If listing fails nothing is copied, and each value the
// target refuses is skipped without a report.
void copyUserAttributes(const std::string& from, const std::string& to) {
  std::vector<std::string> names;
  if (listNames(from, names) != 0) return;
  for (const std::string& n : names) {
    if (!n.starts_with("user.")) continue;
    Value v = getValue(from, n.c_str());
    if (v.found) (void)setValue(to, n, v.data);
  }
}

}  // namespace morwend::platform
