// Opening and detection over the test-support formats and codecs.
#include "core/open.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "core/cursor.h"
#include "core/errors.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "testsupport/codecs.h"
#include "testsupport/formats.h"
#include "testsupport/linktar.h"

namespace morwend::core {
namespace {

using testing::TempDir;
using testsupport::Members;
using testsupport::Seen;

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The self-extractor layout: program, archive, trailer with the given offset.
Bytes sfxTrailer(int64_t off) {
  // Sixteen bytes: the offset as 8 little-endian bytes, then an 8-byte marker.
  Bytes t;
  putLE(t, static_cast<uint64_t>(off), 8);
  std::string_view m = "ZURORUZA";
  t.insert(t.end(), m.begin(), m.end());
  return t;
}

// A recovery record's shape after data: a header of h bytes, its copy and the
// 40-byte trailer (the record's contents do not matter to opening).
Bytes withRecovery(Bytes data, uint32_t h = 24) {
  // For 100 data bytes and h 24 this adds 48 filler bytes, then the 40-byte trailer, 188 bytes in
  // all.
  auto n = static_cast<int64_t>(data.size());
  data.resize(data.size() + 2 * h, 0xEE);
  std::string_view m = "MWRTAIL1";
  data.insert(data.end(), m.begin(), m.end());
  putLE(data, static_cast<uint64_t>(n), 8);
  putLE(data, static_cast<uint64_t>(n), 8);
  putLE(data, static_cast<uint64_t>(n + h), 8);
  putLE(data, h, 4);
  putLE(data, 0, 4);
  return data;
}

// Each layer gzips the previous output, so layers 2 gives gzip of gzip, and 0 returns the input
// unchanged.
Bytes gz(const Bytes& b, int layers = 1) {
  Bytes out = b;
  for (int i = 0; i < layers; i++) out = testsupport::gzip(out);
  return out;
}

// Three members: a short one, a 3000-byte one under a folder, and an empty one.
const Members kMembers = {{"a.txt", "alpha"}, {"dir/b.bin", std::string(3000, 'b')}, {"c", ""}};

std::vector<std::string> names(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const Seen& s : seen) out.push_back(s.Name);
  return out;
}

// Each test starts from registries holding only the test-support codecs and formats, with the
// temporary folder redirected; TearDown empties the hooks and restores TMPDIR.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistriesForTest();
    testsupport::registerCodecs();
    testsupport::registerFormats();
    // An unset and an empty TMPDIR are both restored as unset.
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    // Spool files go to the temporary folder: point it at a folder we can watch.
    setenv("TMPDIR", spool_.path().c_str(), 1);
  }
  void TearDown() override {
    resetRegistriesForTest();
    OpenRemote = nullptr;
    DefaultIdentities = nullptr;
    if (oldTmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp_.c_str(), 1);
  }

  // writeFile gives an error, so EXPECT_FALSE checks that it succeeded; the full path is returned
  // for Open.
  std::string put(const std::string& name, const Bytes& data) {
    std::string p = d_ / name;
    EXPECT_FALSE(writeFile(p, data));
    return p;
  }
  std::vector<std::string> spoolFiles() {
    std::vector<std::string> out;
    DIR* dir = opendir(spool_.path().c_str());
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(dir);
    return out;
  }
  // Also counts "." and ".." and the listing's own descriptor, a constant that cancels when two
  // counts are compared.
  static int openFds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir)) n++;
    closedir(dir);
    return n;
  }
  // Opens, walks once and gives what the walk saw.
  std::vector<Seen> list(Opened& o) {
    std::vector<Seen> seen;
    Error e = o.Walk(testsupport::collect(seen));
    EXPECT_FALSE(e) << e.message();
    return seen;
  }

  TempDir d_, spool_;
  std::string oldTmp_;
};

// Magic decides the format whatever the name, even x.zip; a plain local file keeps its path as the
// input's Path, and DiskSize is the full file.
TEST_F(OpenTest, ContentWinsOverAnyNameAndPlainFilesKeepTheirPath) {
  for (std::string name : {"archive.fake", "whatever.bin", "noext", "x.zip"}) {
    std::string p = put(name, testsupport::fakeArchive(kMembers));
    auto o = Open(p);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Chain.String(), "FAKE") << name;
    EXPECT_EQ(o->RemoteName(), name);
    EXPECT_EQ(o->DiskSize(), fileSize(p).value());
    EXPECT_EQ(o->input->Path, p);
    auto seen = list(*o);
    EXPECT_EQ(names(seen), (std::vector<std::string>{"a.txt", "dir/b.bin", "c"}));
    EXPECT_EQ(seen[1].Data, std::string(3000, 'b'));
  }
}

// The disk size and the input length are the archive's own; after the cut the input has no Path.
TEST_F(OpenTest, RecoveryRecordIsCutBeforeDetection) {
  Bytes arc = testsupport::fakeArchive(kMembers);
  std::string p = put("r.fake", withRecovery(arc));
  auto o = Open(p);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->DiskSize(), static_cast<int64_t>(arc.size()));
  EXPECT_EQ(o->input->Size, static_cast<int64_t>(arc.size()));
  EXPECT_EQ(o->input->Path, "");
  // The fake reader would fault on the record's bytes had they been left on.
  EXPECT_EQ(list(*o).size(), 3u);
}

// The payload starts right after the stub, at stub.size(); it is still found when a recovery
// record follows the trailer.
TEST_F(OpenTest, SelfExtractorPayload) {
  Bytes stub = cat({testing::bytes("MZ"), testing::noise(3000)});
  Bytes arc = testsupport::fakeArchive(kMembers);
  const auto at = static_cast<int64_t>(stub.size());
  Bytes sfx = cat({stub, arc, sfxTrailer(at)});

  for (bool recovery : {false, true}) {
    std::string p = put("setup.exe", recovery ? withRecovery(sfx) : sfx);
    auto o = Open(p);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Chain.String(), "FAKE");
    EXPECT_EQ(o->input->Size, static_cast<int64_t>(arc.size()));
    EXPECT_EQ(o->input->Path, "");
    // DiskSize is the file after any record cut, while only the input is narrowed to the payload.
    EXPECT_EQ(o->DiskSize(), static_cast<int64_t>(sfx.size())) << "the payload does not change the size";
    EXPECT_EQ(list(*o).size(), 3u);
  }

  // Offsets that cannot be a payload's start leave an executable with nothing inside.
  const int64_t total = static_cast<int64_t>(stub.size() + arc.size()) + 16;
  // Offsets 0 and -5, the trailer's own start, and the very end: each one ends in the
  // unrecognised-format error.
  for (int64_t off : {int64_t(0), int64_t(-5), total - 16, total}) {
    std::string p = put("setup.exe", cat({stub, arc, sfxTrailer(off)}));
    auto o = Open(p);
    ASSERT_FALSE(o) << off;
    EXPECT_EQ(o.error().message(), "setup.exe: unrecognised archive format");
  }
  SFXPayloadResult r;
  // Sixteen bytes holding only a trailer: offset 1 points into the trailer itself.
  BytesReader small(sfxTrailer(1));
  EXPECT_FALSE(SFXPayload(small, 16).OK) << "an offset must lie before the trailer";
  // One byte, then the trailer: the payload would run from 1 to 1.
  BytesReader okay(cat({Bytes{0}, sfxTrailer(1)}));
  r = SFXPayload(okay, 17);
  EXPECT_FALSE(r.OK) << "offset 1 in 17 bytes leaves an empty payload";
}

TEST_F(OpenTest, CodecLayersAndTheirNames) {
  Bytes arc = testsupport::fakeArchive(kMembers);
  struct Case {
    std::string file;
    int layers;
    std::string chain, innerName;
  };
  // Inner names follow stripCodecExt layer by layer: "x.tgz" gives "x.tar", "blob" gains ".out"
  // twice, and each ".gz" of the fourfold name is cut in turn.
  const Case cases[] = {
      {"x.fake.gz", 1, "FAKE + gzip", "x.fake"},
      {"x.tgz", 1, "FAKE + gzip", "x.tar"},
      {"blob", 2, "FAKE + gzip + gzip", "blob.out.out"},
      {"x.fake.gz.gz.gz.gz", 4, "FAKE + gzip + gzip + gzip + gzip", "x.fake"},
  };
  for (const Case& c : cases) {
    auto o = Open(put(c.file, gz(arc, c.layers)));
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Chain.String(), c.chain) << c.file;
    EXPECT_EQ(o->input->Name, c.innerName) << c.file;
    EXPECT_EQ(o->input->Path, "");
    // Size is -1 because a streamable format reads straight from the last layer, whose length is
    // unknown.
    EXPECT_EQ(o->input->Size, -1);
    EXPECT_EQ(o->Chain.Codecs.size(), static_cast<size_t>(c.layers));
    EXPECT_EQ(list(*o).size(), 3u) << c.file;
    EXPECT_FALSE(o->Recipients()) << "never inside compression layers";
  }
}

// A gzip stream with no archive inside: no format, and one member named by the stripped name, with
// no size, a 0644 mode and no time.
TEST_F(OpenTest, LoneStreamWalksOnceAndItsMemberOpensOnce) {
  std::string text = "just some notes\n";
  auto o = Open(put("notes.txt.gz", gz(testing::bytes(text))));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.Format, nullptr);
  EXPECT_EQ(o->Chain.String(), "gzip");
  int calls = 0;
  Error e = o->Walk([&](const Entry& en) -> Error {
    calls++;
    EXPECT_EQ(en.Name, "notes.txt");
    EXPECT_EQ(en.Size, -1);
    EXPECT_EQ(en.Packed, -1);
    EXPECT_EQ(en.Method, "gzip");
    EXPECT_EQ(en.Mode & mode::Perm, 0644u);
    EXPECT_FALSE(en.ModTime.set);
    auto r = en.Open();
    if (!r) return r.error();
    auto all = readAll(**r);
    EXPECT_EQ(std::string(all->begin(), all->end()), text);
    // The member's stream can be opened only once, even within the same callback.
    auto again = en.Open();
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().message(), "stream already consumed");
    }
    return {};
  });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(calls, 1);
  // A second walk cannot hand out the used-up stream either.
  e = o->Walk([](const Entry& en) { return en.Open() ? Error() : newError("refused"); });
  EXPECT_EQ(e.message(), "refused");
}

// Five gzip layers: detection undoes four, and the fourth decoded stream, still one gzip layer
// deep, becomes a lone member named with four ".out".
TEST_F(OpenTest, OnlyFourLayersAreUndone) {
  Bytes arc = testsupport::fakeArchive(kMembers);
  Bytes innermost = gz(arc, 1);
  auto o = Open(put("deep", gz(arc, 5)));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.Format, nullptr);
  EXPECT_EQ(o->Chain.Codecs.size(), 4u);
  auto seen = list(*o);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "deep.out.out.out.out");
  EXPECT_EQ(seen[0].Data, std::string(innermost.begin(), innermost.end())) << "the fifth layer stays compressed";
}

TEST_F(OpenTest, NonStreamableFormatsAreSpooledAndTheSpoolGoes) {
  // With true the archive is read as FAKESEEK, which is not streamable, so the decoded data is
  // spooled.
  Bytes arc = testsupport::fakeArchive({{"locked", "x"}, {"b", "bb"}}, true);
  auto o = Open(put("s.fks.gz", gz(arc)));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "FAKESEEK + gzip");
  // A spooled input has a known size, the full decoded length.
  EXPECT_EQ(o->input->Size, static_cast<int64_t>(arc.size()));
  EXPECT_EQ(o->input->Name, "s.fks");
  EXPECT_EQ(o->input->Path, "");
  auto files = spoolFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("morwend-") && files[0].ends_with(".tmp")) << files[0];
  // A spool file is random access: it can be walked again.
  EXPECT_EQ(list(*o).size(), 2u);
  EXPECT_EQ(list(*o).size(), 2u);
  EXPECT_FALSE(o->Recipients()) << "a chain with codecs reports none";
  // Close removes the spool file, so the folder is empty afterwards.
  EXPECT_FALSE(o->Close());
  EXPECT_TRUE(spoolFiles().empty());
  EXPECT_FALSE(o->Close()) << "a second Close does nothing";
}

TEST_F(OpenTest, EveryFailurePathCleansUp) {
  // 200 000 compressible bytes cut to half their gzip form, so decoding runs out of data while
  // spooling.
  Bytes arc = testsupport::fakeArchive({{"a", std::string(200'000, 'a')}}, true);
  Bytes broken = gz(arc);
  broken.resize(broken.size() / 2);
  std::string truncated = put("t.fks.gz", broken);

  static const Error ErrNoDecoder = sentinel("decoder refused");
  // A codec whose magic is "NOPE" and whose decoder fails with ErrNoDecoder every time.
  static const Codec refusing = [] {
    Codec c;
    c.ID = "nope";
    c.Name = "Nope";
    c.Types = {{".nope", "refusing"}};
    c.Magic = [](std::span<const uint8_t> b) { return b.size() >= 4 && std::equal(b.begin(), b.begin() + 4, "NOPE"); };
    c.NewReader = [](Reader&) -> Result<std::unique_ptr<ReadCloser>> { return fail(ErrNoDecoder); };
    c.Priority = 50;
    return c;
  }();
  RegisterCodec(&refusing);
  // After the gzip layer the decoded head starts with NOPE, so the refusing codec is detected
  // second, and its failure names the inner "x.fake".
  std::string nope = put("x.fake.gz", gz(testing::bytes("NOPE and more")));

  // The descriptor count before any Open; each failure below must return to it.
  const int fds = openFds();
  auto o = Open(truncated);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("t.fks.gz: decompressing: ")) << o.error().message();
  // The wrapped decompression error still carries ErrUnexpectedEOF.
  EXPECT_TRUE(is(o.error(), ErrUnexpectedEOF)) << o.error().message();
  EXPECT_TRUE(spoolFiles().empty()) << "no spool file left behind";
  EXPECT_EQ(openFds(), fds) << "source and decoders closed";

  o = Open(nope);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "x.fake: Nope: decoder refused");
  EXPECT_TRUE(is(o.error(), ErrNoDecoder));
  EXPECT_EQ(openFds(), fds);

  // Neither its content nor its name identifies it, so detection ends with the plain error.
  std::string unknown = put("mystery.dat", testing::noise(500));
  o = Open(unknown);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "mystery.dat: unrecognised archive format");
  EXPECT_EQ(openFds(), fds);
}

TEST_F(OpenTest, SourcesThatCannotBeOpened) {
  // A directory is refused right after stat, before volume or file handling.
  auto o = Open(d_.path());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), d_.path() + " is a directory");

  // A missing file, or a folder on its way that is a file, is said plainly and keeps
  // its path for the caller to say in its own words.
  std::string file = put("not-a-folder", Bytes{1, 2, 3});
  // The second path runs through a file as if it were a folder (ENOTDIR); both are reported as
  // missing.
  for (std::string missing : {d_ / "missing.fake", file + "/a.zip"}) {
    o = Open(missing);
    ASSERT_FALSE(o);
    EXPECT_TRUE(isNotExist(o.error())) << o.error().message();
    EXPECT_EQ(o.error().message(), "there's no file at " + missing);
    const auto* m = as<MissingFileError>(o.error());
    ASSERT_NE(m, nullptr) << o.error().message();
    EXPECT_EQ(m->Path, missing);
  }

  // The scheme's case does not matter; with no OpenRemote hook the address fails at once.
  o = Open("HTTPS://example.invalid/a.zip");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "reading archives over the network isn't available in this build");
}

TEST_F(OpenTest, ChainGivenReplacesDetection) {
  std::string p = put("plain.bin", gz(testsupport::fakeArchive(kMembers)));
  // Codecs go outermost first: the file is gzip over the fake archive, named plain.bin so that its
  // name cannot help.
  Chain c{&testsupport::fakeFormat(), {&testsupport::gzipCodec()}};
  auto o = Open(p, &c, {});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "FAKE + gzip");
  EXPECT_EQ(list(*o).size(), 3u);

  // A format with no Read: a given chain naming it fails, and so does an empty chain.
  static const Format unreadable = [] {
    Format f;
    f.ID = "noread";
    f.Name = "NOREAD";
    return f;
  }();
  Chain bad{&unreadable, {}};
  o = Open(p, &bad, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "plain.bin: format cannot be read");
  Chain none{};
  o = Open(p, &none, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "plain.bin: format cannot be read");
}

TEST_F(OpenTest, NamesDecideWhenContentCannot) {
  // A one-file format found by name only counts when its content test agrees.
  auto o = Open(put("m.one.gz", gz(testing::bytes("not the magic"))));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.Format, nullptr);
  EXPECT_EQ(o->single, "m.one");

  // Without content to go on, the name's codec chain is applied (codecs outermost first).
  Bytes arc = testsupport::fakeArchive(kMembers);
  Bytes scrambled = arc;
  scrambled[0] = 'X';  // no magic left: only the name says what it is
  // After the gzip layer, "n.fake" names no further codecs, so FAKE is taken from the name and
  // reads the scrambled data.
  o = Open(put("n.fake.gz", gz(scrambled)));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->Chain.String(), "FAKE + gzip");
  EXPECT_EQ(list(*o).size(), 3u);
}

TEST_F(OpenTest, VolumeSets) {
  Bytes arc = testsupport::fakeArchive(kMembers);
  size_t half = arc.size() / 2;
  // The archive is split in two halves; opening the second part still finds the whole set.
  put("v.fake.001", Bytes(arc.begin(), arc.begin() + half));
  std::string second = put("v.fake.002", Bytes(arc.begin() + half, arc.end()));
  std::string lone = put("one.fake.001", arc);
  std::string plain = put("data.001", arc);

  struct Case {
    std::string path, name, inputPath;
  };
  // A lone ".001" part under an archive name opens as a set named "one.fake" without a Path;
  // "data.001" opens as a plain file and keeps its path.
  const Case cases[] = {
      {second, "v.fake", ""},
      {lone, "one.fake", ""},
      {plain, "data.001", plain},
  };
  for (const Case& c : cases) {
    auto o = Open(c.path);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->RemoteName(), c.name);
    EXPECT_EQ(o->input->Path, c.inputPath);
    EXPECT_EQ(o->DiskSize(), static_cast<int64_t>(arc.size()));
    EXPECT_EQ(list(*o).size(), 3u) << c.path;
  }
}

// A remote file over bytes in memory that counts its Close calls through closed.
class FakeRemote final : public RemoteFile {
 public:
  FakeRemote(Bytes b, int* closed) : r_(b), size_(static_cast<int64_t>(b.size())), closed_(closed) {}
  Error Close() override {
    (*closed_)++;
    return {};
  }
  std::string Name() const override { return "remote.fake"; }
  IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override { return r_.readAt(buf, off); }
  int64_t Size() const override { return size_; }

 private:
  BytesReader r_;
  int64_t size_;
  int* closed_;
};

TEST_F(OpenTest, HooksForNetworkAndIdentities) {
  int closed = 0;
  std::string seenAddress;
  std::vector<std::string> seenIds;
  static const Error ErrDown = sentinel("server down");
  OpenRemote = [&](const std::string& a, const Options& opts) -> Result<std::unique_ptr<RemoteFile>> {
    seenAddress = a;
    seenIds = opts.Identities;
    if (a.ends_with("down")) return fail(ErrDown);
    // The remote data carries a recovery record, which Open cuts just as it does for a local file.
    return std::make_unique<FakeRemote>(withRecovery(testsupport::fakeArchive(kMembers)), &closed);
  };
  int idCalls = 0;
  DefaultIdentities = [&] {
    idCalls++;
    return std::vector<std::string>{"vault-key"};
  };

  // No identities are given, so DefaultIdentities supplies them before the hook is called.
  auto o = Open("sftp://host/dir/a");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(seenAddress, "sftp://host/dir/a");
  EXPECT_EQ(seenIds, std::vector<std::string>{"vault-key"});
  EXPECT_EQ(o->RemoteName(), "remote.fake");
  EXPECT_EQ(o->DiskSize(), static_cast<int64_t>(testsupport::fakeArchive(kMembers).size()));
  EXPECT_EQ(o->input->Path, "");
  EXPECT_EQ(o->input->Opts.Identities, std::vector<std::string>{"vault-key"});
  EXPECT_EQ(list(*o).size(), 3u);
  (void)o->Close();
  // Close reaches the remote file exactly once.
  EXPECT_EQ(closed, 1);

  Options given;
  given.Identities = {"mine"};
  // Given identities reach the hook unchanged, and DefaultIdentities is not called again.
  o = Open("s3://bucket/down", given);
  ASSERT_FALSE(o);
  EXPECT_TRUE(same(o.error(), ErrDown)) << "the hook's error passes unchanged";
  EXPECT_EQ(seenIds, std::vector<std::string>{"mine"});
  EXPECT_EQ(idCalls, 1) << "given identities are not replaced";
}

TEST_F(OpenTest, WalkErrorsAndFaults) {
  Bytes arc = testsupport::fakeArchive(kMembers);
  auto o = Open(put("w.fake", arc));
  ASSERT_TRUE(o);

  int calls = 0;
  // Exactly ErrStopWalk ends the walk after one member with no error.
  EXPECT_FALSE(o->Walk([&](const Entry&) {
    calls++;
    return ErrStopWalk;
  })) << "exactly ErrStopWalk is success";
  EXPECT_EQ(calls, 1);

  Error wrapped = wrap(ErrStopWalk, "member");
  EXPECT_TRUE(same(o->Walk([&](const Entry&) { return wrapped; }), wrapped)) << "a wrapped stop is an error";
  static const Error ErrMine = sentinel("mine");
  EXPECT_TRUE(same(o->Walk([](const Entry&) { return ErrMine; }), ErrMine));

  // A thrown exception becomes an error naming the chain and the exception's text.
  Error e = o->Walk([](const Entry&) -> Error { throw std::runtime_error("callback blew up"); });
  EXPECT_EQ(e.message(), "corrupt or unsupported FAKE data (callback blew up)");

  // A reader running off the end of damaged data.
  Bytes cut(arc.begin(), arc.end() - 10);
  // With its last 10 bytes cut off, the damaged archive still opens, and only the walk fails.
  auto bad = Open(put("cut.fake", cut));
  ASSERT_TRUE(bad);
  std::vector<Seen> seen;
  e = bad->Walk(testsupport::collect(seen));
  EXPECT_EQ(e.message(), "corrupt or unsupported FAKE data (unexpected end of data)");

  // The same inside a codec layer names the whole chain.
  auto badgz = Open(put("cut.fake.gz", gz(cut)));
  ASSERT_TRUE(badgz);
  e = badgz->Walk(testsupport::collect(seen));
  EXPECT_EQ(e.message(), "corrupt or unsupported FAKE + gzip data (unexpected end of data)");
}

TEST_F(OpenTest, RecipientsOnlyForFormatsThatTell) {
  // The seekable archive with a "locked" member reports a password and two people.
  auto locked = Open(put("l.fks", testsupport::fakeArchive({{"locked", "x"}}, true)));
  ASSERT_TRUE(locked);
  auto r = locked->Recipients();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Password);
  EXPECT_EQ(r->People, 2);

  auto open = Open(put("o.fks", testsupport::fakeArchive({{"plain", "x"}}, true)));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->Recipients()) << "no stanza at all";
  auto nokeys = Open(put("n.fake", testsupport::fakeArchive({{"locked", "x"}})));
  ASSERT_TRUE(nokeys);
  EXPECT_FALSE(nokeys->Recipients()) << "format without KeyInfo";
}

// A member with no usable name of its own (none, or one that cleans to nothing) is named
// after the archive, numbered from the second on, and the walk notes each; a folder that
// cleans to nothing is the root and passes as it is, and so does every other name.
TEST(OpenedWalk, MembersWithoutUsableNamesAreNamedAfterTheArchive) {
  auto member = [](std::string name, EntryType type = EntryType::File) {
    Entry e;
    e.Name = std::move(name);
    e.Type = type;
    return e;
  };
  // Traced: in "backup.tar.7z" the first nameless member takes "backup.tar" and the next takes
  // "backup (2).tar", the number going before the last extension; "noext" gives "noext~" for "/";
  // a ".." symlink is renamed, while the folder "./" passes unchanged.
  struct Case {
    std::string archive;
    std::vector<Entry> in;
    std::vector<std::string> names;
    std::vector<std::string> notes;
  } cases[] = {
      {"backup.tar.7z",
       {member("")},
       {"backup.tar"},
       {"a member without a name is named \"backup.tar\" after the archive"}},
      {"backup.tar.7z",
       {member(""), member("keep.txt"), member("..", EntryType::Symlink)},
       {"backup.tar", "keep.txt", "backup (2).tar"},
       {"a member without a name is named \"backup.tar\" after the archive",
        "member \"..\" has no usable name; it is named \"backup (2).tar\" after the archive"}},
      {"noext",
       {member("/")},
       {"noext~"},
       {"member \"/\" has no usable name; it is named \"noext~\" after the archive"}},
      {"x.zip",
       {member("C:"), member("a/.."), member("./", EntryType::Dir), member("...x"), member("a/..b"), member(" ")},
       {"x", "x (2)", "./", "...x", "a/..b", " "},
       {"member \"C:\" has no usable name; it is named \"x\" after the archive",
        "member \"a/..\" has no usable name; it is named \"x (2)\" after the archive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.names.front());
    auto format = testsupport::entriesFormat(c.in);
    // The Opened is built by hand, with no source or closers, so Walk runs the format straight on
    // an input that holds only the archive name.
    Opened o;
    o.Chain.Format = format.get();
    o.input = std::make_shared<Input>();
    o.input->Name = c.archive;
    std::vector<std::string> notes;
    // Every note must be ErrMemberNamed, and each is kept in order for comparison.
    o.input->Opts.Warn = [&](const Error& e) {
      EXPECT_TRUE(is(e, ErrMemberNamed)) << e.message();
      notes.push_back(e.message());
    };
    std::vector<std::string> names;
    ASSERT_FALSE(o.Walk([&](const Entry& e) {
      names.push_back(e.Name);
      return Error();
    }));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST(OpenNames, IsURL) {
  for (const char* s : {"http://a", "HTTPS://a/b.zip", "s3://b/k", "webdav://h/x", "WebDavs://h", "dav://h", "davs://h",
                        "sftp://u@h/p", "http://"}) {
    EXPECT_TRUE(IsURL(s)) << s;
  }
  // The ftp and file schemes, a single slash, a scheme inside a path and the empty string are all
  // refused.
  for (const char* s : {"ftp://a", "http:/a", "/tmp/http://x", "https", "file:///a", "C:\\x", ""}) {
    EXPECT_FALSE(IsURL(s)) << s;
  }
}

TEST(OpenNames, StripCodecExt) {
  const Codec& g = testsupport::gzipCodec();
  // Upper-case extensions match, but the kept part keeps its case; a name that is only the
  // extension gets ".out".
  const std::pair<std::string, std::string> cases[] = {
      {"backup.tgz", "backup.tar"},  {"BACKUP.TGZ", "BACKUP.tar"}, {"notes.txt.gz", "notes.txt"},
      {"notes.txt.GZ", "notes.txt"}, {"data", "data.out"},         {".gz", ".gz.out"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripCodecExt(in, g), want) << in;
}

}  // namespace
}  // namespace morwend::core
