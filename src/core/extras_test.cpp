// Windows file extras over a fake of the platform layer (for the Windows error
// roads) and over the extended-attribute layer, checked with getfattr.
#include "core/extras.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "core/extract.h"
#include "core/testutil.h"
#include "testsupport/linktar.h"

namespace morwend::core {
namespace {

namespace pf = platform;
using testing::put;
using testing::TempDir;

// A scripted volume: records and codes as a Windows call would give them.
class FakeVolume final : public pf::FileExtrasApi {
 public:
  // Stream records in enumeration order; FindFirstStream hands out the first and Find walks the
  // rest.
  std::vector<pf::FindStreamData> records;
  // When nonzero, FindFirstStream fails with this code before doing anything else.
  uint32_t firstCode = pf::kErrorSuccess;
  uint32_t nextFailCode = pf::kErrorHandleEOF;  // what ends the enumeration
  uint32_t attrs = pf::kAttrNormal;
  std::map<std::string, std::vector<uint8_t>> streams;
  // Stream names for which ReadStream returns access denied.
  std::vector<std::string> unreadable;
  // When nonzero, every WriteStream returns this code and stores nothing.
  uint32_t writeCode = pf::kErrorSuccess;
  // Returned only for calls that set the DACL.
  uint32_t setSecurityCode = pf::kErrorSuccess;
  std::vector<std::pair<uint32_t, std::string>> securityCalls;  // info flags, SDDL handed in
  // The descriptor GetNamedSecurityInfo parses and hands back; when empty, the call succeeds with
  // a default descriptor.
  std::string sddl;
  // The last value passed to SetFileAttributes.
  uint32_t setAttrs = 0;
  // True while no Find is alive: Find clears it when created and sets it again when destroyed, so
  // a test can see that the handle was released.
  bool closed = true;

  class Find final : public pf::StreamFind {
   public:
    explicit Find(FakeVolume& v) : v_(v) { v_.closed = false; }
    ~Find() override { v_.closed = true; }
    uint32_t FindNextStream(pf::FindStreamData& out) override {
      // Past the last record, the scripted code comes back instead of a record.
      if (next_ >= v_.records.size()) return v_.nextFailCode;
      out = v_.records[next_++];
      return pf::kErrorSuccess;
    }
    // Starts at 1 because FindFirstStream has already returned records[0].
    size_t next_ = 1;

   private:
    FakeVolume& v_;
  };

  uint32_t FindFirstStream(const std::string&, std::unique_ptr<pf::StreamFind>& find,
                           pf::FindStreamData& first) override {
    if (firstCode) return firstCode;
    // An empty record list ends the enumeration at once.
    if (records.empty()) return pf::kErrorHandleEOF;
    find = std::make_unique<Find>(*this);
    first = records[0];
    return pf::kErrorSuccess;
  }
  uint32_t GetFileAttributes(const std::string&, uint32_t& a) override {
    a = attrs;
    return pf::kErrorSuccess;
  }
  uint32_t SetFileAttributes(const std::string&, uint32_t a) override {
    setAttrs = a;
    return pf::kErrorSuccess;
  }
  uint32_t GetNamedSecurityInfo(const std::string&, uint32_t info, pf::SecurityDescriptor& out) override {
    pf::SecurityDescriptor all;
    if (sddl.empty()) return pf::kErrorSuccess;
    if (uint32_t c = pf::ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, all)) return c;
    // Keeps the SACL only when it is asked for, so a read without the SACL flag loses the S: part.
    all.SaclPresent = (info & pf::kSaclSecurityInformation) && all.SaclPresent;
    out = all;
    return pf::kErrorSuccess;
  }
  uint32_t SetNamedSecurityInfo(const std::string&, uint32_t info, const pf::SecurityDescriptor& sd) override {
    // Records the flags and the SDDL of only the parts those flags select.
    securityCalls.push_back({info, pf::ConvertSecurityDescriptorToStringSecurityDescriptor(sd, info)});
    // Only DACL calls can succeed; any other call, such as the owner one, is refused.
    return (info & pf::kDaclSecurityInformation) ? setSecurityCode : pf::kErrorAccessDenied;
  }
  uint32_t ReadStream(const std::string&, const std::string& name, int64_t limit, std::vector<uint8_t>& out) override {
    for (const auto& u : unreadable) {
      if (u == name) return pf::kErrorAccessDenied;
    }
    out = streams[name];
    // Truncates to limit, like a read that stops after limit bytes.
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return pf::kErrorSuccess;
  }
  uint32_t WriteStream(const std::string&, const std::string& name, std::span<const uint8_t> data) override {
    if (writeCode) return writeCode;
    streams[name].assign(data.begin(), data.end());
    return pf::kErrorSuccess;
  }
};

// The bytes of a string, without a terminating zero.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Extras, ListStreams) {
  FakeVolume v;
  // The main stream yields an empty name and is left out; 20 MiB is over the limit, and 16 MiB
  // sits exactly at it and is kept.
  v.records = {{5, "::$DATA"}, {26, ":Zone.Identifier:$DATA"}, {20 << 20, ":big:$DATA"}, {16 << 20, ":edge:$DATA"}};
  StreamList l = listStreams("f", v);
  EXPECT_FALSE(l.Err);
  EXPECT_EQ(l.Names, (std::vector<std::string>{"Zone.Identifier", "edge"}));
  // The enumeration handle was destroyed before listStreams returned.
  EXPECT_TRUE(v.closed);

  // No streams, or a volume that has none: an empty list and no error.
  for (uint32_t code : {pf::kErrorHandleEOF, pf::kErrorInvalidParameter, pf::kErrorInvalidFunction}) {
    v.firstCode = code;
    l = listStreams("f", v);
    EXPECT_FALSE(l.Err) << code;
    EXPECT_TRUE(l.Names.empty());
  }
  // Any other first code is reported as a WinError that carries it.
  v.firstCode = pf::kErrorAccessDenied;
  l = listStreams("f", v);
  ASSERT_NE(as<pf::WinError>(l.Err), nullptr);
  EXPECT_EQ(as<pf::WinError>(l.Err)->Code, pf::kErrorAccessDenied);

  // A failure part way keeps what came before it.
  v.firstCode = pf::kErrorSuccess;
  // Once the records run out, the next call fails with this code instead of end of handle.
  v.nextFailCode = pf::kErrorNotEnoughMemory;
  l = listStreams("f", v);
  // Both names read before the failure are still returned.
  EXPECT_EQ(l.Names, (std::vector<std::string>{"Zone.Identifier", "edge"}));
  EXPECT_EQ(as<pf::WinError>(l.Err)->Code, pf::kErrorNotEnoughMemory);
  EXPECT_TRUE(v.closed);
}

TEST(Extras, ReadExtra) {
  FakeVolume v;
  // Only the archive attribute: kept alone.
  v.attrs = pf::kAttrArchive;
  // There are no records and no SDDL, so only the archive bit makes this Extra nonempty.
  ReadExtraResult r = readExtra("f", true, true, v);
  ASSERT_TRUE(r.Extra);
  EXPECT_EQ(r.Extra->Attrs, 0x20u);
  EXPECT_TRUE(r.Extra->Streams.empty());
  EXPECT_TRUE(r.Extra->Security.empty());

  // Attributes outside the mask and nothing else: none.
  v.attrs = pf::kAttrNormal | pf::kAttrDirectory | 0x100;
  // Every bit here falls outside the mask, so Attrs is 0 and the Extra counts as empty.
  r = readExtra("f", false, false, v);
  EXPECT_FALSE(r.Extra);
  EXPECT_FALSE(r.Err);

  // Streams (an unreadable one passed over), security without its SACL.
  v.attrs = pf::kAttrHidden | pf::kAttrNotContentIndexed | pf::kAttrNormal;
  // The main stream is dropped by its empty name; the locked stream is listed but then fails to
  // read.
  v.records = {{3, "::$DATA"}, {26, ":Zone.Identifier:$DATA"}, {1, ":locked:$DATA"}};
  v.streams["Zone.Identifier"] = bytes("[ZoneTransfer]\r\nZoneId=3\r\n");
  v.unreadable = {"locked"};
  v.sddl = "O:BAG:SYD:PAI(A;;FA;;;SY)(A;;0x1200a9;;;BU)S:(AU;SA;FA;;;WD)";
  r = readExtra("f", true, true, v);
  ASSERT_TRUE(r.Extra);
  // Hidden and not-indexed survive as 0x2002, and normal is masked away.
  EXPECT_EQ(r.Extra->Attrs, 0x2002u);
  ASSERT_EQ(r.Extra->Streams.size(), 1u);
  EXPECT_EQ(r.Extra->Streams[0].Name, "Zone.Identifier");
  // The whole 26-byte Zone.Identifier content is read.
  EXPECT_EQ(r.Extra->Streams[0].Data.size(), 26u);
  // The expected SDDL is the input without its S: part, because readExtra never asks for the SACL.
  EXPECT_EQ(r.Extra->Security, "O:BAG:SYD:PAI(A;;FA;;;SY)(A;;0x1200a9;;;BU)");

  // A failed enumeration keeps nothing, not even the attributes.
  v.firstCode = pf::kErrorAccessDenied;
  // The attribute bits read first are dropped along with everything else once the listing fails.
  r = readExtra("f", true, true, v);
  EXPECT_FALSE(r.Extra);
  EXPECT_TRUE(r.Err);
}

TEST(Extras, ApplyExtra) {
  Extra x;
  // Three of the five names hold a colon, a backslash or a slash and must be skipped.
  x.Streams = {{"ok", bytes("1")}, {"a:b", bytes("2")}, {"a\\b", bytes("3")}, {"a/b", bytes("4")}, {"two", bytes("5")}};
  x.Security = "O:S-1-5-21-1-2-3-1001G:SYD:PAI(A;;FA;;;SY)";
  x.Attrs = 0x21;
  FakeVolume v;
  EXPECT_FALSE(applyExtra("f", nullptr, true, v));
  // The fake refuses the owner call, yet no error comes back.
  EXPECT_FALSE(applyExtra("f", &x, true, v));
  EXPECT_EQ(v.streams.size(), 2u);  // names with a colon or a separator are not written
  // The DACL goes on protected; the owner's refusal is no failure; the group never goes.
  ASSERT_EQ(v.securityCalls.size(), 2u);
  // The DACL call comes first and carries the protected flag taken from the descriptor's control
  // bits.
  EXPECT_EQ(v.securityCalls[0].first, pf::kDaclSecurityInformation | pf::kProtectedDaclSecurityInformation);
  // Converting with only the DACL flags shows just the D: part of what is applied.
  EXPECT_EQ(v.securityCalls[0].second, "D:PAI(A;;FA;;;SY)");
  // A second call for the owner alone; the group never gets a call of its own.
  EXPECT_EQ(v.securityCalls[1].first, pf::kOwnerSecurityInformation);

  // An unprotected DACL; security not asked for is not applied at all.
  v.securityCalls.clear();
  // A descriptor with a DACL but no owner produces a single call.
  x.Security = "D:AI(A;ID;FA;;;BA)";
  EXPECT_FALSE(applyExtra("f", &x, true, v));
  ASSERT_EQ(v.securityCalls.size(), 1u);
  EXPECT_EQ(v.securityCalls[0].first, pf::kDaclSecurityInformation | pf::kUnprotectedDaclSecurityInformation);
  v.securityCalls.clear();
  // With security off, the streams are still written but no security call is made.
  EXPECT_FALSE(applyExtra("f", &x, false, v));
  EXPECT_TRUE(v.securityCalls.empty());

  // Every part is tried after a failure; the first failure is the one reported.
  v.writeCode = pf::kErrorDiskFull;
  // Both stream writes fail with disk full, and then the DACL call is refused.
  v.setSecurityCode = pf::kErrorAccessDenied;
  Error err = applyExtra("f", &x, true, v);
  ASSERT_NE(as<pf::WinError>(err), nullptr);
  // The first failure, from the first stream, is the one reported.
  EXPECT_EQ(as<pf::WinError>(err)->Code, pf::kErrorDiskFull);
  // The DACL call was still made after the stream failures.
  EXPECT_EQ(v.securityCalls.size(), 1u);
  v.writeCode = pf::kErrorSuccess;
  // Text that does not parse as SDDL fails at conversion, before any security call.
  x.Security = "not sddl";
  err = applyExtra("f", &x, true, v);
  EXPECT_EQ(as<pf::WinError>(err)->Code, pf::kErrorInvalidParameter);

  EXPECT_FALSE(applyAttrs("f", &x, v));
  // 0x21 lies wholly inside the mask and goes through unchanged.
  EXPECT_EQ(v.setAttrs, 0x21u);
}

// What getfattr shows of one attribute, or "" when it has none.
std::string getfattr(const std::string& path, const std::string& name) {
  // --only-values prints the raw value, -h reads a link itself rather than its target, and stderr
  // is discarded, so a missing attribute gives empty output.
  std::string cmd = "getfattr --only-values -h -n " + name + " '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool xattrsWork(const std::string& dir) {
  std::string probe = dir + "/.probe";
  put(probe, "");
  // Sets a user extended attribute on a throwaway file; the probe file is removed whether or not
  // that worked.
  bool ok = ::setxattr(probe.c_str(), "user.morwend.probe", "1", 1, 0) == 0;
  std::remove(probe.c_str());
  return ok;
}

TEST(Extras, RoundTripThroughExtendedAttributes) {
  TempDir tmp;
  // A file system without user extended attributes skips the test instead of failing it.
  if (!xattrsWork(tmp.path())) GTEST_SKIP() << "no user extended attributes on " << tmp.path();
  // getfattr gives a view independent of the code under test, so its absence fails the test.
  if (!testing::haveTool("getfattr")) GTEST_FAIL() << "getfattr (package attr) is not installed (run scripts/setup)";

  auto fileExtra = std::make_shared<Extra>();
  fileExtra->Streams = {{"Zone.Identifier", bytes("[ZoneTransfer]\r\nZoneId=3\r\n")}, {"empty", {}}};
  fileExtra->Security = "O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";
  fileExtra->Attrs = 0x23;
  auto dirExtra = std::make_shared<Extra>();
  dirExtra->Attrs = 0x2;
  dirExtra->Streams = {{"note", bytes("on a folder")}};

  Entry d;
  d.Name = "folder";
  d.Type = EntryType::Dir;
  d.Extra = dirExtra;
  Entry f;
  f.Name = "folder/file.txt";
  f.Size = 4;
  f.Extra = fileExtra;
  f.Open = []() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<BytesReader>("data"));
  };
  // A format that lists the folder and then its file, which Extract writes under tmp.
  auto fmtRec = testsupport::entriesFormat({d, f});
  Opened o;
  o.Chain.Format = fmtRec.get();
  o.input = std::make_shared<Input>();
  o.size = 100;
  ExtractOptions opts;
  // Security must be on for the descriptor to be applied at all.
  opts.Security = true;
  std::vector<std::string> warnings;
  // Every per-item problem lands here, and the test expects none.
  opts.Warn = [&](const std::string& n, const Error& e) { warnings.push_back(n + ": " + e.message()); };
  ExtractResult r = Extract(o, tmp.path(), opts);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(warnings.empty()) << warnings[0];

  std::string file = tmp / "folder/file.txt", folder = tmp / "folder";
  // The independent view.
  EXPECT_EQ(getfattr(file, "user.morwend.stream.Zone.Identifier"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // 0x23 is stored as the decimal text 35.
  EXPECT_EQ(getfattr(file, "user.morwend.attrs"), "35");
  // The owner and the DACL are stored, but the input's G: part is gone.
  EXPECT_EQ(getfattr(file, "user.morwend.sddl"), "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)");  // the group never goes on
  EXPECT_EQ(getfattr(folder, "user.morwend.stream.note"), "on a folder");
  EXPECT_EQ(getfattr(folder, "user.morwend.attrs"), "2");

  // And back through the layer.
  ReadExtraResult back = readExtra(file, true, true);
  ASSERT_FALSE(back.Err) << back.Err.message();
  ASSERT_TRUE(back.Extra);
  // Reading back gives the same attributes and the SDDL without the group.
  EXPECT_EQ(back.Extra->Attrs, 0x23u);
  EXPECT_EQ(back.Extra->Security, "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_EQ(back.Extra->Streams.size(), 2u);
  std::map<std::string, std::vector<uint8_t>> got;
  for (const auto& s : back.Extra->Streams) got[s.Name] = s.Data;
  EXPECT_EQ(got["Zone.Identifier"], fileExtra->Streams[0].Data);
  // A zero-length stream still comes back as present.
  EXPECT_TRUE(got.contains("empty"));

  // A plain file has nothing worth keeping.
  put(tmp / "plain", "x");
  // An ordinary file written by the test yields no Extra.
  EXPECT_FALSE(readExtra(tmp / "plain", true, true).Extra);
}

}  // namespace
}  // namespace morwend::core
