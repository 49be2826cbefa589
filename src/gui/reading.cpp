// The archive reading endpoints: program information, the format table, opening an
// archive into the list, the overwrite check, and the extract and test jobs.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/cancel.h"
#include "core/detect.h"
#include "core/errors.h"
#include "core/file.h"
#include "core/io.h"
#include "core/open.h"
#include "core/password.h"
#include "core/registry.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/version.h"
#include "core/volumes.h"
#include "formats/charset.h"
#include "gui/api.h"
#include "platform/process.h"
#include "remote/remote.h"
#include "remote/sftp.h"
#include "sfx/sfx.h"

namespace morwend::gui {

using json = nlohmann::ordered_json;
using nlohmann::ordered_json;

namespace fs = std::filesystem;

// Returns HOME as given, or an empty string when it is unset or empty; callers must handle the
// empty case, as downloadsDir does.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return {};
}

// True only when the path, made absolute, lies strictly inside one of the run's temporary folders:
// with a folder /tmp/x, "/tmp/x/a" matches, while "/tmp/x" itself and "/tmp/xy/a" do not, because
// the byte after the prefix must be '/'. An empty path or a failed absolute() is never temporary.
bool Api::isTemp(const std::string& path) const {
  std::error_code ec;
  std::string abs = fs::absolute(path, ec).string();
  if (ec || path.empty()) return false;
  for (const auto& d : tempList())
    if (abs.size() > d.size() && abs.compare(0, d.size(), d) == 0 && abs[d.size()] == '/') return true;
  return false;
}

// Prefers ~/Downloads when it exists as a folder, else falls back to home itself, which is empty
// when HOME was unset.
std::string Api::downloadsDir() const {
  std::string d = home + "/Downloads";
  struct stat st {};
  if (!home.empty() && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
  return home;
}

// Maps an error to an HTTP status and a code the page acts on. The order matters: a missing key is
// tested before plain encryption so both don't come out as "password", and a wrong password is
// recognised only by its message text. Anything unrecognised is 422 with no code.
Classified classify(const core::Error& err) {
  if (core::is(err, core::ErrNoKey)) return {401, "key"};
  if (core::is(err, core::ErrEncrypted)) return {401, "password"};
  if (err.message().find("wrong password") != std::string::npos) return {401, "badpassword"};
  if (core::isNotExist(err)) return {404, "notfound"};
  if (core::is(err, core::ErrCancelled)) return {409, "cancelled"};
  return {422, ""};
}

void writeClassified(HttpResponse& w, const core::Error& err) {
  Classified c = classify(err);
  writeErr(w, c.status, err, c.code);
}

// Size in bytes of the file at path; 0 both for an empty file and for one that can't be stat'ed.
int64_t outputSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Fills only the keys that are present and not null, so absent keys keep ArchReq's defaults, and a
// null body leaves out untouched. A key of the wrong JSON type makes get<> throw from inside the
// callback, as does a body that is not an object.
core::Error readArchReq(HttpRequest& req, ArchReq& out) {
  json j;
  if (core::Error err = readJSON(req, j)) return err;
  return decodeJSON("", [&](std::istream&) {
    if (j.is_null()) return;
    if (!j.is_object()) throw std::runtime_error("json: the body must be an object");
    auto text = [&](const char* k, std::string& f) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<std::string>();
    };
    auto flag = [&](const char* k, bool& f) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) f = it->get<bool>();
    };
    text("path", out.path);
    text("openId", out.openId);
    text("archive", out.archive);
    text("password", out.password);
    text("charset", out.charset);
    text("dest", out.dest);
    text("policy", out.policy);
    text("name", out.name);
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) out.version = it->get<int64_t>();
    if (auto it = j.find("total"); it != j.end() && !it->is_null()) out.total = it->get<int64_t>();
    if (auto it = j.find("items"); it != j.end() && !it->is_null()) out.items = it->get<std::vector<std::string>>();
    flag("smart", out.smart);
    flag("force", out.force);
    flag("security", out.security);
  });
}

// Leaves id as it was unless the body is an object; an object without "id" yields an empty id,
// which the cancel route rejects.
core::Error readIdBody(HttpRequest& req, std::string& id) {
  json j;
  if (core::Error err = readJSON(req, j)) return err;
  return decodeJSON("", [&](std::istream&) {
    if (j.is_object()) id = j.value("id", "");
  });
}

// The reading options shared by every endpoint: level, password, charset and archive version come
// straight from the request.
core::Options archiveOptions(const ArchReq& r) {
  core::Options o;
  o.Level = -1;
  o.Password = r.password;
  o.Charset = r.charset;
  o.Version = r.version;
  return o;
}

// The same options, with the job's cancellation token added so a cancelled job stops the reader.
core::Options archiveOptions(const ArchReq& r, Job& job) {
  core::Options o = archiveOptions(r);
  o.Cancel = job.Cancelled();
  return o;
}

// What an archive's reader let through while reading (the unreadable tail of a tar that
// may be a damaged header), each text once: a listing shows them, an extraction's result
// carries them and a test fails on those that tell of damage. A member named after the
// archive for want of a name of its own is a note, not damage, and so is a server that
// can't vouch for its file staying the same.
class ReaderWarnings {
 public:
  // The returned callback captures this, so the ReaderWarnings object must outlive every reader
  // that calls it; the mutex lets readers on other threads call it too.
  std::function<void(const core::Error&)> hook() {
    return [this](const core::Error& e) {
      std::lock_guard lk(mu_);
      std::string text = e.message();
      // Past the listed ones a text is only counted, once: its hash stands for it.
      if (!seen_.insert(std::hash<std::string>{}(text)).second) return;
      if (list_.listed().size() < kListedWarnings) {
        // Only listed warnings can become damage, and notes (no validator from the server, a
        // member named after the archive) never do.
        if (!core::is(e, remote::ErrNoValidator) && !core::is(e, core::ErrMemberNamed)) damage_.push_back(text);
        list_.add(std::move(text));
      } else {
        list_.countMore();
      }
    };
  }
  // Hands over the listing and discards the damage record, so a listing or extraction that uses
  // take() never also fails on damage.
  WarningList take() {
    std::lock_guard lk(mu_);
    damage_.clear();
    return std::exchange(list_, {});
  }
  // The warnings that tell of bytes the reader had to pass over.
  std::vector<std::string> takeDamage() {
    std::lock_guard lk(mu_);
    list_ = {};
    return std::move(damage_);
  }

 private:
  // Guards all three fields below, since the hook may be called from more than one thread.
  std::mutex mu_;
  WarningList list_;
  std::vector<std::string> damage_;
  std::unordered_set<size_t> seen_;
};

// Trailing slashes are removed first, so "a/b/" gives "b" and "file" gives "file"; "/" alone gives
// an empty string, because the slash found is the last byte.
std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Installs SanitizeName as the job's cleaner, then reports each member by its raw name; the job
// applies the cleaner itself.
std::function<void(const core::Entry&, const std::string&)> showMembers(Api& api, Job& job) {
  job.cleanMembersWith(api.ops.SanitizeName);
  return [&job](const core::Entry& e, const std::string&) { job.setCurrentMember(e.Name); };
}

// An empty item list leaves match, wanted and met unset, which means every member is extracted and
// noneFound never fails.
ItemFilter itemFilter(const std::vector<std::string>& items) {
  ItemFilter f;
  if (items.empty()) return f;
  f.wanted = std::make_shared<std::set<std::string>>();
  f.met = std::make_shared<std::set<std::string>>();
  for (auto it : items) {
    // A trailing slash is dropped so "docs/" and "docs" name the same folder item.
    if (it.ends_with('/')) it.pop_back();
    f.wanted->insert(it);
  }
  // Tests the name and each of its ancestors in turn: "a/b/c.txt" checks "a/b/c.txt", then "a/b",
  // then "a". Every wanted one that is hit goes into met, so picking a folder matches all members
  // below it and marks that folder as found.
  f.match = [want = f.wanted, met = f.met](const std::string& name) {
    bool hit = false;
    std::string n = name;
    while (!n.empty() && n != ".") {
      if (want->contains(n)) {
        met->insert(n);
        hit = true;
      }
      size_t slash = n.rfind('/');
      if (slash == std::string::npos) break;
      n.resize(slash);
    }
    return hit;
  };
  // The items are kept as sent, trailing slashes included, so missing() can report them in the
  // order the page gave them.
  f.items = items;
  return f;
}

// Requested items that matched no member, each reported once, without its trailing slash; empty
// when no filter was set.
std::vector<std::string> ItemFilter::missing() const {
  std::vector<std::string> out;
  if (!wanted) return out;
  for (auto it : items) {
    if (it.ends_with('/')) it.pop_back();
    if (!met->contains(it) && std::find(out.begin(), out.end(), it) == out.end()) out.push_back(it);
  }
  return out;
}

std::vector<std::string> ItemFilter::missingWarnings() const {
  std::vector<std::string> out;
  for (const auto& m : missing()) out.push_back(m + ": not in the archive");
  return out;
}

// An error only when a filter was set and nothing matched at all. Its text quotes at most five
// items: with seven missing it ends with " and 2 more".
core::Error ItemFilter::noneFound() const {
  if (!met || !met->empty()) return {};
  auto miss = missing();
  std::string list;
  for (size_t i = 0; i < miss.size() && i < 5; i++) list += (i ? ", " : "") + core::quote(miss[i]);
  if (miss.size() > 5) list += fmt::format(" and {} more", miss.size() - 5);
  return core::newError((miss.size() == 1 ? "not in the archive: " : "none of these is in the archive: ") + list);
}

// Each saved password is tried in order, skipping empty ones, until TryPassword accepts one; the
// hit is touched so its use is recorded. The result is empty when the setting is off, when either
// callback is missing or when none fits.
std::optional<std::string> savedPassword(Api& api, const std::string& path, const core::Options& opts) {
  if (!api.prefs.loadSettings().trySavedPasswords) return std::nullopt;
  if (!api.ops.SavedPasswords || !api.ops.TryPassword) return std::nullopt;
  for (const auto& pw : api.ops.SavedPasswords()) {
    if (pw.empty() || !api.ops.TryPassword(path, pw, opts)) continue;
    if (api.ops.TouchPassword) api.ops.TouchPassword(pw);
    return pw;
  }
  return std::nullopt;
}

namespace {

// Parent folder of the absolute path; if absolute() fails, the parent of the path exactly as
// given.
std::string parentOf(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? fs::path(p) : abs).parent_path().string();
}

// Adds a '/' only when dir lacks one; an empty dir yields the bare name.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A body assembled from texts and a spool file, read in order while it is sent.
class PiecesReader final : public core::Reader {
 public:
  // A piece is either text or a spooled file: when file is set, text is ignored and fileLen bytes
  // are read from offset 0.
  struct Piece {
    std::string text;
    std::shared_ptr<core::File> file;  // the rows spooled to disk, read from 0
    int64_t fileLen = 0;
  };
  explicit PiecesReader(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  // Total body size, used as the response's Content-Length before anything is read.
  int64_t length() const {
    int64_t n = 0;
    for (const auto& p : pieces_) n += p.file ? p.fileLen : static_cast<int64_t>(p.text.size());
    return n;
  }

  // Each call returns bytes from the current piece only, at most buf.size(). A piece that is used
  // up is skipped (its file closed) before the next is read, and reaching the end of all pieces
  // gives ErrEOF.
  core::IoResult read(std::span<uint8_t> buf) override {
    while (i_ < pieces_.size()) {
      Piece& p = pieces_[i_];
      int64_t len = p.file ? p.fileLen : static_cast<int64_t>(p.text.size());
      if (off_ >= len) {
        if (p.file) (void)p.file->close();
        i_++;
        off_ = 0;
        continue;
      }
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), len - off_));
      if (p.file) {
        core::IoResult r = p.file->readAt(buf.first(n), off_);
        // A short or failed file read ends the body with the file's error, or ErrUnexpectedEOF if
        // none was given, since length() already promised those bytes.
        if (r.n <= 0) return {0, r.err ? r.err : core::ErrUnexpectedEOF};
        n = static_cast<size_t>(r.n);
      } else {
        std::memcpy(buf.data(), p.text.data() + off_, n);
      }
      off_ += static_cast<int64_t>(n);
      return {static_cast<int64_t>(n), {}};
    }
    return {0, core::ErrEOF};
  }

 private:
  // i_ is the current piece and off_ the read offset within it.
  std::vector<Piece> pieces_;
  size_t i_ = 0;
  int64_t off_ = 0;
};

// The rows of a listing: kept in memory while small, then spooled to an unlinked
// temporary file, so a listing of half a million members never sits whole in memory.
class RowSpool {
 public:
  // The buffer that the next row, already escaped, is appended to; then rowDone().
  std::string& nextRow() {
    // Every row but the first gets a leading comma, so the rows join into the body of a JSON
    // array.
    if (count_++ > 0) buf_ += ',';
    return buf_;
  }
  // Spools once the buffer reaches kFlushAt (1 MiB); smaller buffers stay in memory.
  core::Error rowDone() { return buf_.size() >= kFlushAt ? flush() : core::Error{}; }

  core::Error flush() {
    if (buf_.empty()) return {};
    if (!file_) {
      // The file is created on the first flush only, so a small listing never touches the disk.
      auto f = core::createTemp(core::tempDir(), "morwend-*.tmp");
      if (!f) return f.error();
      ::unlink((*f)->path().c_str());  // the descriptor keeps it; nothing stays on disk
      file_ = std::shared_ptr<core::File>(std::move(*f));
    }
    // The buffer is cleared only after a whole write, so a failed flush keeps the rows in memory
    // and returns the error.
    if (core::Error err = core::writeAll(*file_, buf_)) return err;
    fileLen_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
    return {};
  }

  // The spooled file comes first and the buffer's remainder after it, which keeps the rows in the
  // order they were added; buf_ is moved out, so pieces() is called once, after the last row.
  std::vector<PiecesReader::Piece> pieces() {
    std::vector<PiecesReader::Piece> out;
    if (file_) out.push_back({{}, file_, fileLen_});
    out.push_back({std::move(buf_), nullptr, 0});
    return out;
  }

 private:
  // Flush threshold: 1 << 20 bytes.
  static constexpr size_t kFlushAt = 1 << 20;
  std::string buf_;
  std::shared_ptr<core::File> file_;
  int64_t fileLen_ = 0;
  // Rows added so far, used only to decide where commas go.
  int64_t count_ = 0;
};

// One listed archive, ready to be sent.
struct Listing {
  // Already escaped; the JSON object is left open so rows and tail continue it.
  std::string head;  // up to and including "entries":[
  RowSpool rows;
  // Still a JSON value, so handleOpen can add keys such as savedPassword before sending.
  ordered_json tail;  // the keys after "entries"
  // Set when any member's method text contains "encrypted".
  bool encrypted = false;
};

// A text as a JSON string, written as the JSON library writes it and escaped as
// appendEscaped escapes it, straight onto out.
void appendString(std::string& out, std::string_view s) {
  // Invalid UTF-8 takes the slower path through the JSON library so its replacement is used; valid
  // text is escaped by hand, byte for byte the same way.
  if (!core::validUtf8(s)) return appendEscaped(out, jsonString(s).text);  // the library's replacement
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // the start of the bytes that need no escape
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 upward are copied in runs, so bytes of multi-byte UTF-8 pass untouched; only
    // controls, the quote, the backslash and "<", ">", "&" stop a run.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:  // the other controls, and "<", ">" and "&"
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

// to_chars writes the decimal form without allocating; 24 bytes hold any int64_t, sign included.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One listEntry row, escaped, onto out.
void appendRow(std::string& out, std::string_view name, const core::Entry& e, int64_t size) {
  // Keys are single letters: n name, t type, s size, p packed, then the optional m time, x method
  // and l link target.
  out += "{\"n\":";
  appendString(out, name);
  out += ",\"t\":";
  appendInt(out, static_cast<int>(e.Type));
  out += ",\"s\":";
  appendInt(out, size);
  out += ",\"p\":";
  appendInt(out, e.Packed);
  // A time is written only when it is set and later than one day (86400 seconds) after the epoch;
  // otherwise the key is left out.
  if (e.ModTime.set && e.ModTime.sec > 86400) {
    out += ",\"m\":";
    appendInt(out, e.ModTime.sec);
  }
  if (!e.Method.empty()) {
    out += ",\"x\":";
    appendString(out, e.Method);
  }
  if (!e.Link.empty()) {
    out += ",\"l\":";
    appendString(out, e.Link);
  }
  out += '}';
}

// A listing that ran into the end of the data is a file cut short (an interrupted
// download or copy): the page says so rather than only quoting the decoder.
core::Error cutShort(const core::Error& err) {
  // A message that already speaks of damage is passed on as it is, so the wrapper is never
  // doubled.
  std::string text = err.message();
  if (text.find("damaged") != std::string::npos) return err;
  if (core::same(err, core::ErrUnexpectedEOF) || text.find("unexpected end of data") != std::string::npos ||
      text.find("unexpected EOF") != std::string::npos)
    return core::wrapMsg(err, "the archive is damaged or incomplete (" + text + ")");
  return err;
}

// Opens the archive, walks it once into a Listing, and gathers the totals and notes the page
// shows. A size below 0 means the caller had none (a URL), so the opened archive's disk size is
// used.
core::Result<std::unique_ptr<Listing>> listArchive(Api& api, const std::string& path, const std::string& password,
                                                   const std::string& charset, int64_t version, int64_t size,
                                                   std::stop_token cancel) {
  core::Options opts;
  opts.Cancel = std::move(cancel);
  opts.Level = -1;
  opts.Password = password;
  opts.Charset = charset;
  opts.Version = version;
  ReaderWarnings readerWarnings;
  opts.Warn = readerWarnings.hook();
  auto opened = core::Open(path, opts);
  if (!opened) return core::fail(opened.error());
  core::Opened& a = *opened;
  if (size < 0) size = a.DiskSize();
  const bool remote = core::IsURL(path);

  auto out = std::make_unique<Listing>();
  int64_t listed = 0, files = 0, dirs = 0, total = 0, packed = 0;
  bool truncated = false, packedIncomplete = false, hasSecurity = false, hasStreams = false;
  core::Error spoolErr;
  core::Error err = a.Walk([&](const core::Entry& e) -> core::Error {
    // Hitting the limit stops the walk without an error and marks the listing truncated, which
    // also makes the archive uneditable below.
    if (listed >= api.listLimit) {
      truncated = true;
      return core::ErrStopWalk;
    }
    std::string name = api.ops.SanitizeName(e.Name);
    // A name that sanitizes to nothing is skipped and counted nowhere.
    if (name.empty()) return {};
    int64_t s = e.Size;
    if (e.Method.find("encrypted") != std::string::npos) out->encrypted = true;
    if (e.Extra) {
      if (!e.Extra->Security.empty()) hasSecurity = true;
      if (!e.Extra->Streams.empty()) hasStreams = true;
    }
    if (e.Type == core::EntryType::File) {
      files++;
      if (e.Size > 0) total += e.Size;
      // Packed counts add up only when every file with data reports its own packed size; one that
      // doesn't makes the total fall back to the archive size below.
      if (e.Packed > 0)
        packed += e.Packed;
      else if (e.Size > 0)
        packedIncomplete = true;
    } else if (e.Type == core::EntryType::Dir) {
      dirs++;
      // Folders are sent with size -1, so the page can tell them from empty files.
      s = -1;
    }
    listed++;
    appendRow(out->rows.nextRow(), name, e, s);
    if (core::Error werr = out->rows.rowDone()) {
      // The listing can't be kept: end the walk with the spool's own failure.
      spoolErr = werr;
      return werr;
    }
    return {};
  });
  if (spoolErr) return core::fail(spoolErr);
  if (err) return core::fail(err);

  auto volumes = remote ? std::vector<std::string>{} : core::VolumePaths(path);
  // Not done for a truncated listing, whose packed sum stays what was counted. With parts of 10
  // and 4 bytes, packed becomes 14 rather than the size of the first part alone.
  if (packedIncomplete && !truncated) {
    packed = size;
    if (volumes.size() > 1) {
      packed = 0;
      for (const auto& v : volumes) {
        struct stat st {};
        if (::stat(v.c_str(), &st) == 0) packed += st.st_size;
      }
    }
  }
  const core::Format* f = a.Chain.Format;
  // An archive with no container format counts as writable; otherwise the format must have a
  // writer.
  bool writable = !f || static_cast<bool>(f->Write);
  bool dropped = !remote && api.isTemp(path);
  std::string editNote;
  // Only the first reason applies, in this order: on a server, refused by Editable, a dropped
  // copy, too large to list; an older version is checked later, only if none applied.
  if (remote) {
    editNote = "This archive is on a server; download it to change it.";
  } else if (core::Error e = api.ops.Editable(a, path)) {
    editNote = e.message();
  } else if (dropped) {
    editNote =
        "This is a copy of a dropped file, so changes wouldn't reach the original. Open the archive from its folder "
        "to change it.";
  } else if (truncated) {
    editNote = "This archive is too large to list in full, so Morwend can't change it.";
  }
  // Dropped copies and remote archives have no useful folder of their own, so they are placed
  // beside the downloads.
  std::string parentDir = dropped || remote ? api.downloadsDir() : parentOf(path);
  std::string name = baseName(path);
  // A multi-part archive is named by the base its parts share rather than by the part that was
  // opened.
  if (remote) {
    name = a.RemoteName();
  } else if (auto vb = core::VolumeBase(path); vb.OK && volumes.size() > 1) {
    name = baseName(vb.Base);
  }
  // With a container format (or a server), the suggestion is a folder named after the archive
  // without its extension, inside parentDir; with none, it is parentDir itself.
  std::string suggestDest = parentDir;
  if (remote)
    suggestDest = joinPath(parentDir, core::TrimExt(name));
  else if (f)
    suggestDest = joinPath(parentDir, core::TrimExt(baseName(path)));

  json versions = nullptr;
  // Versions are shown only when there are two or more, or a single one marked as a backup. A
  // requested version of 0 stands for the latest.
  if (auto vs = api.ops.Versions(a); vs && (vs->size() >= 2 || (vs->size() == 1 && vs->front().Backup))) {
    versions = json::array();
    for (const auto& v : *vs) {
      ordered_json row;
      row["Num"] = v.Num;
      row["Time"] = v.Time.rfc3339();
      row["Note"] = v.Note;
      row["Files"] = v.Files;
      row["Size"] = v.Size;
      row["Added"] = v.Added;
      row["Backup"] = v.Backup;
      versions.push_back(row);
    }
    const core::Version& latest = vs->back();
    if (version == 0) version = latest.Num;
    if (version != latest.Num && editNote.empty())
      editNote = "This is an older version. Switch to the latest version to change the archive.";
  }
  double recovery = remote ? 0 : api.ops.RecoveryPercent(path);
  json toPeople = nullptr;
  if (auto r = a.Recipients()) toPeople = ordered_json{{"password", r->Password}, {"people", r->People}};

  ordered_json head;
  head["path"] = path;
  head["name"] = name;
  head["size"] = size;
  head["chain"] = a.Chain.String();
  head["single"] = f == nullptr;
  head["writable"] = writable;
  // The head object's closing brace is removed so that "entries" and, later, the tail's keys
  // continue the same object.
  std::string h = toRaw(head).text;
  h.pop_back();
  out->head.clear();
  appendEscaped(out->head, h);
  out->head += ",\"entries\":[";

  ordered_json& t = out->tail;
  t["files"] = files;
  t["dirs"] = dirs;
  t["total"] = total;
  t["packed"] = packed;
  t["encrypted"] = out->encrypted;
  t["truncated"] = truncated;
  t["suggestDest"] = suggestDest;
  t["parentDir"] = parentDir;
  t["dropped"] = dropped;
  t["editable"] = editNote.empty();
  t["editNote"] = editNote;
  // take() also drops the damage record: a listing shows warnings but never fails on them.
  std::vector<std::string> warned = readerWarnings.take().listed();
  t["warnings"] = warned.empty() ? json(nullptr) : json(warned);
  t["format"] = f ? f->ID : "";
  t["charset"] = charset;
  t["recovery"] = recovery;
  t["remote"] = remote;
  t["versions"] = versions;
  t["version"] = version;
  t["toPeople"] = toPeople;
  t["hasSecurity"] = hasSecurity;
  t["hasStreams"] = hasStreams;
  // Marks an archive opened from inside another, recognised only by the folder name in its path.
  t["nested"] = path.find("morwend-nested-") != std::string::npos;
  t["volumes"] = static_cast<int64_t>(volumes.size());
  // A failure to close fails the whole listing, although every row has been gathered.
  if (core::Error cerr = a.Close()) return core::fail(cerr);
  return out;
}

// Sends a listing: the head, the spooled rows and the tail, read as they are sent.
void sendListing(HttpResponse& w, Listing& l) {
  // The tail's opening brace becomes a comma, so after "]" the tail's keys continue the object
  // begun in the head and its closing brace ends the body.
  std::string tail = "]";
  std::string rest = toRaw(l.tail).text;  // {"files":...}
  rest[0] = ',';
  appendEscaped(tail, rest);
  tail += '\n';
  std::vector<PiecesReader::Piece> pieces;
  pieces.push_back({std::move(l.head), nullptr, 0});
  for (auto& p : l.rows.pieces()) pieces.push_back(std::move(p));
  pieces.push_back({std::move(tail), nullptr, 0});
  auto r = std::make_shared<PiecesReader>(std::move(pieces));
  w.setHeader("Content-Type", "application/json");
  // The length is known before sending because the spool records what it wrote.
  w.bodyLength = r->length();
  w.bodyReader = std::move(r);
}

// Local paths are checked first, so a missing file or a folder gets a clear 404 or 400 before any
// format is tried; URLs skip the check and get their size from the listing.
void handleOpen(Api& api, HttpRequest& req, HttpResponse& w) {
  ArchReq r;
  if (core::Error err = readArchReq(req, r)) return writeErr(w, 400, err);
  int64_t size = -1;
  if (!core::IsURL(r.path)) {
    struct stat st {};
    if (::stat(r.path.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) return writeErr(w, 404, core::missingFile(r.path), "notfound");
      core::Error cause = core::osError("stat", r.path, e);
      return writeErr(w, 404, core::wrapMsg(cause, "cannot open " + r.path + ": " + cause.message()), "notfound");
    }
    if (S_ISDIR(st.st_mode)) return writeErr(w, 400, r.path + " is a folder, not an archive", "isdir");
    size = st.st_size;
  }
  // An open the page named can be cancelled through /api/open/cancel while it runs.
  std::stop_source stop;
  if (!r.openId.empty()) {
    std::lock_guard lk(api.openMu);
    // try_emplace shares a stop source already registered under this id, so a cancel that arrived
    // before the open still stops it.
    stop = api.opens.try_emplace(r.openId).first->second;
  }
  // The id is removed when the request ends, whatever the outcome.
  core::ScopeGuard forget([&] {
    if (r.openId.empty()) return;
    std::lock_guard lk(api.openMu);
    api.opens.erase(r.openId);
  });
  core::Options only;
  only.Charset = r.charset;
  auto listing = listArchive(api, r.path, r.password, r.charset, r.version, size, stop.get_token());
  std::optional<std::string> saved;
  // A saved password is tried only when the page gave none and the failure was about a password;
  // the listing is redone with it and kept only if that works.
  if (!listing && r.password.empty() && core::IsPasswordError(listing.error())) {
    if (auto pw = savedPassword(api, r.path, only)) {
      listing = listArchive(api, r.path, *pw, r.charset, r.version, size, stop.get_token());
      if (listing) saved = pw;
    }
  }
  if (!listing) {
    // An SFTP server met for the first time: the client asks the user about its key.
    if (const auto* hk = core::as<remote::HostKeyError>(listing.error()); hk && !hk->Changed) {
      nlohmann::ordered_json j{{"code", "hostkey"},
                               {"error", listing.error().message()},
                               {"host", hk->Host},
                               {"fingerprint", hk->Fingerprint}};
      w.status = 401;
      return writeJSON(w, toRaw(j));
    }
    return writeClassified(w, cutShort(listing.error()));
  }
  // An archive whose listing worked without a password can still hold encrypted members, so a
  // fitting saved password is looked up for the later extraction.
  if ((*listing)->encrypted && r.password.empty() && !saved) saved = savedPassword(api, r.path, only);
  if (saved) (*listing)->tail["savedPassword"] = *saved;

  std::string recent = r.path;
  bool add = true;
  // URLs are stored with their user part removed; local paths are stored absolute and normalised,
  // and a path that can't be made absolute is not stored.
  if (core::IsURL(recent)) {
    recent = stripUserinfo(recent);
  } else {
    std::error_code ec;
    recent = fs::absolute(recent, ec).lexically_normal().string();
    add = !ec;
  }
  if (add) api.prefs.addRecent(recent, [&](const std::string& p) { return api.isTemp(p); });
  sendListing(w, **listing);
}

// Program facts for the page: version, paths, format counts, charsets, and whether native drag and
// self-extracting output are available.
void handleInfo(Api& api, HttpRequest&, HttpResponse& w) {
  auto types = core::AllTypes();
  int64_t writable = 0;
  for (const auto& t : types)
    if (t.CanWrite) writable++;
  ordered_json j;
  j["version"] = api.srv.Version;
  j["os"] = "linux";
  j["home"] = api.home;
  j["sep"] = "/";
  j["types"] = types.size();
  j["writable"] = writable;
  j["downloads"] = api.downloadsDir();
  j["tempDirs"] = api.tempList();
  json cs = json::array();
  for (const auto& c : formats::Charsets()) cs.push_back(ordered_json{{"id", c.ID}, {"name", c.Name}});
  j["charsets"] = cs;
  j["sfx"] = !sfx::Targets().empty();
  j["hashAlgos"] = {"crc32", "crc64", "md5", "sha1", "sha256", "sha512", "sha3-256", "blake2b"};
  // Native drag is offered only when the server has a dispatcher.
  j["nativeDrag"] = static_cast<bool>(api.srv.dispatch);
  j["cores"] = platform::usableProcessors();
  writeJSON(w, toRaw(j));
}

// All types go into the full table; only those that can be written, and whose extension resolves
// on a made-up name "x" plus that extension, go into the writable table.
void handleFormats(Api&, HttpRequest&, HttpResponse& w) {
  json all = json::array(), writable = json::array();
  for (const auto& t : core::AllTypes()) {
    all.push_back(ordered_json{{"Ext", t.Ext},
                               {"Desc", t.Desc},
                               {"Engine", t.Engine},
                               {"Category", t.Category},
                               {"CanRead", t.CanRead},
                               {"CanWrite", t.CanWrite}});
    if (!t.CanWrite) continue;
    auto r = core::ResolveName("x" + t.Ext);
    if (!r.OK) continue;
    ordered_json o;
    o["ext"] = t.Ext;
    o["desc"] = t.Desc;
    o["engine"] = t.Engine;
    o["category"] = t.Category;
    o["single"] = r.Format ? r.Format->Single : true;
    // Per-format details are filled in only for a plain format with no codec chain; otherwise the
    // entry has just the common keys.
    if (r.Format && r.Codecs.empty()) {
      const std::string& id = r.Format->ID;
      if (id == "lha") o["methods"] = {"lh5", "lh6", "lh7", "lh0"};
      if (id == "zip") o["methods"] = {"deflate", "store", "zstd", "bzip2", "xz"};
      o["password"] = id == "7z" || id == "zip" || id == "zpaq" || id == "morwend";
      o["flattens"] = id == "ar" || id == "arc";
      o["recovery"] = r.Format->Recovery;
      o["extras"] = r.Format->Extras;
      o["sfx"] = id == "morwend" && !sfx::Targets().empty();
      o["people"] = id == "morwend";
      o["recompress"] = id == "morwend";
      o["versions"] = id == "morwend";
      o["packageTree"] = id == "deb";
    }
    writable.push_back(o);
  }
  ordered_json j;
  j["writable"] = writable;
  j["all"] = all;
  writeJSON(w, toRaw(j));
}

// Counts the names that already exist at dest as something other than a folder, after sanitizing
// as extraction would; names that sanitize to nothing are skipped.
void handleConflicts(Api& api, HttpRequest& req, HttpResponse& w) {
  json j;
  if (core::Error err = readJSON(req, j)) return writeErr(w, 400, err);
  std::string dest;
  std::vector<std::string> names;
  if (core::Error err = decodeJSON("", [&](std::istream&) {
        if (!j.is_object()) return;
        if (auto it = j.find("dest"); it != j.end() && !it->is_null()) dest = it->get<std::string>();
        if (auto it = j.find("names"); it != j.end() && !it->is_null()) names = it->get<std::vector<std::string>>();
      }))
    return writeErr(w, 400, err);
  int64_t count = 0;
  json sample = json::array();
  for (const auto& n : names) {
    std::string safe = api.ops.SanitizeName(n);
    if (safe.empty()) continue;
    struct stat st {};
    // lstat inspects a link itself, so a symbolic link at the target counts as a conflict even if
    // it points to a folder.
    if (::lstat(joinPath(dest, safe).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Every conflict is counted, but only the first eight are named.
    if (count++ < 8) sample.push_back(safe);
  }
  ordered_json out;
  out["count"] = count;
  out["sample"] = count == 0 ? json(nullptr) : sample;
  writeJSON(w, toRaw(out));
}

// Runs on the job's own thread. The archive is opened again here with the job's cancellation, and
// its reader warnings are collected for the result.
JobOutcome extractJob(Api& api, const ArchReq& r, Job& job) {
  job.bytesTotal = r.total;
  job.setPhase("Extracting");
  ReaderWarnings readerWarnings;
  core::Options opts = archiveOptions(r, job);
  opts.Warn = readerWarnings.hook();
  auto opened = core::Open(r.archive, opts);
  if (!opened) return {{}, opened.error()};
  WarningList extracted;
  ExtractOptions eo;
  // Any policy other than "overwrite" or "skip" leaves both flags false.
  eo.Overwrite = r.policy == "overwrite";
  eo.Skip = r.policy == "skip";
  ItemFilter items = itemFilter(r.items);
  eo.Match = items.match;
  eo.Progress = showMembers(api, job);
  // Files count once they are written whole: one that failed, or was kept as it was, is
  // not among them.
  eo.OnWritten = [&job](const core::Entry&) { job.filesDone++; };
  eo.OnBytes = [&job](int64_t n) { job.addBytes(n); };
  // A file kept as it was is not written: its bytes don't count towards what the job
  // extracts either (the result says how many were kept).
  eo.OnSkip = [&job](const core::Entry& e) {
    if (e.Type != core::EntryType::File) return;
    if (e.Size > 0) job.bytesTotal = std::max<int64_t>(0, job.bytesTotal.load() - e.Size);
  };
  eo.Cancel = job.Cancelled();
  eo.BombRatio = 0;
  // Either the request's force flag or the setting turned off disables the bomb check.
  eo.NoBombCheck = r.force || !api.prefs.loadSettings().bombGuard;
  eo.Security = r.security;
  eo.Warn = [&](const std::string& name, const core::Error& err) { extracted.add(name + ": " + err.message()); };
  Extracted x =
      r.smart ? api.ops.ExtractSmart(*opened, r.dest, baseName(r.archive), eo) : api.ops.Extract(*opened, r.dest, eo);
  // A smart extraction picks its own folder and returns it; a plain one writes into dest.
  if (!r.smart) x.Path = r.dest;
  core::Error cerr = opened->Close();
  // Items that matched nothing: a job that extracted none of them has failed, and one
  // that found some says which it didn't.
  core::Error err = x.Err ? x.Err : cerr ? cerr : items.noneFound();
  // What the reader let through first, then the items not found, then what the
  // extraction left out or renamed: the first of them listed, all of them counted.
  WarningList warnings = readerWarnings.take();
  // Items not found are listed only when the job succeeded; on failure the error speaks instead.
  if (!err)
    for (auto& m : items.missingWarnings()) warnings.add(std::move(m));
  warnings.append(extracted);
  // A job that stops still says what it let through before, and what the clean-up of the
  // destination did with a killed run's leftovers (an original put back can be the very
  // file that stopped it).
  if (err) return failedWith(err, warnings);
  JSONMap res;
  res["files"] = jsonInt(x.Stats.Files);
  res["dirs"] = jsonInt(x.Stats.Dirs);
  res["links"] = jsonInt(x.Stats.Links);
  res["skipped"] = jsonInt(x.Stats.Skipped);
  res["refused"] = jsonInt(x.Stats.Refused);
  res["bytes"] = jsonInt(x.Stats.Bytes);
  res["dest"] = jsonString(x.Path);
  warnings.put(res);
  return {std::move(res), {}};
}

// Checks the recovery record first, when there is one, and fails at once if it reports damage;
// then reads every file to its end.
JobOutcome testJob(Api& api, const ArchReq& r, Job& job) {
  job.bytesTotal = r.total;
  std::string report;
  if (auto rep = api.ops.CheckRecovery(r.archive, job.Cancelled()); rep && rep->Found) {
    job.setPhase("Checking the recovery record");
    report = rep->Text;
    if (!rep->OK) {
      std::string text = "The archive is damaged (" + report + ").";
      if (rep->Repairable) text += " Use Repair to fix it.";
      return {{}, core::newError(text)};
    }
  }
  job.setPhase("Testing");
  ReaderWarnings readerWarnings;
  core::Options opts = archiveOptions(r, job);
  opts.Warn = readerWarnings.hook();
  auto opened = core::Open(r.archive, opts);
  if (!opened) return {{}, opened.error()};
  int64_t files = 0, bytes = 0;
  // One 256 KiB buffer is reused for every member.
  std::vector<uint8_t> buf(256 * 1024);
  job.cleanMembersWith(api.ops.SanitizeName);
  core::Error err = opened->Walk([&](const core::Entry& e) -> core::Error {
    if (e.Type != core::EntryType::File) return {};
    job.setCurrentMember(e.Name);
    // Cleaned only for a message: most members pass.
    auto name = [&] { return api.ops.SanitizeName(e.Name); };
    auto data = e.Open();
    // A member that can't be opened ends the whole walk; the test stops at the first bad member.
    if (!data) return core::wrap(data.error(), name());
    core::ProgressReader pr(
        **data, [&job](int64_t n) { job.addBytes(n); }, job.Cancelled());
    int64_t got = 0;
    core::Error rerr;
    for (;;) {
      // The progress reader counts bytes and watches cancellation; data is read and thrown away,
      // only its amount kept.
      core::IoResult res = pr.read(buf);
      got += res.n;
      if (res.err) {
        if (!core::same(res.err, core::ErrEOF)) rerr = res.err;
        break;
      }
    }
    core::Error cerr = (*data)->close();
    // A read error takes precedence over the error from closing.
    if (!rerr) rerr = cerr;
    if (rerr) return core::wrap(rerr, name());
    // A member whose size is unknown (below 0) skips this check; otherwise, 90 bytes read out of
    // 100 expected fails with "90 of 100 bytes".
    if (e.Size >= 0 && e.Size != got)
      return core::newError(fmt::format("{}: size mismatch ({} of {} bytes)", name(), got, e.Size));
    files++;
    bytes += got;
    job.filesDone++;
    return {};
  });
  core::Error cerr = opened->Close();
  if (err) return {{}, err};
  if (cerr) return {{}, cerr};
  // A test vouches for the whole archive: what the reader had to pass over is damage.
  if (auto warned = readerWarnings.takeDamage(); !warned.empty())
    return {{}, core::newError("the archive is damaged: " + warned.front())};
  JSONMap res;
  res["files"] = jsonInt(files);
  res["bytes"] = jsonInt(bytes);
  res["recovery"] = jsonString(report);
  return {std::move(res), {}};
}

}  // namespace

// Maps each reading path to its handler; each handler keeps the Api by reference, so the Api must
// outlive the table.
RouteTable readingRoutes(Api& api) {
  RouteTable t;
  t["/api/info"] = [&api](HttpRequest& q, HttpResponse& w) { handleInfo(api, q, w); };
  t["/api/formats"] = [&api](HttpRequest& q, HttpResponse& w) { handleFormats(api, q, w); };
  t["/api/open"] = [&api](HttpRequest& q, HttpResponse& w) { handleOpen(api, q, w); };
  t["/api/open/cancel"] = [&api](HttpRequest& q, HttpResponse& w) {
    std::string id;
    if (core::Error err = readIdBody(q, id)) return writeErr(w, 400, err);
    if (id.empty()) return writeErr(w, 400, "an open's id is needed");
    {
      std::lock_guard lk(api.openMu);
      // try_emplace creates the stop source when the open has not registered yet, so an early
      // cancel is waiting when it does.
      api.opens.try_emplace(id).first->second.request_stop();
    }
    writeJSON(w, RawJSON{R"({"ok":true})"});
  };
  t["/api/conflicts"] = [&api](HttpRequest& q, HttpResponse& w) { handleConflicts(api, q, w); };
  t["/api/trusthost"] = [](HttpRequest& q, HttpResponse& w) {
    const char* need = "a host and its SHA256 fingerprint are needed";
    auto body = readJSONBody(q);
    if (!body) return writeErr(w, 400, need);
    std::string host, fingerprint;
    if (decodeJSON(*body, [&](std::istream&) {
          auto j = nlohmann::json::parse(*body);
          if (!j.is_object()) throw std::runtime_error("not an object");
          if (j.contains("host") && j["host"].is_string()) host = j["host"].get<std::string>();
          if (j.contains("fingerprint") && j["fingerprint"].is_string()) {
            fingerprint = j["fingerprint"].get<std::string>();
          }
        })) {
      return writeErr(w, 400, need);
    }
    // Only fingerprints in the "SHA256:" form are accepted, along with a non-empty host.
    if (host.empty() || !fingerprint.starts_with("SHA256:")) return writeErr(w, 400, need);
    remote::Trust(host, fingerprint);
    writeJSON(w, jsonObject({{"ok", jsonBool(true)}}));
  };
  t["/api/extract"] = [&api](HttpRequest& q, HttpResponse& w) {
    ArchReq r;
    if (core::Error err = readArchReq(q, r)) return writeErr(w, 400, err);
    if (r.dest.empty()) return writeErr(w, 400, "choose a destination folder");
    // The request is copied into the job, which runs after this handler has answered with the
    // job's id.
    auto job = api.srv.jobs().start("extract", [&api, r](Job& j) { return extractJob(api, r, j); });
    writeJSON(w, jsonObject({{"job", jsonString(job->ID)}}));
  };
  t["/api/test"] = [&api](HttpRequest& q, HttpResponse& w) {
    ArchReq r;
    if (core::Error err = readArchReq(q, r)) return writeErr(w, 400, err);
    auto job = api.srv.jobs().start("test", [&api, r](Job& j) { return testJob(api, r, j); });
    writeJSON(w, jsonObject({{"job", jsonString(job->ID)}}));
  };
  return t;
}

}  // namespace morwend::gui
