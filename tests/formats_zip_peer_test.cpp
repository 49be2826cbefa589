// ZIP against real tools: our archives tested and extracted by unzip, 7zz and bsdtar
// and inspected by zipinfo and zipdetails; archives made by zip and 7zz read by us.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/zip.h"

namespace morwend::formats {
namespace {

using core::Error;
using core::testing::TempDir;
using testing::runTool;

// One member as walk saw it. err holds the text of a read error and stays empty when the data read
// through or were never read; that empty value is what the tests compare against "".
struct Seen {
  std::string name, method, link, data, err;
  core::EntryType type;
  uint32_t mode;
  int64_t size;
};

// Each test gets its own TempDir d_. Tools, sh commands and archive names all run or resolve
// relative to it.
class ZipPeer : public testing::WithFormats {
 protected:
  // Opens through the core (detection and all) and reads every file member.
  core::Result<std::vector<Seen>> walk(const std::string& path, core::Options o = {}) {
    // Opens through core::Open rather than the ZIP reader, so detection is under test as well. The
    // options reach the reader too, as RawCp866NamesWithoutTheFlag does with Charset.
    auto op = core::Open(path, o);
    if (!op) return core::fail(op.error());
    // Every archive read here must be taken for plain ZIP with no other layer in the chain. That
    // includes the ones with a program in front.
    EXPECT_EQ(op->Chain.String(), "ZIP");
    std::vector<Seen> out;
    Error err = op->Walk([&](const core::Entry& e) -> Error {
      // The brace order follows Seen's fields: the three strings from the entry, then empty data
      // and err, then type, mode and size.
      Seen s{e.Name, e.Method, e.Link, "", "", e.Type, e.Mode, e.Size};
      // Only files are read. Directories and links keep empty data and err, so checks over all
      // members still pass for them.
      if (e.Type == core::EntryType::File) {
        testing::readMemberData(e, s.data, s.err);
      }
      out.push_back(std::move(s));
      return {};
    });
    (void)op->Close();
    // The archive is closed before the walk's error is looked at, so it is closed on both paths.
    // The callback always returns an empty Error, so err can only come from the walk itself.
    if (err) return core::fail(err);
    return out;
  }

  // Returns the first member with that name. On a miss it records a failure and hands back a
  // static empty Seen, so callers can dereference the result and the test goes on to its other
  // checks.
  const Seen* find(const std::vector<Seen>& v, const std::string& name) {
    for (const auto& s : v)
      if (s.name == name) return &s;
    ADD_FAILURE() << "no member " << name;
    static Seen none{};
    return &none;
  }

  // Runs the shell line in d_, so the relative names in it resolve inside the test's folder.
  std::string sh(const std::string& cmd) { return testing::sh(cmd, d_.path()); }

  TempDir d_;
};

// Builds a regular file entry whose data come from memory. Every one gets mtime 1700000000, which
// zipinfo shows as 2023 Nov 14 22:13:20 UTC and which unzip must restore.
core::SrcEntry item(std::string name, std::string data, uint32_t perm) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = perm;
  e.ModTime = core::Time::unix(1700000000);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

// The shared sample tree: a 0750 directory, three files with modes 0644, 0755 and 0600 (one with a
// non-ASCII name), a symlink pointing up at text.txt, and optionally an empty file at the end.
std::vector<core::SrcEntry> sampleItems(const std::string& text, bool withEmpty = true) {
  core::SrcEntry d;
  d.Name = "dir";
  d.Type = core::EntryType::Dir;
  d.Mode = 0750;
  d.ModTime = core::Time::unix(1700000000);
  core::SrcEntry l;
  l.Name = "dir/link";
  l.Type = core::EntryType::Symlink;
  l.Mode = 0777;
  l.Link = "../text.txt";
  // OurArchivesPassEveryPeer calls noise(5000, 3) again and expects these same bytes back from
  // bsdtar.
  auto rnd = core::testing::noise(5000, 3);
  // The directory comes before its members and the link after its target, in the order the writer
  // receives them.
  std::vector<core::SrcEntry> items = {d, item("text.txt", text, 0644),
                                       item("dir/run.sh", "#!/bin/sh\necho hi\n", 0755),
                                       item("dir/Zürich €.bin", std::string(rnd.begin(), rnd.end()), 0600), l};
  if (withEmpty) items.push_back(item("empty", "", 0644));
  return items;
}

// Writes items to a new file at path. By default it goes through writeZip; with force64 it drives
// a ZipWriter itself with Zip64 forced, so every record takes its Zip64 form.
Error writeFileZip(const std::string& path, const std::vector<core::SrcEntry>& items, core::Options o,
                   bool force64 = false) {
  auto f = core::File::create(path);
  if (!f) return f.error();
  Error e;
  if (force64) {
    ZipWriter w(**f);
    w.forceZip64(true);
    // One method, taken from the options, is used for every member, directories included.
    auto m = zipMethod(o);
    registerZipCompressors(w, o);
    for (const auto& it : items) {
      ZipHeader h;
      // A trailing slash marks a directory name in ZIP. The Dir bit ORed into the mode is what
      // zipinfo later shows as 040750.
      h.Name = it.Type == core::EntryType::Dir ? it.Name + "/" : it.Name;
      h.Method = *m;
      h.Mode = it.Mode | (it.Type == core::EntryType::Dir ? core::mode::Dir : 0);
      h.Modified = it.ModTime;
      auto mw = w.create(h);
      if (!mw) return mw.error();
      // Only files get data written; every other member is just its header here.
      if (it.Type == core::EntryType::File) {
        auto data = readAllEntry(it);
        if (Error we = core::writeAll(**mw, *data)) return we;
      }
    }
    e = w.close();
  } else {
    e = writeZip(**f, items, o);
  }
  // The file is closed even after a failed write. The writer's error is returned in preference to
  // the close's.
  Error c = (*f)->close();
  return e ? e : c;
}

// Builds 4000 rows whose numbers i*31 % 997 repeat in a short cycle (i = 33 gives 1023 % 997 =
// 26), so the text compresses well under every method.
std::string sampleText() {
  std::string t;
  for (int i = 0; i < 4000; i++) t += "row " + std::to_string(i * 31 % 997) + " of the sample\n";
  return t;
}

// Each method is written by us, tested and extracted by unzip where it reads that method, tested
// and listed by 7zz, extracted by bsdtar, then read back through detection.
TEST_F(ZipPeer, OurArchivesPassEveryPeer) {
  MORWEND_NEED_TOOL(unzip, "unzip");
  MORWEND_NEED_TOOL(sz, "7zz");
  MORWEND_NEED_TOOL(bsdtar, "bsdtar");
  std::string text = sampleText();
  // unzipReads is false for zstd and xz, which unzip is never asked to handle. sevenName is the
  // method as 7zz's -slt listing names it.
  struct {
    const char* method;
    bool unzipReads;
    const char* sevenName;
  } cases[] = {{"store", true, "Store"},
               {"deflate", true, "Deflate"},
               {"bzip2", true, "BZip2"},
               {"zstd", false, "zstd"},
               {"xz", false, "xz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    core::Options o;
    o.Method = c.method;
    std::string name = std::string(c.method) + ".zip";
    // 7zz takes the 32 bytes of an xz stream of empty content for data after the end.
    ASSERT_FALSE(writeFileZip(d_ / name, sampleItems(text, std::string(c.method) != "xz"), o));
    if (c.unzipReads) {
      auto t = runTool({unzip, "-t", name}, d_.path());
      EXPECT_TRUE(t.ok()) << t.out << t.err;
      std::string x = "x-unzip-" + std::string(c.method);
      // Each method extracts into a folder of its own, so runs never meet each other's files.
      // unzip works from inside that folder.
      sh("mkdir " + x + " && cd " + x + " && unzip -q ../" + name);
      EXPECT_EQ(core::testing::slurp(d_ / x + "/text.txt"), text);
      struct stat st;
      // lstat rather than stat, so the link itself is examined and not the text.txt it points at.
      ASSERT_EQ(::lstat((d_ / x + "/dir/link").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      ASSERT_EQ(::stat((d_ / x + "/dir/run.sh").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      // The restored time must be the item's 1700000000.
      EXPECT_EQ(st.st_mtime, 1700000000);
    }
    auto t7 = runTool({sz, "t", name}, d_.path());
    EXPECT_TRUE(t7.ok()) << t7.out << t7.err;
    auto l7 = runTool({sz, "l", "-slt", name}, d_.path());
    // 7zz names each member's method in its technical listing, which proves the member was written
    // with the method asked for.
    EXPECT_NE(l7.out.find(std::string("Method = ") + c.sevenName), std::string::npos) << l7.out;
    std::string x = "x-bsdtar-" + std::string(c.method);
    // bsdtar must also decode the non-ASCII name of the binary member, or the slurp below finds no
    // file.
    sh("mkdir " + x + " && " + bsdtar + " -xf " + name + " -C " + x);
    EXPECT_EQ(core::testing::slurp(d_ / x + "/text.txt"), text);
    auto rnd = core::testing::noise(5000, 3);
    EXPECT_EQ(core::testing::slurp(d_ / x + "/dir/Zürich €.bin"), std::string(rnd.begin(), rnd.end()));
    // And we read back what we wrote, through detection.
    auto got = walk(d_ / name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(find(*got, "text.txt")->data, text);
    EXPECT_EQ(find(*got, "dir/link")->link, "../text.txt");
  }
}

TEST_F(ZipPeer, ZipinfoAndZipdetailsSeeOurRecords) {
  MORWEND_NEED_TOOL(zipinfo, "zipinfo");
  MORWEND_NEED_TOOL(zipdetails, "zipdetails");
  MORWEND_NEED_TOOL(unzip, "unzip");
  MORWEND_NEED_TOOL(sz, "7zz");
  ASSERT_FALSE(writeFileZip(d_ / "a.zip", sampleItems(sampleText()), {}));
  // zipinfo -v prints every field of every member. The expected lines cover both methods, Unix
  // origin, data descriptors, full Unix modes with their file-type bits, the DOS directory
  // attribute and the UT extra field's time.
  auto v = runTool({zipinfo, "-v", "a.zip"}, d_.path());
  ASSERT_TRUE(v.ok()) << v.err;
  for (const char* want :
       {"compression method:                             deflated",
        "compression method:                             none (stored)",
        "file system or operating system of origin:      Unix", "extended local header:                          yes",
        "Unix file attributes (100755 octal):            -rwxr-xr-x",
        "Unix file attributes (100600 octal):            -rw-------",
        "Unix file attributes (040750 octal):            drwxr-x---",
        "MS-DOS file attributes (10 hex):                dir",
        "Unix file attributes (120777 octal):            lrwxrwxrwx",
        "file last modified on (UT extra field modtime): 2023 Nov 14 22:13:20 UTC"}) {
    EXPECT_NE(v.out.find(want), std::string::npos) << want;
  }
  auto d = runTool({zipdetails, "a.zip"}, d_.path());
  ASSERT_TRUE(d.ok()) << d.err;
  // STREAMING DATA HEADER is how zipdetails shows a data descriptor, matching zipinfo's "extended
  // local header: yes".
  for (const char* want : {"'UT: Extended Timestamp'", "STREAMING DATA HEADER", "CENTRAL HEADER", "END CENTRAL HEADER"})
    EXPECT_NE(d.out.find(want), std::string::npos) << want;
  // The UTF-8 flag on the one name that needs it, in its local and central headers.
  size_t flagged = 0;
  // p++ starts the next search one byte past the last hit, so each occurrence is counted exactly
  // once.
  for (size_t p = 0; (p = d.out.find("'Language Encoding'", p)) != std::string::npos; p++) flagged++;
  // Two means only the Zürich name carries the flag, once in its local header and once in its
  // central one.
  EXPECT_EQ(flagged, 2u);
  // By default no Zip64 record appears at all.
  EXPECT_EQ(d.out.find("ZIP64"), std::string::npos);

  // The forced Zip64 path: every record in its Zip64 form, still read by all.
  ASSERT_FALSE(writeFileZip(d_ / "z64.zip", sampleItems(sampleText()), {}, true));
  // zipdetails must now show the Zip64 extra field, plus the Zip64 end record and its locator,
  // told apart by their signatures.
  d = runTool({zipdetails, "z64.zip"}, d_.path());
  ASSERT_TRUE(d.ok()) << d.err << d.out;
  for (const char* want : {"'ZIP64'", "ZIP64 END CENTRAL DIR 06064B50", "ZIP64 END CENTRAL DIR 07064B50"})
    EXPECT_NE(d.out.find(want), std::string::npos) << want << "\n" << d.out;
  auto t = runTool({unzip, "-t", "z64.zip"}, d_.path());
  EXPECT_TRUE(t.ok()) << t.out << t.err;
  auto t7 = runTool({sz, "t", "z64.zip"}, d_.path());
  EXPECT_TRUE(t7.ok()) << t7.out << t7.err;
  auto got = walk(d_ / "z64.zip");
  ASSERT_TRUE(got) << got.error().message();
  // The text reads back whole even when every size is stored in its Zip64 form.
  EXPECT_EQ(find(*got, "text.txt")->data, sampleText());
}

// mimetype is handed to writeZip last, yet it must lead the archive, stored and with nothing
// between its header and its content.
TEST_F(ZipPeer, EpubMimetypeComesFirstStoredAndBare) {
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::vector<core::SrcEntry> items = {item("META-INF/container.xml", "<container/>", 0644),
                                       item("OEBPS/ch1.xhtml", sampleText(), 0644),
                                       item("mimetype", "application/epub+zip", 0644)};
  auto f = core::File::create(d_ / "book.epub");
  ASSERT_TRUE(f);
  ASSERT_FALSE(writeZip(**f, items, {}));
  ASSERT_FALSE((*f)->close());
  // unzip -Z1 lists bare names, one per line, in the archive's order.
  auto names = runTool({unzip, "-Z1", "book.epub"}, d_.path());
  EXPECT_EQ(names.out, "mimetype\nMETA-INF/container.xml\nOEBPS/ch1.xhtml\n");
  auto bytes = core::testing::slurp(d_ / "book.epub");
  // A local header's fixed part is 30 bytes. The 8-byte name followed directly by the 20-byte
  // content (8 + 20 = 28) means no extra field and no compression.
  EXPECT_EQ(bytes.substr(30, 28), "mimetypeapplication/epub+zip");
  auto t = runTool({unzip, "-t", "book.epub"}, d_.path());
  EXPECT_TRUE(t.ok()) << t.out;
}

TEST_F(ZipPeer, ArchivesFromZip) {
  MORWEND_NEED_TOOL(zip, "zip");
  // touch -d gives a.txt a known instant that the time check below compares against.
  sh("mkdir -p src/sub && printf 'alpha\\n' > src/a.txt && printf '#!/bin/sh\\n' > src/sub/run && chmod 755 "
     "src/sub/run && ln -s a.txt src/ln && seq 1 3000 > src/big.txt && touch -d '2021-03-04 05:06:08Z' src/a.txt");
  // -y stores the symlink as a link rather than its target's data. -Z bzip2 gives the second
  // archive BZip2 members.
  sh("zip -q -r -y plain.zip src && zip -q -r -y -Z bzip2 bz.zip src");
  for (const char* name : {"plain.zip", "bz.zip"}) {
    SCOPED_TRACE(name);
    auto got = walk(d_ / name);
    ASSERT_TRUE(got) << got.error().message();
    // zip records the directory with its trailing slash, and the reader keeps that name.
    EXPECT_EQ(find(*got, "src/")->type, core::EntryType::Dir);
    const Seen* a = find(*got, "src/a.txt");
    EXPECT_EQ(a->data, "alpha\n");
    EXPECT_EQ(a->err, "");
    EXPECT_EQ(a->mode, 0644u);
    const Seen* run = find(*got, "src/sub/run");
    EXPECT_EQ(run->mode, 0755u);
    // The 3000-line file is compressed in both archives, with the method of each.
    EXPECT_EQ(find(*got, "src/big.txt")->method, std::string(name) == "bz.zip" ? "BZip2" : "Deflate");
    EXPECT_EQ(find(*got, "src/big.txt")->err, "");
    const Seen* ln = find(*got, "src/ln");
    EXPECT_EQ(ln->type, core::EntryType::Symlink);
    EXPECT_EQ(ln->link, "a.txt");
  }
  // The time comes from the Unix extra field.
  auto op = core::Open(d_ / "plain.zip");
  ASSERT_TRUE(op);
  core::Time t;
  ASSERT_FALSE(op->Walk([&](const core::Entry& e) -> Error {
    if (e.Name == "src/a.txt") t = e.ModTime;
    return {};
  }));
  // Only whole seconds are compared, against the instant given to touch -d.
  EXPECT_EQ(t.sec, core::Time::parse("2021-03-04T05:06:08Z")->sec);

  // From standard input: a data descriptor after Zip64 sizes in the local header.
  auto in = runTool({zip, "-q", "s.zip", "-"}, d_.path(), "x");
  // runTool's third argument is fed to zip's standard input, so the single member holds "x" and is
  // named "-".
  ASSERT_TRUE(in.ok()) << in.err;
  auto got = walk(d_ / "s.zip");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "-");
  EXPECT_EQ((*got)[0].data, "x");
  EXPECT_EQ((*got)[0].err, "");

  // Zip64 throughout (-fz).
  sh("zip -q -fz z64.zip src/a.txt");
  // zip -fz writes a single member with Zip64 records throughout.
  got = walk(d_ / "z64.zip");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].data, "alpha\n");
}

// Each archive is put behind a program without rewriting its offsets. Both peers and our reader
// must still find every member.
TEST_F(ZipPeer, ArchivesBehindAProgramWithoutAdjustedOffsets) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(unzip, "unzip");
  MORWEND_NEED_TOOL(sz, "7zz");
  std::string text = sampleText();
  core::testing::put(d_ / "t.txt", text);
  core::testing::put(d_ / "a.txt", "alpha\n");
  // A program and an archive joined as they are (no "zip -A"), in the plain and the
  // Zip64 form, from zip and from us.
  sh("zip -q plain.zip t.txt a.txt && zip -q -fz z64.zip t.txt a.txt");
  ASSERT_FALSE(writeFileZip(d_ / "ours.zip", sampleItems(text), {}));
  ASSERT_FALSE(writeFileZip(d_ / "ours64.zip", sampleItems(text), {}, true));
  for (std::string name : {"plain", "z64", "ours", "ours64"}) {
    SCOPED_TRACE(name);
    std::string exe = name + ".exe";
    // cat puts /bin/true's bytes in front of the archive unchanged. Every recorded offset is then
    // short by that length, and a reader must work out the displacement.
    sh("cat /bin/true " + name + ".zip > " + exe);
    // The peers take it for a good archive with bytes before it.
    auto t = runTool({unzip, "-t", exe}, d_.path());
    // The message is checked instead of ok(), so a warning status about the bytes in front does
    // not fail the case.
    EXPECT_NE(t.out.find("No errors detected in compressed data"), std::string::npos) << t.out << t.err;
    auto t7 = runTool({sz, "t", exe}, d_.path());
    EXPECT_TRUE(t7.ok()) << t7.out << t7.err;
    auto got = walk(d_ / exe);
    // continue instead of ASSERT, so the remaining archives are still checked.
    if (!got) {
      ADD_FAILURE() << got.error().message();
      continue;
    }
    // zip's archives hold t.txt, ours the sample tree's text.txt.
    EXPECT_EQ(find(*got, name.starts_with("ours") ? "text.txt" : "t.txt")->data, text);
    for (const Seen& s : *got) EXPECT_EQ(s.err, "") << s.name;
  }
}

// The "file last modified on (...)" lines of zipinfo -v, in member order.
std::vector<std::string> zipinfoTimes(const std::string& zipinfo, const std::string& dir, const std::string& name,
                                      std::string_view kind) {
  auto v = runTool({zipinfo, "-v", name}, dir);
  EXPECT_TRUE(v.ok()) << v.err;
  std::vector<std::string> out;
  // The key as zipinfo -v writes it. For "UT extra field modtime" zipinfo prints a local line and
  // a UTC line per member, so two members give four values.
  std::string key = "file last modified on (" + std::string(kind) + "):";
  for (size_t p = 0; (p = v.out.find(key, p)) != std::string::npos; p++) {
    // The value runs from the first non-space after the key to the end of the line. For example,
    // "...(DOS date/time):   2024 Jul 1 14:00:00" yields "2024 Jul 1 14:00:00".
    size_t from = v.out.find_first_not_of(' ', p + key.size()), to = v.out.find('\n', p);
    out.push_back(v.out.substr(from, to - from));
  }
  return out;
}

TEST_F(ZipPeer, MsDosTimesAreLocalWallClockAndTheExtraFieldUtc) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(zipinfo, "zipinfo");
  // Both zip and our writer run in this zone, so their DOS fields come from the same local clock.
  core::testing::ZoneScope zone("Europe/Berlin");
  // One time in summer (UTC+2) and one in winter (UTC+1).
  sh("mkdir src && printf s > src/summer && printf w > src/winter && touch -d '2024-07-01 12:00:00Z' src/summer && "
     "touch -d '2024-01-15 12:00:00Z' src/winter");
  sh("cd src && zip -q ../theirs.zip summer winter");
  std::vector<std::string> sources = {d_ / "src/summer", d_ / "src/winter"};
  // Gather turns the two paths into entries carrying the files' own times, so ours.zip holds the
  // same instants as theirs.zip.
  auto items = core::Gather(sources);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_FALSE(writeFileZip(d_ / "ours.zip", *items, {}));

  auto dos = zipinfoTimes(zipinfo, d_.path(), "theirs.zip", "DOS date/time");
  // The DOS fields hold local wall-clock time: 12:00Z is 14:00 in July at UTC+2 and 13:00 in
  // January at UTC+1.
  EXPECT_EQ(dos, (std::vector<std::string>{"2024 Jul 1 14:00:00", "2024 Jan 15 13:00:00"}));
  EXPECT_EQ(zipinfoTimes(zipinfo, d_.path(), "ours.zip", "DOS date/time"), dos);
  // Only the UT field carries the instant itself, shown once as local time and once as UTC.
  EXPECT_EQ(zipinfoTimes(zipinfo, d_.path(), "ours.zip", "UT extra field modtime"),
            (std::vector<std::string>{"2024 Jul 1 14:00:00 local", "2024 Jul 1 12:00:00 UTC",
                                      "2024 Jan 15 13:00:00 local", "2024 Jan 15 12:00:00 UTC"}));

  // Listed back, both give the files' own instants, shown in the zone they were made in.
  for (std::string name : {"ours.zip", "theirs.zip"}) {
    SCOPED_TRACE(name);
    auto op = core::Open(d_ / name);
    ASSERT_TRUE(op) << op.error().message();
    std::vector<core::Time> times;
    ASSERT_FALSE(op->Walk([&](const core::Entry& e) -> Error {
      times.push_back(e.ModTime);
      return {};
    }));
    ASSERT_EQ(times.size(), 2u);
    // Both archives give the instant 12:00Z, printed with the Berlin offset in force on its date.
    EXPECT_EQ(times[0].rfc3339(), "2024-07-01T14:00:00+02:00");
    EXPECT_EQ(times[1].rfc3339(), "2024-01-15T13:00:00+01:00");
    (void)op->Close();
  }
}

// 7zz writes one archive per method. Deflate64 and PPMd are expected to list with their method and
// size but to fail when read.
TEST_F(ZipPeer, ArchivesFrom7zz) {
  MORWEND_NEED_TOOL(sz, "7zz");
  std::string text = sampleText();
  core::testing::put(d_ / "t.txt", text);
  struct {
    const char* m;
    const char* shown;
    bool opens;
  } cases[] = {
      {"LZMA", "LZMA", true}, {"Deflate64", "Deflate64", false}, {"PPMd", "PPMd", false}, {"BZip2", "BZip2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    std::string name = std::string(c.m) + ".zip";
    auto r = runTool({sz, "a", "-tzip", std::string("-mm=") + c.m, name, "t.txt"}, d_.path());
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    auto got = walk(d_ / name);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].method, c.shown);
    // The size comes from the headers, even for a member whose data cannot be decoded.
    EXPECT_EQ((*got)[0].size, static_cast<int64_t>(text.size()));
    if (c.opens) {
      EXPECT_EQ((*got)[0].err, "");
      EXPECT_EQ((*got)[0].data, text);
    } else {
      EXPECT_NE((*got)[0].err.find("unsupported compression method"), std::string::npos) << (*got)[0].err;
    }
  }
  // A damaged LZMA member fails with the CRC error rather than extracting silently.
  auto bytes = core::testing::slurp(d_ / "LZMA.zip");
  // The central directory's CRC-32 is the one checked.
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The CRC-32 sits 16 bytes into a central header, after the signature, two versions, flags,
  // method, time and date. Flipping its low bit makes it disagree with the intact data of the only
  // member.
  bytes[central + 16] ^= 0x01;
  core::testing::put(d_ / "lzma-bad.zip", bytes);
  auto got = walk(d_ / "lzma-bad.zip");
  ASSERT_TRUE(got) << got.error().message();
  // The walk itself succeeds; the mismatch shows up as that member's read error.
  EXPECT_EQ((*got)[0].err, "CRC mismatch");
}

// Python's zipfile flags every LZMA member as ending with an end marker. Members whose
// LZMA data is 16 KiB * k + 1 ... 6 bytes long (the marker read across our reader's
// input boundaries), each with a small member behind it, read and extract whole, as 7zz
// reads them; so do 7zz's own LZMA members, which have no marker. A member whose
// recorded size ends before or after its marker is damage, to 7zz as to us, and the
// members behind it still read.
TEST_F(ZipPeer, PythonLzmaMembersWhoseEndMarkerCrossesAnInputBoundary) {
  MORWEND_NEED_TOOL(py, "python3");
  MORWEND_NEED_TOOL(sz, "7zz");
  auto made = runTool({py, "-c", R"(
import io, os, random, struct, zipfile, zlib
def packed(data):  # the LZMA data's length, after the 9-byte ZIP LZMA header
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_LZMA) as z:
        z.writestr('x', data)
    return z.infolist()[0].compress_size - 9
def fit(target):
    for seed in range(8):
        noise = random.Random(target * 8 + seed).randbytes(target + 1024)
        n = target - target // 64
        for _ in range(40):
            off = target - packed(noise[:n])
            if off == 0:
                return noise[:n]
            n += off if abs(off) > 2 else (1 if off > 0 else -1)
    raise SystemExit('no content packs to %d bytes' % target)
os.mkdir('src')
names = []
for k in (1, 2, 3):
    for d in range(1, 7):
        name = 'm%d' % (16384 * k + d)
        open('src/' + name, 'wb').write(fit(16384 * k + d))
        open('src/' + name + '.after', 'w').write('the member after %s\n' % name * 20)
        names += [name, name + '.after']
with zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_LZMA) as z:
    for n in names:
        z.write('src/' + n, n)
assert all(i.flag_bits & 2 for i in zipfile.ZipFile('py.zip').infolist())
# The first member's recorded size and CRC-32 moved, in its local and central headers.
data = open('py.zip', 'rb').read()
body = open('src/' + names[0], 'rb').read()
central = data.index(b'PK\x01\x02')
def moved(path, size, crc):
    b = bytearray(data)
    struct.pack_into('<I', b, 14, crc)
    struct.pack_into('<I', b, 22, size)
    struct.pack_into('<I', b, central + 16, crc)
    struct.pack_into('<I', b, central + 24, size)
    open(path, 'wb').write(b)
moved('marker-before-size.zip', len(body) + 1, zlib.crc32(body))
moved('marker-after-size.zip', len(body) - 1, zlib.crc32(body[:-1]))
)"},
                      d_.path());
  // The script fits noise so each m member's LZMA data is exactly 16384*k+d bytes, for k 1..3 and
  // d 1..6. That gives 18 members, each with its .after file behind it, 36 in all. moved rewrites
  // the first member's CRC and uncompressed size, at 14 and 22 in its local header and 16 and 24
  // in its central one. One copy records one byte more with the body's CRC; the other records one
  // byte less with the CRC of all but the last byte.
  ASSERT_TRUE(made.ok()) << made.out << made.err;
  // -- ends 7zz's switches, so names from the glob cannot be taken for options.
  sh("cd src && 7zz a -bd -tzip -mm=LZMA ../sized.zip -- * >/dev/null");
  // Byte 6 is the low byte of the first local header's flags, and bit 1 there is the end-marker
  // flag Python's members all set.
  ASSERT_EQ(core::testing::slurp(d_ / "sized.zip")[6] & 2, 0) << "7zz's LZMA members have no end marker";
  // regularFiles maps each file name to its content. Both archives and both extractions are
  // compared against this map.
  const auto want = core::testing::regularFiles(d_ / "src");
  ASSERT_EQ(want.size(), 36u);
  for (const char* archive : {"py.zip", "sized.zip"}) {
    SCOPED_TRACE(archive);
    EXPECT_TRUE(runTool({sz, "t", archive}, d_.path()).ok());
    auto got = walk(d_ / archive);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (const Seen& s : *got) {
      EXPECT_EQ(s.err, "") << s.name;
      EXPECT_TRUE(s.data == want.at(s.name)) << s.name;
    }
    auto op = core::Open(d_ / archive);
    ASSERT_TRUE(op) << op.error().message();
    std::string out = d_ / (std::string("out-") + archive);
    // A full extraction with default options into a folder per archive, compared as a whole tree
    // below.
    core::ExtractResult x = core::Extract(*op, out, {});
    (void)op->Close();
    EXPECT_FALSE(x.Err) << x.Err.message();
    EXPECT_EQ(x.Stats.Files, 36);
    EXPECT_TRUE(core::testing::regularFiles(out) == want);
  }
  struct {
    const char* archive;
    const char* err;
  } damaged[] = {{"marker-before-size.zip", "zip: member data is shorter than its recorded size"},
                 {"marker-after-size.zip", "zip: member data is longer than its recorded size"}};
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.archive);
    EXPECT_FALSE(runTool({sz, "t", c.archive}, d_.path()).ok());
    auto got = walk(d_ / c.archive);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    // Only the first member fails, with an error saying which way the size disagrees. The loop
    // below proves reading resumes at the next member.
    EXPECT_EQ((*got)[0].err, c.err);
    for (size_t i = 1; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].err, "") << (*got)[i].name;
      EXPECT_TRUE((*got)[i].data == want.at((*got)[i].name)) << (*got)[i].name;
    }
  }
}

TEST_F(ZipPeer, RawCp866NamesWithoutTheFlag) {
  MORWEND_NEED_TOOL(zip, "zip");
  // "Привет.txt" in CP866 bytes, stored as they are.
  std::string name = "\x8f\xe0\xa8\xa2\xa5\xe2.txt";
  core::testing::put(d_ / name, "hi\n");
  // zip stores the name's raw bytes without the UTF-8 flag.
  auto r = runTool({zip, "-q", "ru.zip", name}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  auto got = walk(d_ / "ru.zip");
  ASSERT_TRUE(got) << got.error().message();
  // Without a charset the reader still yields the Cyrillic name. Naming cp866 explicitly, below,
  // gives the same result.
  EXPECT_EQ((*got)[0].name, "Привет.txt");
  EXPECT_EQ((*got)[0].data, "hi\n");
  core::Options o;
  o.Charset = "cp866";
  got = walk(d_ / "ru.zip", o);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].name, "Привет.txt");
}

TEST_F(ZipPeer, TruncatedAndCorruptedGiveClearErrors) {
  MORWEND_NEED_TOOL(zip, "zip");
  std::string text = sampleText();
  core::testing::put(d_ / "t.txt", text);
  sh("zip -q a.zip t.txt");
  auto bytes = core::testing::slurp(d_ / "a.zip");
  // Cut in the central directory: detection still finds the local header's magic,
  // and the reader reports the missing end record.
  core::testing::put(d_ / "cut.zip", bytes.substr(0, bytes.size() - 30));
  // 30 bytes is more than the 22-byte fixed end-of-central-directory record. With no archive
  // comment, the end record is gone entirely.
  auto got = walk(d_ / "cut.zip");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("zip: "), std::string::npos) << got.error().message();
  // A flipped byte inside the Deflate data.
  auto bad = bytes;
  // The offset counts the 30-byte fixed local header and the 5-byte name "t.txt", then 40 more
  // bytes.
  bad[30 + 5 + 40] ^= 0x20;
  core::testing::put(d_ / "bad.zip", bad);
  got = walk(d_ / "bad.zip");
  ASSERT_TRUE(got) << got.error().message();
  // The walk still finishes. The damage is reported as the member's error, not the walk's.
  EXPECT_NE((*got)[0].err, "");
}

}  // namespace
}  // namespace morwend::formats
