/*
 * Reads Windows file extras from a path into a shared Extra and writes them back, with file access
 * going through a FileExtrasApi so the platform layer or a fake can serve. readExtra collects the
 * masked attributes, then the names from listStreams and each stream's bytes, then the owner,
 * group and DACL as an SDDL string. applyExtra writes the streams and, on request, the DACL and
 * owner, reporting only the first error. applyAttrs is a separate call, and the header marks it as
 * the last step applied to an item.
 */
#include "core/extras.h"

namespace morwend::core {

namespace pf = platform;

namespace {

// ":name:$DATA" to "name"; the main stream "::$DATA" gives "".
std::string streamName(std::string n) {
  if (n.starts_with(':')) n.erase(0, 1);
  // The suffix is six characters long; a name without it keeps everything after its leading colon.
  if (n.ends_with(":$DATA")) n.erase(n.size() - 6);
  return n;
}

}  // namespace

StreamList listStreams(const std::string& path, pf::FileExtrasApi& api) {
  StreamList out;
  // Set only by a successful FindFirstStream, and released when the function returns on any path.
  std::unique_ptr<pf::StreamFind> find;
  pf::FindStreamData rec;
  // The first record arrives with the opening call, so the loop handles rec before it asks for the
  // next one.
  uint32_t code = api.FindFirstStream(path, find, rec);
  if (code != pf::kErrorSuccess) {
    // No streams at all, or a file system that has none.
    if (code == pf::kErrorHandleEOF || code == pf::kErrorInvalidParameter || code == pf::kErrorInvalidFunction) {
      return out;
    }
    // Any other code is a real failure; Names is still empty at this point.
    out.Err = pf::winError("FindFirstStreamW", path, code);
    return out;
  }
  for (;;) {
    std::string name = streamName(rec.name);
    // The main stream has an empty name and is skipped, and the limit is inclusive: a 16 MiB
    // stream is listed, a 20 MiB one is not.
    if (!name.empty() && rec.size <= streamSizeLimit) out.Names.push_back(std::move(name));
    code = find->FindNextStream(rec);
    // End of handle is the normal end of the enumeration.
    if (code == pf::kErrorHandleEOF) return out;
    if (code != pf::kErrorSuccess) {
      // The names gathered so far stay in out alongside the error.
      out.Err = pf::winError("FindNextStreamW", path, code);
      return out;
    }
  }
}

// Returns a null Extra and no error when nothing is worth keeping, and a null Extra with the error
// when listing the streams fails.
ReadExtraResult readExtra(const std::string& path, bool streams, bool security, pf::FileExtrasApi& api) {
  auto extra = std::make_shared<core::Extra>();
  uint32_t attrs = 0;
  // A failed attribute query leaves Attrs at 0 and does not fail the read.
  if (api.GetFileAttributes(path, attrs) == pf::kErrorSuccess) extra->Attrs = attrs & attrMask;
  if (streams) {
    StreamList list = listStreams(path, api);
    // A listing error discards everything read so far, the attributes included.
    if (list.Err) return {nullptr, list.Err};
    for (const std::string& name : list.Names) {
      std::vector<uint8_t> data;
      // An unreadable stream is passed over without an error, and reading stops at streamSizeLimit
      // bytes.
      if (api.ReadStream(path, name, streamSizeLimit, data) != pf::kErrorSuccess) continue;
      extra->Streams.push_back({name, std::move(data)});
    }
  }
  if (security) {
    // The SACL is never requested, so the stored SDDL holds at most the owner, group and DACL.
    constexpr uint32_t info =
        pf::kOwnerSecurityInformation | pf::kGroupSecurityInformation | pf::kDaclSecurityInformation;
    pf::SecurityDescriptor sd;
    if (api.GetNamedSecurityInfo(path, info, sd) == pf::kErrorSuccess) {
      extra->Security = pf::ConvertSecurityDescriptorToStringSecurityDescriptor(sd, info);
    }
  }
  if (extra->Empty()) return {nullptr, {}};
  return {std::move(extra), {}};
}

Error applyExtra(const std::string& path, const core::Extra* extra, bool security, pf::FileExtrasApi& api) {
  // A null Extra means there is nothing to apply, and that is no failure.
  if (!extra) return {};
  Error first;
  // Keeps only the first error; later ones are dropped while the remaining parts are still tried.
  auto remember = [&first](Error e) {
    if (!first) first = std::move(e);
  };
  for (const Stream& s : extra->Streams) {
    // Names holding a backslash, slash or colon are skipped without an error, because path + ":" +
    // name would then not be a single stream name.
    if (s.Name.find_first_of("\\/:") != std::string::npos) continue;
    // Platform calls return 0 on success, so any nonzero code counts as a failure.
    if (uint32_t c = api.WriteStream(path, s.Name, s.Data))
      remember(pf::winError("write stream", path + ":" + s.Name, c));
  }
  if (security && !extra->Security.empty()) {
    pf::SecurityDescriptor sd;
    if (uint32_t c = pf::ConvertStringSecurityDescriptorToSecurityDescriptor(extra->Security, sd)) {
      remember(pf::winError("ConvertStringSecurityDescriptorToSecurityDescriptorW", path, c));
    } else {
      bool dacl = false;
      // The DACL is set only when the descriptor actually has one.
      if (pf::GetSecurityDescriptorDacl(sd, dacl) == pf::kErrorSuccess && dacl) {
        uint16_t control = 0;
        uint32_t info = pf::kDaclSecurityInformation;
        // The protected control bit selects the protected-DACL flag and its absence the
        // unprotected one, so "D:PAI" is applied protected and "D:AI" unprotected.
        if (pf::GetSecurityDescriptorControl(sd, control) == pf::kErrorSuccess && (control & pf::kSeDaclProtected)) {
          info |= pf::kProtectedDaclSecurityInformation;
        } else {
          info |= pf::kUnprotectedDaclSecurityInformation;
        }
        if (uint32_t c = api.SetNamedSecurityInfo(path, info, sd)) {
          remember(pf::winError("SetNamedSecurityInfoW", path, c));
        }
      }
      // The group is never applied; only the DACL and the owner are written.
      bool owner = false;
      // Another owner usually needs a privilege, so its failure is not a fault.
      if (pf::GetSecurityDescriptorOwner(sd, owner) == pf::kErrorSuccess && owner) {
        (void)api.SetNamedSecurityInfo(path, pf::kOwnerSecurityInformation, sd);
      }
    }
  }
  return first;
}

Error applyAttrs(const std::string& path, const core::Extra* extra, pf::FileExtrasApi& api) {
  // No call is made when Attrs is 0, so the item's current attributes stay as they are.
  if (!extra || extra->Attrs == 0) return {};
  // Masked again, so bits outside attrMask in a stored Extra never reach the file.
  if (uint32_t c = api.SetFileAttributes(path, extra->Attrs & attrMask)) {
    return pf::winError("SetFileAttributesW", path, c);
  }
  return {};
}

}  // namespace morwend::core
