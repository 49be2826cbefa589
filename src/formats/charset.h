// Legacy file-name charsets: the table of the charsets names can be decoded from,
// look-up by a loosely spelled identifier, and guessing the charset of a set of names.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/encoding.h"

namespace morwend::formats {

struct Charset {
  std::string ID;    // lower-case identifier, as Options::Charset carries it
  std::string Name;  // display name
  const formats::Encoding* Encoding = nullptr;

  // The bytes of s decoded to UTF-8; s unchanged when the decoder fails.
  std::string Decode(std::string_view s) const;
};

// The fixed table in its fixed order (detection tie-break and display order).
// Built once, on first use or by initCharsets().
const std::vector<Charset>& Charsets();

// Builds the charset table and the common Han set now rather than on first use.
void initCharsets();

// The row for an identifier such as " Windows-1251", "IBM866", "Shift_JIS" or "SJIS";
// null when empty or unknown.
const Charset* CharsetByID(std::string_view id);

// The row that best explains the names that are not valid UTF-8 (at most the first
// 400 of them); null when every name is valid UTF-8. Between rows that score alike the
// one with fewer words of accented Latin letters alone wins, then the one that reads more
// letters as lower case (ordinary names are mostly lower case, and KOI8-R and
// Windows-1251 differ in little else), then the earlier row.
const Charset* DetectCharset(std::span<const std::string> names);

// How plausible a decoded name is under a row: script letters gain, symbols and
// controls lose, and mixing scripts costs.
int scoreName(std::string_view decoded, const Charset& row);

// 1 when the Han or Hangul character c, encoded with the row's CJK encoding, falls in
// that encoding's block of common characters; 0 otherwise (and for non-CJK rows).
int commonHan(char32_t c, const Charset& row, Encoder& enc);

// A valid UTF-8 name unchanged; otherwise the name decoded with the charset that
// DetectCharset picks for it alone (or, when no decoder is at hand, latin1Stray).
std::string decodeName(std::string_view name);

// The name with each byte that begins no valid UTF-8 sequence taken as its Latin-1
// character, so that names differing in such bytes stay different.
std::string latin1Stray(std::string_view name);

// The member names of one archive as text, for readers that find names stored as bytes.
// Valid UTF-8 stays as it is; any other name is decoded with the archive's charset when
// one is set (decodeName where that fails), else through decodeName. No two stored names
// ever share a text: a decoded name whose text another stored name already took, or holds
// in prepare(), shows its stray bytes as Latin-1 characters, or failing that as "%XX";
// a UTF-8 name whose text a decoded name took first shows its bytes above 0x7F as "%XX";
// and "~N" goes before the end (and a folder's "/") as the last resort. A stored name
// always gives the same text, so a link that names an earlier member finds it.
class NameDecoder {
 public:
  // The archive's stored names, read before the walk (all of them, or as many as the
  // reader could look ahead at): unless a charset was set, the one that best explains
  // its legacy names is guessed from them all, and their valid UTF-8 names keep their
  // texts even when a legacy name that reads the same comes first.
  void prepare(std::span<const std::string> raws);
  // prepare() put off until it is needed: `scan` gives the stored names as prepare()
  // takes them and runs at the first stored name or link target that is not valid UTF-8,
  // if one ever comes. Until then every name is UTF-8 and keeps its text, and the names
  // that came before it are the same whether they were read ahead or not, so an archive
  // of UTF-8 names is never read twice.
  void prepareWhenNeeded(std::function<std::vector<std::string>()> scan) { scan_ = std::move(scan); }
  // Decodes the legacy names with this charset (null: each name is guessed alone). A
  // chosen charset (the user's) decodes every name, undefined bytes as U+FFFD; a guessed
  // one leaves a name it cannot decode cleanly to decodeName.
  void setCharset(const Charset* cs, bool chosen = false) {
    cs_ = cs;
    chosen_ = chosen;
  }
  const Charset* charset() const { return cs_; }

  // A stored name: valid UTF-8 as it is, anything else decoded.
  std::string name(std::string_view raw);
  // A stored name that is decoded with the charset even when it is valid UTF-8 (a ZIP
  // member without the UTF-8 flag when the user chose the charset).
  std::string decoded(std::string_view raw);
  // A stored name kept as it is, valid UTF-8 or not (a ZIP member flagged UTF-8).
  std::string kept(std::string_view raw);
  // A link's target: the text of a member already named so, else decoded like a name.
  std::string link(std::string_view raw);

 private:
  void scanIfNeeded() {
    if (!scan_) return;
    auto scan = std::move(scan_);
    scan_ = nullptr;
    prepare(scan());
  }

  std::string decode(std::string_view raw) const;
  bool taken(std::string_view text, uint64_t owner);
  // Notes that the stored name hashed to `owner` holds the text hashed to `text`, unless
  // another holds it already.
  void hold(uint64_t text, uint64_t owner);
  // Moves the held texts of `own_` into `texts_`.
  void index();
  std::string claim(std::string text, uint64_t owner);

  std::function<std::vector<std::string>()> scan_;
  const Charset* cs_ = nullptr;
  bool chosen_ = false;
  std::unordered_map<std::string, std::string> decoded_;  // stored bytes -> text
  std::unordered_map<std::string, std::string> moved_;    // kept names that had to move
  std::unordered_map<uint64_t, uint64_t> texts_;          // hash of a text -> hash of its stored name
  // Until a name holds a text other than its own bytes (nearly always: never), the texts
  // are held here rather than in texts_: a name is then taken by no other, and a vector
  // costs less per name than a table. index() moves them into texts_ when that first
  // happens.
  std::vector<uint64_t> own_;
  bool indexed_ = false;
};

// Mac OS Roman to UTF-8: "/" becomes ":", 0xCA an ordinary space, and every byte
// yields one character.
std::string decodeMacRoman(std::span<const uint8_t> name);
inline std::string decodeMacRoman(std::string_view name) {
  return decodeMacRoman(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// UTF-8 to Mac OS Roman, the inverse of decodeMacRoman: ":" and "/" trade places, a
// no-break space becomes 0xCA, and "?" stands for each character the charset lacks.
std::string encodeMacRoman(std::string_view name);

}  // namespace morwend::formats
