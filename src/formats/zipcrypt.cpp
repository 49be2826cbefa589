// Encrypted ZIP members and encrypted writes. Decryption and encryption are not
// built yet: these refuse cleanly, asking for a password first as the full
// implementation will.
#include "core/errors.h"
#include "formats/zip.h"

namespace morwend::formats {

core::Result<std::unique_ptr<core::ReadCloser>> openEncryptedZip(const ZipReader&, const ZipMember&,
                                                                 const std::string& password) {
  if (password.empty()) return core::fail(core::ErrEncrypted);
  return core::fail(core::newError("zip: encrypted members cannot be read yet"));
}

core::Error writeEncryptedZip(core::Writer&, std::span<const core::SrcEntry>, uint16_t, const core::Options&) {
  return core::newError("zip: encrypted archives cannot be written yet");
}

}  // namespace morwend::formats
