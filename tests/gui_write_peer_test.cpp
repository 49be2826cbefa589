// Member access, archive writing and the tool routes over HTTP against
// `morwend-gui --serve` with its own home, configuration and temporary folders, on
// archives that zip, GNU tar, xz and 7zz make and check; and, in-process, the few
// failures that can't be made for real (a verification that fails, an expired ticket,
// what the writer is asked for).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "codecs/codecs.h"
#include "core/create.h"
#include "core/file.h"
#include "core/hooks.h"
#include "core/registry.h"
#include "core/tempname.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "gui/serve_testutil.h"
#include "gui/writing.h"
#include "keys/keys.h"
#include "mwarchive/format.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwarchive/write.h"
#include "sfx/emptyroot_testutil.h"
#include "tests/served_home.h"

namespace morwend::gui {
namespace {

using formats::testing::runTool;
using nlohmann::ordered_json;
using testing::ApiClient;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  core::testing::put(path, data);
}

// A tree with a sub-folder, an empty file, text and noise.
void makeTree(const std::string& root) {
  put(root + "/readme.txt", "hello from the tree\n");
  put(root + "/empty", "");
  std::string text;
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i) + " of the sub file\n";
  put(root + "/sub/lines.txt", text);
  auto noise = core::testing::noise(90000, 7);
  put(root + "/sub/deeper/noise.bin", std::string(noise.begin(), noise.end()));
}

int64_t treeBytes(const std::string& root) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

class GuiWrite : public ::testing::Test, protected testing::ServedHome {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    start();
  }
  void TearDown() override { stop(); }

  ordered_json run(const std::string& kind, const ordered_json& body) {
    auto r = c.post("/api/" + kind, body);
    EXPECT_EQ(r.status, 200) << kind << " " << r.body;
    if (r.status != 200) return r.json;
    return c.waitJob(r.json.value("job", ""));
  }

  // Registers a download and fetches it with curl into out; gives the header block.
  struct Fetched {
    int status = 0;
    std::string head;
  };
  Fetched curl(const std::string& ticket, const std::string& out) {
    std::string hdr = work / "curl-head.txt";
    auto r =
        runTool({"curl", "-s", "-D", hdr, "-o", out, "-w", "%{http_code}", base + "/api/download?ticket=" + ticket});
    return {std::atoi(r.out.c_str()), core::testing::slurp(hdr)};
  }
  static std::string ticket(int i) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", 0x5eed0000 + i);
    return buf;
  }

  core::testing::TempDir work;
};

std::string headerValue(const std::string& head, const std::string& name) {
  std::string low = head;
  for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string key = "\r\n" + name + ": ";
  for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = low.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(GuiWrite, PreviewTable) {
  MORWEND_NEED_TOOL(zip, "zip");
  std::string src = work / "p";
  put(src + "/a.png", "\x89PNG\r\n\x1A\nrest");
  put(src + "/x.JPG", "\xFF\xD8\xFF\xE0 jpeg");
  put(src + "/v.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  put(src + "/d.pdf", "%PDF-1.4\n");
  put(src + "/s.mp3", "ID3\x04");
  put(src + "/m.mp4", "....ftypmp42");
  put(src + "/u16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
  std::string nul(10000, 'b');
  nul[3] = '\0';
  put(src + "/zero.dat", nul);
  std::string big;
  while (big.size() < (1u << 20)) big += "a line of text for the preview\n";
  big.resize(1u << 20);
  put(src + "/big.txt", big);
  std::string archive = work / "p.zip";
  ASSERT_TRUE(runTool({zip, "-qr", archive, "."}, src).ok());

  struct Case {
    std::string name, kind, mime;
    size_t length;
    bool truncated;
  } cases[] = {
      {"a.png", "image", "image/png", 12, false},
      {"x.JPG", "image", "image/jpeg", 9, false},
      {"v.svg", "image", "image/svg+xml", 41, false},
      {"d.pdf", "pdf", "application/pdf", 9, false},
      {"s.mp3", "audio", "audio/mpeg", 4, false},
      {"m.mp4", "video", "video/mp4", 12, false},
      {"u16.txt", "text", "text/plain; charset=utf-8", 8, false},
      {"zero.dat", "binary", "application/octet-stream", 4096, true},
      {"big.txt", "text", "text/plain; charset=utf-8", 524288, true},
  };
  for (const auto& k : cases) {
    std::string body = ordered_json{{"archive", archive}, {"name", k.name}}.dump();
    auto r = testing::rawExchange(testing::portOf(c.addr),
                                  "POST /api/preview HTTP/1.1\r\nHost: " + c.addr + "\r\nX-Morwend-Token: " + c.token +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                                  body, 20000);
    ASSERT_EQ(r.status, 200) << k.name << "\n" << r.head << r.body;
    EXPECT_EQ(headerValue(r.head, "X-Preview-Kind"), k.kind) << k.name;
    EXPECT_EQ(headerValue(r.head, "Content-Type"), k.mime) << k.name;
    EXPECT_EQ(headerValue(r.head, "Content-Security-Policy"), "sandbox") << k.name;
    EXPECT_EQ(headerValue(r.head, "X-Preview-Truncated"), k.truncated ? "1" : "") << k.name;
    EXPECT_EQ(r.body.size(), k.length) << k.name;
    std::string whole = core::testing::slurp(src + "/" + k.name);
    EXPECT_EQ(r.body, whole.substr(0, k.length)) << k.name;
  }
  auto missing = c.post("/api/preview", {{"archive", archive}, {"name", "nope.txt"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json["error"], "that file isn't in the archive");
  EXPECT_FALSE(missing.json.contains("code"));
  EXPECT_EQ(c.post("/api/preview", {{"archive", work / "absent.zip"}, {"name", "a"}}).status, 404);
}

TEST_F(GuiWrite, DownloadByTicket) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(unzip, "unzip");
  MORWEND_NEED_TOOL(curlTool, "curl");
  MORWEND_NEED_TOOL(python, "python3");
  MORWEND_NEED_TOOL(gzip, "gzip");
  std::string src = work / "d";
  auto noise = core::testing::noise(3 << 20, 11);
  put(src + "/docs/résumé.txt", std::string(noise.begin(), noise.end()));
  put(src + "/plain name.txt", "just this\n");
  put(src + "/empty.txt", "");
  std::string archive = work / "d.zip";
  ASSERT_TRUE(runTool({zip, "-qr", archive, "."}, src).ok());

  auto reg = c.post("/api/download", {{"ticket", ticket(1)}, {"archive", archive}, {"name", "docs/résumé.txt"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string got = work / "got.bin";
  auto f = curl(ticket(1), got);
  ASSERT_EQ(f.status, 200) << f.head;
  auto want = runTool({unzip, "-p", archive, "docs/résumé.txt"});
  ASSERT_TRUE(want.ok());
  EXPECT_TRUE(core::testing::slurp(got) == want.out) << "the download differs from unzip -p";
  EXPECT_EQ(headerValue(f.head, "Content-Length"), std::to_string(want.out.size()));
  EXPECT_EQ(headerValue(f.head, "Content-Type"), "application/octet-stream");
  // The attachment's name as a mail parser reads it back.
  core::testing::put(work / "disp.txt", "Content-Disposition: " + headerValue(f.head, "Content-Disposition") + "\n\n");
  auto name = runTool({python, "-c",
                       "import email,sys; m=email.message_from_string(open(sys.argv[1], encoding='utf-8').read()); "
                       "sys.stdout.buffer.write(m.get_filename().encode('utf-8'))",
                       work / "disp.txt"});
  ASSERT_TRUE(name.ok()) << name.err;
  EXPECT_EQ(name.out, "résumé.txt");

  // One use only; unknown tickets, a reused registration and the old query forms are refused.
  EXPECT_EQ(curl(ticket(1), got).status, 403);
  EXPECT_EQ(curl(ticket(99), got).status, 403);
  EXPECT_EQ(c.post("/api/download", {{"ticket", ticket(2)}, {"archive", archive}, {"name", "plain name.txt"}}).status,
            200);
  EXPECT_EQ(c.post("/api/download", {{"ticket", ticket(2)}, {"archive", archive}}).status, 400);
  EXPECT_EQ(c.post("/api/download", {{"ticket", "ABC"}, {"archive", archive}}).status, 400);
  auto old = runTool(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
       base + "/api/download?t=" + c.token + "&archive=" + testing::queryEscape(archive) + "&password=pw&name=x"});
  EXPECT_EQ(old.out, "403");
  auto postT = runTool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", "{}",
                        base + "/api/download?t=" + c.token});
  EXPECT_EQ(postT.out, "403");
  f = curl(ticket(2), got);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(core::testing::slurp(got), "just this\n");
  EXPECT_EQ(headerValue(f.head, "Content-Disposition"), "attachment; filename=\"plain name.txt\"");

  ASSERT_EQ(c.post("/api/download", {{"ticket", ticket(6)}, {"archive", archive}, {"name", "empty.txt"}}).status, 200);
  f = curl(ticket(6), got);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(headerValue(f.head, "Content-Length"), "0");
  EXPECT_EQ(fs::file_size(got), 0u);

  // A member that isn't there, and an archive that can't be opened.
  ASSERT_EQ(c.post("/api/download", {{"ticket", ticket(3)}, {"archive", archive}, {"name", "nope"}}).status, 200);
  EXPECT_EQ(curl(ticket(3), got).status, 404);
  EXPECT_EQ(core::testing::slurp(got), "not found");
  ASSERT_EQ(c.post("/api/download", {{"ticket", ticket(4)}, {"archive", work / "absent.zip"}, {"name", "x"}}).status,
            200);
  EXPECT_EQ(curl(ticket(4), got).status, 422);

  // A compressed stream's size is unknown until it is read: the member comes in chunks.
  std::string text;
  for (int i = 0; i < 50000; i++) text += "row " + std::to_string(i) + "\n";
  put(work / "rows.txt", text);
  ASSERT_TRUE(runTool({gzip, "-k", work / "rows.txt"}).ok());
  ASSERT_EQ(
      c.post("/api/download", {{"ticket", ticket(5)}, {"archive", work / "rows.txt.gz"}, {"name", "rows.txt"}}).status,
      200);
  f = curl(ticket(5), got);
  ASSERT_EQ(f.status, 200) << f.head;
  EXPECT_EQ(headerValue(f.head, "Transfer-Encoding"), "chunked");
  EXPECT_TRUE(core::testing::slurp(got) == text);
}

TEST_F(GuiWrite, NestedZipInZip) {
  MORWEND_NEED_TOOL(sevenzip, "7zz");
  std::string src = work / "n";
  put(src + "/inner/a.txt", "inside the inner zip\n");
  ASSERT_TRUE(runTool({sevenzip, "a", "-tzip", "-bd", work / "inner.zip", "a.txt"}, src + "/inner").ok());
  fs::create_directories(src + "/outer/sub");
  fs::copy_file(work / "inner.zip", src + "/outer/sub/inner.zip");
  ASSERT_TRUE(runTool({sevenzip, "a", "-tzip", "-bd", work / "outer.zip", "sub"}, src + "/outer").ok());

  auto r = c.post("/api/nested", {{"archive", work / "outer.zip"}, {"name", "sub/inner.zip"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = r.json["path"];
  EXPECT_TRUE(path.starts_with(tmp() + "/morwend-nested-")) << path;
  EXPECT_TRUE(path.ends_with("/sub/inner.zip")) << path;
  auto listed = c.post("/api/open", {{"path", path}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json["nested"], true);
  EXPECT_EQ(listed.json["dropped"], true);
  ASSERT_EQ(listed.json["entries"].size(), 1u);
  EXPECT_EQ(listed.json["entries"][0]["n"], "a.txt");
  auto missing = c.post("/api/nested", {{"archive", work / "outer.zip"}, {"name", "sub/none.zip"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "that file isn't in the archive");
}

TEST_F(GuiWrite, CreateTarballsAndZipMatchTheTree) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(xz, "xz");
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  int64_t bytes = treeBytes(tree);
  struct Case {
    std::string name;
    std::vector<std::string> check;
    std::vector<std::string> unpack;  // run in the unpack folder, {} replaced by the archive
  } cases[] = {
      {"t.tar.gz", {tar, "-tzf", "{}"}, {tar, "-xzf", "{}"}},
      {"t.tar.xz", {xz, "-t", "{}"}, {tar, "-xJf", "{}"}},
      {"t.zip", {unzip, "-t", "{}"}, {unzip, "-q", "{}"}},
  };
  for (const auto& k : cases) {
    std::string out = work / k.name;
    auto st = run("create", {{"inputs", {tree}}, {"output", out}, {"level", -1}});
    ASSERT_EQ(st["state"], "done") << k.name << " " << st.dump();
    const auto& res = st["result"];
    EXPECT_EQ(res["output"], out);
    EXPECT_EQ(res["size"], static_cast<int64_t>(fs::file_size(out)));
    EXPECT_EQ(res["volumes"], ordered_json::array({out}));
    EXPECT_EQ(res["input"], bytes);
    EXPECT_EQ(res["files"], 4);
    EXPECT_EQ(st["phase"], "Compressing");
    auto sub = [&](std::vector<std::string> argv) {
      for (auto& a : argv)
        if (a == "{}") a = out;
      return argv;
    };
    auto chk = runTool(sub(k.check));
    EXPECT_TRUE(chk.ok()) << k.name << chk.out << chk.err;
    std::string dest = work / ("x-" + k.name);
    fs::create_directories(dest);
    ASSERT_TRUE(runTool(sub(k.unpack), dest).ok()) << k.name;
    auto diff = runTool({"diff", "-r", tree, dest + "/tree"});
    EXPECT_TRUE(diff.ok()) << k.name << diff.out << diff.err;
  }
}

// One file compressed under its own name with a codec's extension added holds its bytes
// as they are, whatever the inner extension stands for elsewhere (.bin is MacBinary's,
// .tar tar's, .gz gzip's): the codec's own tool gives the file back byte for byte.
TEST_F(GuiWrite, OneFileUnderItsOwnNameIsCompressedAsItIs) {
  MORWEND_NEED_TOOL(lzip, "lzip");
  MORWEND_NEED_TOOL(gzip, "gzip");
  MORWEND_NEED_TOOL(base64, "base64");
  MORWEND_NEED_TOOL(xz, "xz");
  MORWEND_NEED_TOOL(bzip2, "bzip2");
  MORWEND_NEED_TOOL(zstd, "zstd");
  MORWEND_NEED_TOOL(lz4, "lz4");
  MORWEND_NEED_TOOL(brotli, "brotli");
  MORWEND_NEED_TOOL(lzop, "lzop");
  MORWEND_NEED_TOOL(compress, "compress");
  MORWEND_NEED_TOOL(lzma, "lzma");
  auto noise = core::testing::noise(70000, 11);
  const std::string data(noise.begin(), noise.end());
  struct Case {
    std::string file, output;
    std::string decode;  // a shell pipe from the output on its input to the file's bytes
  } cases[] = {
      {"X.bin", "X.bin.lz", lzip + " -dc"},   {"X.bin", "X.bin.gz", gzip + " -dc"},
      {"X.bin", "X.bin.b64", base64 + " -d"}, {"X.bin", "X.bin.xz", xz + " -dc"},
      {"X.bin", "X.bin.bz2", bzip2 + " -dc"}, {"X.bin", "X.bin.zst", zstd + " -dc"},
      {"X.bin", "X.bin.lz4", lz4 + " -dc"},   {"X.bin", "X.bin.br", brotli + " -dc"},
      {"X.bin", "X.bin.lzo", lzop + " -dc"},  {"X.bin", "X.bin.Z", compress + " -dc"},
      {"X.bin", "X.bin.lzma", lzma + " -dc"}, {"X.bin", "X.bin.gz.b64", base64 + " -d | " + gzip + " -dc"},
      {"X.tar", "X.tar.gz", gzip + " -dc"},   {"X.gz", "X.gz.b64", base64 + " -d"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.output);
    std::string in = work / ("src/" + k.output + "/" + k.file);
    put(in, data);
    std::string out = work / k.output;
    auto st = run("create", {{"inputs", {in}}, {"output", out}});
    ASSERT_EQ(st["state"], "done") << st.dump();
    auto back = runTool({"sh", "-c", "< '" + out + "' " + k.decode});
    ASSERT_TRUE(back.ok()) << back.err;
    EXPECT_TRUE(back.out == data) << back.out.size() << " bytes come back, not " << data.size();
  }

  // Deleting after the write verifies the stream as the file it holds.
  std::string in = work / "gone/X.bin";
  put(in, data);
  fs::create_directories(work / "kept");
  auto st = run("create", {{"inputs", {in}}, {"output", work / "kept/X.bin.lz"}, {"deleteAfter", true}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["deleted"], 1);
  EXPECT_FALSE(fs::exists(in));
  auto kept = runTool({lzip, "-dc", work / "kept/X.bin.lz"});
  EXPECT_TRUE(kept.ok() && kept.out == data) << kept.err;

  // Under another name the inner extension still picks the format the file goes in.
  put(in, data);
  st = run("create", {{"inputs", {in}}, {"output", work / "other.bin.gz"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  auto other = runTool({gzip, "-dc", work / "other.bin.gz"});
  ASSERT_TRUE(other.ok()) << other.err;
  EXPECT_EQ(other.out.size(), 128 + (data.size() + 127) / 128 * 128);
}

// A ZPAQ archive holds no links: the create and convert jobs succeed without them and
// list each one left out among their warnings; zpaq lists exactly the rest.
TEST_F(GuiWrite, LinksLeftOutOfZpaqAreListedAsWarnings) {
  MORWEND_NEED_TOOL(zpaq, "zpaq");
  MORWEND_NEED_TOOL(tar, "tar");
  std::string tree = work / "src/tree";
  put(tree + "/a.txt", "the file\n");
  fs::create_symlink("a.txt", tree + "/soft");
  std::string out = work / "t.zpaq";
  auto st = run("create", {{"inputs", {tree}}, {"output", out}, {"level", -1}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"],
            ordered_json::array({"zpaq: tree/soft left out: ZPAQ archives can't hold symbolic links"}));
  auto l = runTool({zpaq, "l", out});
  EXPECT_TRUE(l.ok()) << l.out << l.err;
  EXPECT_NE(l.out.find("tree/a.txt"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("soft"), std::string::npos) << l.out;

  // A tarball's link, converted.
  std::string tarball = work / "t.tar";
  ASSERT_TRUE(runTool({tar, "-cf", tarball, "-C", work / "src", "tree"}).ok());
  std::string conv = work / "c.zpaq";
  st = run("convert", {{"archive", tarball}, {"output", conv}, {"level", -1}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"],
            ordered_json::array({"zpaq: tree/soft left out: ZPAQ archives can't hold symbolic links"}));
}

// An own archive whose newest version a write left cut short: opening it says that its rest
// can't be read, and the test job fails on it, while the version before lists whole.
// A backup after it cuts the rest off as before, and the archive then reads without a word.
TEST_F(GuiWrite, CutLastVersionIsNamedOnOpenAndTest) {
  std::string tree = work / "src/tree";
  put(tree + "/a.txt", "first\n");
  std::string archive = work / "v.morwend";
  auto st = run("create", {{"inputs", {tree}}, {"output", archive}, {"backup", true}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  const auto first = static_cast<int64_t>(fs::file_size(archive));
  put(tree + "/b.txt", "second\n");
  st = run("create", {{"inputs", {tree}}, {"output", archive}, {"mode", "backup"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  const auto cut = static_cast<int64_t>(fs::file_size(archive)) - 10;
  fs::resize_file(archive, static_cast<uintmax_t>(cut));
  const auto warned = ordered_json::array({mwarchive::unreadTailMessage(cut - first)});

  auto listed = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json["warnings"], warned);
  EXPECT_EQ(listed.json["files"], 1);
  // A test vouches for the whole archive, so the lost rest fails it.
  st = run("test", {{"archive", archive}});
  ASSERT_EQ(st["state"], "error") << st.dump();
  EXPECT_EQ(st["error"], "the archive is damaged: " + warned[0].get<std::string>()) << st.dump();

  st = run("create", {{"inputs", {tree}}, {"output", archive}, {"mode", "backup"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_FALSE(st["result"].contains("warnings")) << st.dump();
  listed = c.post("/api/open", {{"path", archive}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(listed.json["warnings"].is_null()) << listed.body;
  EXPECT_EQ(listed.json["files"], 2);
}

// A shell archive made through the create route from files whose names are shell code
// (a line feed that would end the contents line, substitutions, quotes, separators):
// run by sh in an empty folder it makes exactly the tree, and runs none of the names.
TEST_F(GuiWrite, ShellArchiveOfHostileNamesMakesExactlyTheTree) {
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  std::string tree = work / "src/tree";
  std::vector<std::string> names = {
      "a\ntouch PWNED\n#",           "$(touch PWNED)",     "`touch PWNED`",
      "x'; touch PWNED; echo '",     "q\"; touch PWNED",   "semi;colon|pipe&bg",
      "x\nMORWEND_EOF\ntouch PWNED", "esc\x1b[31mred\rcr",
  };
  auto noise = core::testing::noise(500, 3);
  for (size_t i = 0; i < names.size(); ++i) {
    put(tree + "/" + names[i], "text " + std::to_string(i) + "\n");
    put(tree + "/dir\n$(touch PWNED)/" + names[i] + ".bin", std::string(noise.begin(), noise.end()));
  }
  fs::create_symlink(names[0], tree + "/link\n`touch PWNED`");
  std::string out = work / "hostile.shar";
  auto st = run("create", {{"inputs", {tree}}, {"output", out}, {"level", -1}});
  ASSERT_EQ(st["state"], "done") << st.dump();

  std::string dest = work / "run";
  fs::create_directories(dest);
  auto r = runTool({"sh", out}, dest);
  ASSERT_TRUE(r.ok()) << r.err;
  auto want = formats::testing::treeOf(work / "src");
  EXPECT_EQ(formats::testing::treeOf(dest), want);
  EXPECT_EQ(want.size(), 2 * names.size() + 3);
}

// A link that points outside is refused by extraction and counted apart from the files
// kept; converting leaves it out with the same warning; the legacy and disc formats
// name each link, empty folder and renamed file they leave out or rename.
TEST_F(GuiWrite, MembersLeftOutAreNamedInTheJobsWarnings) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string tree = work / "src/tree";
  put(tree + "/a.txt", "hello\n");
  fs::create_symlink("/nonexistent", tree + "/dangling");
  std::string tarball = work / "t.tar";
  ASSERT_TRUE(runTool({tar, "-cf", tarball, "-C", work / "src", "tree"}).ok());
  const std::string refused =
      "tree/dangling: symbolic link to \"/nonexistent\" left out: it points outside the destination";

  auto st = run("extract", {{"archive", tarball}, {"dest", work / "out"}, {"policy", "skip"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["files"], 1);
  EXPECT_EQ(st["result"]["skipped"], 0);
  EXPECT_EQ(st["result"]["refused"], 1);
  EXPECT_EQ(st["result"]["warnings"], ordered_json::array({refused}));

  std::string zip = work / "c.zip";
  st = run("convert", {{"archive", tarball}, {"output", zip}, {"level", -1}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"], ordered_json::array({refused}));
  auto l = runTool({unzip, "-Z1", zip});
  EXPECT_TRUE(l.ok()) << l.err;
  EXPECT_EQ(l.out, "tree/\ntree/a.txt\n");

  fs::create_symlink("a.txt", tree + "/soft");
  fs::create_directories(tree + "/empty");
  const std::string longName = std::string(110, 'l') + ".txt";
  put(tree + "/" + longName, "long\n");
  auto soft = [](const std::string& id, const std::string& archives) {
    return id + ": tree/soft left out: " + archives + " can't hold symbolic links";
  };
  auto dangling = [](const std::string& id, const std::string& archives) {
    return id + ": tree/dangling left out: " + archives + " can't hold symbolic links";
  };
  auto empty = [](const std::string& id, const std::string& archives) {
    return id + ": tree/empty left out: " + archives + " can't hold empty folders";
  };
  const struct {
    std::string ext;
    std::vector<std::string> want;
  } cases[] = {
      {"cab", {dangling("cab", "cabinets"), empty("cab", "cabinets"), soft("cab", "cabinets")}},
      {"arj", {dangling("arj", "ARJ archives"), soft("arj", "ARJ archives")}},
      {"zoo", {dangling("zoo", "Zoo archives"), empty("zoo", "Zoo archives"), soft("zoo", "Zoo archives")}},
      {"iso",
       {dangling("iso", "ISO 9660 images"), soft("iso", "ISO 9660 images"),
        "iso: tree/" + longName + " stored as " + std::string(99, 'l') +
            ".txt: Joliet names hold at most 103 characters"}},
      {"arc",
       {dangling("arc", "ARC archives"), empty("arc", "ARC archives"), soft("arc", "ARC archives"),
        "arc: tree/a.txt stored as A.TXT: ARC holds 8.3 names without folders",
        "arc: tree/" + longName + " stored as LLLLLLLL.TXT: ARC holds 8.3 names without folders"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    st = run("create", {{"inputs", {tree}}, {"output", work / ("t." + c.ext)}, {"level", -1}});
    ASSERT_EQ(st["state"], "done") << st.dump();
    std::vector<std::string> got;
    for (const auto& w : st["result"]["warnings"]) got.push_back(w.get<std::string>());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(GuiWrite, SplitVolumesJoinIntoOneZip) {
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string out = work / "v.zip";
  auto st = run("create", {{"inputs", {tree}}, {"output", out}, {"level", 1}, {"split", 40000}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  const auto& res = st["result"];
  auto vols = res["volumes"].get<std::vector<std::string>>();
  ASSERT_GE(vols.size(), 2u);
  EXPECT_EQ(res["output"], vols.front());
  EXPECT_EQ(vols.front(), out + ".001");
  int64_t sum = 0;
  std::vector<std::string> argv{"cat"};
  for (const auto& v : vols) {
    sum += static_cast<int64_t>(fs::file_size(v));
    argv.push_back(v);
  }
  EXPECT_EQ(res["size"], sum);
  auto joined = runTool(argv);
  ASSERT_TRUE(joined.ok());
  core::testing::put(work / "joined.zip", joined.out);
  auto t = runTool({unzip, "-t", work / "joined.zip"});
  EXPECT_TRUE(t.ok()) << t.out << t.err;
}

TEST_F(GuiWrite, CreateRefusalsAndFailures) {
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string longBad = "this-is-not-a-public-key-of-any-kind-at-all";
  struct Case {
    const char* name;
    ordered_json body;
    std::string error;  // the whole text, or its beginning when it ends in "*"
  } cases[] = {
      {"no inputs", {{"output", work / "a.zip"}}, "add files and choose where to save the archive"},
      {"no output", {{"inputs", {tree}}}, "add files and choose where to save the archive"},
      {"no extension",
       {{"inputs", {tree}}, {"output", work / "notes"}},
       "\"notes\" has no archive extension Morwend can write"},
      {"a dot in a folder only",
       {{"inputs", {tree}}, {"output", work / "v1.2/notes"}},
       "\"notes\" has no archive extension Morwend can write"},
      {"a recipient that is no key",
       {{"inputs", {tree}}, {"output", work / "a.zip"}, {"recipients", {"  ", " " + longBad + " "}}},
       "\"" + longBad.substr(0, 29) + "...\": *"},
      {"a key of the wrong type", {{"inputs", tree}, {"output", work / "a.zip"}}, "*"},
  };
  for (const auto& k : cases) {
    auto r = c.post("/api/create", k.body);
    EXPECT_EQ(r.status, 400) << k.name << " " << r.body;
    EXPECT_FALSE(r.json.contains("code")) << k.name;
    std::string err = r.json.value("error", "");
    if (k.error.ends_with("*"))
      EXPECT_TRUE(err.starts_with(k.error.substr(0, k.error.size() - 1))) << k.name << ": " << err;
    else
      EXPECT_EQ(err, k.error) << k.name;
  }
  EXPECT_EQ(c.get("/api/create").json["error"], "POST required");

  // Setup.EXE is taken as a self-extracting program: the embedded stub, then the archive.
  auto sfx = run("create", {{"inputs", {tree}}, {"output", work / "Setup.EXE"}});
  EXPECT_EQ(sfx["state"], "done") << sfx.dump();
  EXPECT_EQ(core::testing::slurp(work / "Setup.EXE").substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_NE(fs::status(work / "Setup.EXE").permissions() & fs::perms::owner_exec, fs::perms::none);

  auto none = run("create", {{"inputs", {tree}}, {"output", work / "none.zip"}, {"include", {"*.nothing"}}});
  EXPECT_EQ(none["state"], "error");
  EXPECT_EQ(none["error"], "nothing to archive: the filters left no files");
  EXPECT_FALSE(fs::exists(work / "none.zip"));

  // Only the exact "update" is an update: "Update" makes a new archive.
  auto upd = run("create", {{"inputs", {tree}}, {"output", work / "u.zip"}, {"mode", "Update"}});
  EXPECT_EQ(upd["state"], "done") << upd.dump();
  EXPECT_TRUE(fs::exists(work / "u.zip"));
  auto realUpdate = run("create", {{"inputs", {tree}}, {"output", work / "u.zip"}, {"mode", "update"}});
  EXPECT_EQ(realUpdate["state"], "done") << realUpdate.dump();
  EXPECT_EQ(realUpdate["result"]["rewritten"], false) << realUpdate.dump();
}

// What the create view makes of a name ending in .exe runs where nothing is installed:
// in a root holding only itself and the target folder it extracts the tree unchanged. The
// request's "target" picks the stub: empty for x86-64, "windows/arm64" for 64-bit Arm, which
// runs here under qemu-user copied into the root beside it.
TEST_F(GuiWrite, SelfExtractorRunsInAnEmptyRoot) {
  MORWEND_NEED_TOOL(qemu, "qemu-aarch64-static");
  std::string tree = work / "src/tree";
  makeTree(tree);
  struct Target {
    const char* target;
    uint8_t machine;  // ELF e_machine, low byte
    std::string emulator;
  };
  struct Case {
    const char* name;
    ordered_json extra;
    std::vector<std::string> args;
  };
  for (const Target& t : {Target{"", 62, ""}, Target{"windows/arm64", 183, qemu}}) {
    SCOPED_TRACE(t.target);
    for (const Case& k :
         {Case{"plain", ordered_json::object(), {}}, Case{"password", {{"password", "pw"}}, {"-p", "pw"}},
          Case{"recovery", {{"recovery", 0.05}}, {}}}) {
      SCOPED_TRACE(k.name);
      std::string name = std::string(*t.target ? "arm64-" : "") + k.name;
      std::string exe = work / (name + ".exe"), root = work / (name + "-root");
      ordered_json body = {{"inputs", {tree}}, {"output", exe}, {"target", t.target}};
      body.update(k.extra);
      auto made = run("create", body);
      ASSERT_EQ(made["state"], "done") << made.dump();
      std::string bytes = core::testing::slurp(exe);
      ASSERT_GT(bytes.size(), 20u);
      EXPECT_EQ(static_cast<uint8_t>(bytes[18]), t.machine);
      fs::create_directories(root + "/out");
      std::vector<std::string> args{"-o", "/out"};
      args.insert(args.end(), k.args.begin(), k.args.end());
      auto r = sfx::testing::runInEmptyRoot(root, exe, args, t.emulator);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "Extracted to /out\n");
      auto d = runTool({"diff", "-r", "--no-dereference", tree, root + "/out/tree"});
      EXPECT_EQ(d.status, 0) << d.out << d.err;
    }
  }
  // A target the builder has no row for ends the job with its error, and nothing is written.
  auto bad = run("create", {{"inputs", {tree}}, {"output", work / "riscv.exe"}, {"target", "linux/riscv64"}});
  EXPECT_EQ(bad["state"], "error");
  EXPECT_EQ(bad["error"], "self-extractors can't be made for linux/riscv64");
  EXPECT_FALSE(fs::exists(work / "riscv.exe"));
}

TEST_F(GuiWrite, DeleteAfterAVerifiedWrite) {
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  fs::create_directories(work / "want");
  fs::copy(tree, work / "want/tree", fs::copy_options::recursive);
  std::string out = work / "gone.zip";
  auto st = run("create", {{"inputs", {tree}}, {"output", out}, {"deleteAfter", true}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["phase"], "Deleting the originals");
  EXPECT_EQ(st["result"]["deleted"], 4);
  EXPECT_EQ(st["result"]["kept"], ordered_json::array());
  EXPECT_FALSE(fs::exists(tree));
  fs::create_directories(work / "back");
  ASSERT_TRUE(runTool({unzip, "-q", out}, work / "back").ok());
  auto diff = runTool({"diff", "-r", work / "want/tree", work / "back/tree"});
  EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
}

// Writes killed at random points leave no data lost, and what they left behind goes
// once the program runs again: at start-up for the temporary folder, with the next write
// beside an archive for that archive's folder. A live writer's items are never touched.
TEST_F(GuiWrite, KilledWritesLeaveNothingBehindOnceRunAgain) {
  MORWEND_NEED_TOOL(zip, "zip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  auto noise = core::testing::noise(24 << 20, 11);
  put(tree + "/big.bin", std::string(noise.begin(), noise.end()));
  std::string zipped = work / "e.zip";
  ASSERT_TRUE(runTool({zip, "-q0r", zipped, "."}, tree).ok());
  const std::string original = core::testing::slurp(zipped);
  put(work / "add/more.bin", std::string(noise.begin(), noise.begin() + (8 << 20)));

  // This test process stands for a live writer: its items carry its own name.
  auto liveBeside = core::createTemp(work.path(), ".morwend-*.part");
  ASSERT_TRUE(liveBeside);
  auto liveTemp = core::createTempDir(tmp(), "morwend-convert-*");
  ASSERT_TRUE(liveTemp);
  auto ours = [&](const std::string& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
      if (core::tempOwner(e.path().filename().string())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto liveHere = ours(work.path()), liveThere = ours(tmp());

  struct Write {
    const char* kind;
    ordered_json body;
  } writes[] = {
      {"create", {{"inputs", {tree}}, {"output", work / "c.zip"}, {"level", 1}}},
      {"edit", {{"archive", zipped}, {"add", {work / "add/more.bin"}}}},
      {"convert", {{"archive", zipped}, {"output", work / "v.zip"}, {"level", 1}}},
  };
  std::mt19937 rng(20261215);
  size_t leftBehind = 0;
  for (const auto& wr : writes) {
    SCOPED_TRACE(wr.kind);
    auto r = c.post(std::string("/api/") + wr.kind, wr.body);
    ASSERT_EQ(r.status, 200) << r.body;
    killAfterFirstBytes(r.json["job"], std::chrono::milliseconds(rng() % 150));
    EXPECT_EQ(core::testing::slurp(zipped), original) << "the archive being edited is unchanged";
    leftBehind += ours(work.path()).size() + ours(tmp()).size() - liveHere.size() - liveThere.size();
    start();
    ASSERT_GT(pid, 0);
  }
  EXPECT_GT(leftBehind, 0u) << "no kill landed mid-write, so nothing was tested";
  // Started again: the temporary folder holds only the live writer's item.
  EXPECT_EQ(ours(tmp()), liveThere);
  // The next write beside the archive clears the rest of the dead runs' items there.
  auto st = run("create", {{"inputs", {work / "add"}}, {"output", work / "next.zip"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(ours(work.path()), liveHere);
  EXPECT_TRUE(fs::exists((*liveBeside)->path()));
  EXPECT_TRUE(fs::exists(*liveTemp));
  EXPECT_EQ(core::testing::slurp(zipped), original);
  // Whatever a killed create or convert had finished is whole: zip reads it.
  for (const char* out : {"c.zip", "v.zip"})
    if (fs::exists(work / out)) { EXPECT_TRUE(runTool({"unzip", "-tq", work / out}).ok()) << out; }
}

// An extraction killed while it replaces the user's file leaves the original at its name
// and the new copy, cut short, in a temporary file beside it. Once the program runs again,
// its start-up sweep removes that file, before any job: the original is never gone.
TEST_F(GuiWrite, KilledOverwriteExtractionKeepsTheOriginal) {
  MORWEND_NEED_TOOL(zip, "zip");
  auto noise = core::testing::noise(48 << 20, 5);
  put(work / "src/big.bin", std::string(noise.begin(), noise.end()));
  std::string zipped = work / "big.zip";
  ASSERT_TRUE(runTool({zip, "-q0", zipped, "big.bin"}, work / "src").ok());
  const std::string original = "the user's own big.bin";
  std::string dest = work / "dest";
  std::mt19937 rng(20261216);
  bool landed = false;
  for (int attempt = 0; attempt < 5 && !landed; attempt++) {
    fs::remove_all(dest);
    put(dest + "/big.bin", original);
    auto r = c.post("/api/extract", {{"archive", zipped}, {"dest", dest}, {"policy", "overwrite"}});
    ASSERT_EQ(r.status, 200) << r.body;
    killAfterFirstBytes(r.json["job"], std::chrono::milliseconds(rng() % 20));
    landed = !leftovers(dest, ".morwend-").empty();
    if (landed) {
      EXPECT_EQ(core::testing::slurp(dest + "/big.bin"), original) << "the original stays until the copy is whole";
    }
    start();
    ASSERT_GT(pid, 0);
  }
  ASSERT_TRUE(landed) << "no kill landed while the new copy was being written, so nothing was tested";
  // The start-up sweep has cleared the dead run's copy already.
  EXPECT_TRUE(leftovers(dest, ".morwend-").empty()) << "swept at the start";
  EXPECT_EQ(core::testing::slurp(dest + "/big.bin"), original);
  auto st = run("extract", {{"archive", zipped}, {"dest", dest}, {"policy", "skip"}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(core::testing::slurp(dest + "/big.bin"), original);
}

// SIGTERM, SIGINT and SIGHUP ask the served program to quit: with an extraction running, it
// cancels and joins the job, which removes what it made, and the normal end then takes the
// lock file too. Nothing of the run is left, in the destination or the temporary folder.
TEST_F(GuiWrite, SignalsEndTheServedProgramWithoutLeftovers) {
  MORWEND_NEED_TOOL(zip, "zip");
  auto noise = core::testing::noise(48 << 20, 6);
  put(work / "src/big.bin", std::string(noise.begin(), noise.end()));
  std::string zipped = work / "big.zip";
  ASSERT_TRUE(runTool({zip, "-q0", zipped, "big.bin"}, work / "src").ok());
  const std::string lockDir = "morwend-writers-" + std::to_string(::geteuid());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::string dest = work / "dest";
    fs::remove_all(dest);
    put(dest + "/big.bin", "the user's own big.bin");
    auto r = c.post("/api/extract", {{"archive", zipped}, {"dest", dest}, {"policy", "overwrite"}});
    ASSERT_EQ(r.status, 200) << r.body;
    for (int i = 0; i < 3000; i++) {
      auto st = c.get("/api/job?id=" + r.json.value("job", "")).json;
      if (st.value("bytesDone", int64_t{0}) > 0 || st.value("state", "") != "running") break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(fs::exists(tmp() + "/" + lockDir)) << "the run holds a lock file";
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(testing::waitEnd(pid, status));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> inTmp;
    for (const auto& e : fs::recursive_directory_iterator(tmp())) inTmp.push_back(e.path().string());
    EXPECT_EQ(inTmp, std::vector<std::string>{}) << "no item, no lock file, no lock folder";
    std::vector<std::string> inDest;
    for (const auto& e : fs::directory_iterator(dest)) inDest.push_back(e.path().filename().string());
    std::sort(inDest.begin(), inDest.end());
    // The member was finished before the signal, or the original is in its place.
    EXPECT_EQ(inDest, std::vector<std::string>{"big.bin"});
    start();
    ASSERT_GT(pid, 0);
  }
}

// A clean-up whose job then fails keeps its word: an older version's killed run left an
// original set aside in the destination, the extraction's sweep puts it back, and that very
// file stops the extraction ("already exists"). The failed job's result names what the
// sweep did, beside the error.
TEST_F(GuiWrite, AFailedExtractionStillSaysWhatItsCleanUpDid) {
  MORWEND_NEED_TOOL(zip, "zip");
  put(work / "src/a.txt", "the archive's a");
  put(work / "src/b.txt", "the archive's b");
  const std::string zipped = work / "ab.zip";
  ASSERT_TRUE(runTool({zip, "-q", zipped, "a.txt", "b.txt"}, work / "src").ok());
  const std::string dest = work / "dest";
  fs::create_directories(dest);
  // What such a run left: its folder of originals, with a.txt's original and the record of
  // its name, and its lock file in the program's temporary folder. It dies after the program
  // started, so the start-up clean-up has not seen it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp().c_str(), 1);
    auto aside = core::createTempDir(dest, ".morwend-aside-*");
    if (!aside) ::_exit(1);
    put(*aside + "/0", "the user's a");
    put(*aside + "/0.name", "a.txt");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(leftovers(dest, ".morwend-aside-").size(), 1u);

  auto st = run("extract", {{"archive", zipped}, {"dest", dest}});
  ASSERT_EQ(st["state"], "error") << st.dump();
  EXPECT_NE(st.value("error", "").find("already exists"), std::string::npos) << st.dump();
  EXPECT_EQ(core::testing::slurp(dest + "/a.txt"), "the user's a") << "the original is back, and kept";
  EXPECT_TRUE(leftovers(dest, ".morwend-aside-").empty());
  ASSERT_TRUE(st["result"]["warnings"].is_array()) << st.dump();
  const std::string warned = st["result"]["warnings"].dump();
  EXPECT_NE(warned.find(dest + "/a.txt: "), std::string::npos) << warned;
  EXPECT_NE(warned.find("interrupted"), std::string::npos) << warned;
}

// An extraction of a tar.bz2 killed while it overwrites older versions, or while it writes
// a member with no older version, leaves every member's name holding the older version or
// the whole new copy, and the member in flight in a temporary file beside it. Started again,
// the program removes that file before any job, so the same extraction with "skip" keeps no
// cut file and loses no original. The same holds when someone else has made the lock folder
// in the temporary folder first, and a FIFO named like a lock file does not hold up the
// start.
TEST_F(GuiWrite, KilledOverwriteThenSkipKeepsNoCutFile) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(bzip2, "bzip2");
  constexpr size_t kSize = 6000000;
  // Members with an older version in the destination, and between them two without one.
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"}, newNames = {"d.bin", "e.bin"};
  std::map<std::string, std::string> fresh, old;
  for (size_t i = 0; i < names.size(); i++) {
    auto noise = core::testing::noise(kSize, 40 + i);
    fresh[names[i]] = std::string(noise.begin(), noise.end());
    old[names[i]] = "the older " + names[i] + std::string(1000 * (i + 1), 'o');
    put(work / ("src/" + names[i]), fresh[names[i]]);
  }
  for (size_t i = 0; i < newNames.size(); i++) {
    auto noise = core::testing::noise(kSize, 50 + i);
    fresh[newNames[i]] = std::string(noise.begin(), noise.end());
    put(work / ("src/" + newNames[i]), fresh[newNames[i]]);
  }
  const std::string archive = work / "new.tar.bz2";
  auto made = runTool(
      {tar, "--use-compress-program=" + bzip2, "-cf", archive, "a.bin", "d.bin", "b.bin", "e.bin", "c.bin"},
      work / "src");
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string locks = tmp() + "/morwend-writers-" + std::to_string(::geteuid());

  struct Case {
    const char* what;
    bool foreign;  // the lock folder in the temporary folder is another user's
  } cases[] = {{"the lock folder the program made", false}, {"the lock folder another user's", true}};
  std::mt19937 rng(20261217);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The program starts afresh on this case's lock folder.
    c.get("/api/quit");
    int status = 0;
    ASSERT_TRUE(testing::waitEnd(pid, status));
    pid = -1;
    fs::remove_all(locks);
    std::string lockDir = locks;
    if (k.foreign) {
      ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
      ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0) << "the tests run as root";
      fs::create_directories(home / "run");
      ::chmod((home / "run").c_str(), 0700);
      moreEnv = {{"XDG_RUNTIME_DIR", home / "run"}};
      lockDir = home / "run/morwend-writers";
    }
    start();
    ASSERT_GT(pid, 0);

    const std::string dest = work / (k.foreign ? "dest-foreign" : "dest-own");
    std::set<std::string> cutOld, cutNew;  // members killed inside, with and without an older version
    for (int attempt = 0; attempt < 16 && (cutOld.empty() || cutNew.empty()); attempt++) {
      fs::remove_all(dest);
      for (const auto& n : names) put(dest + "/" + n, old[n]);
      auto r = c.post("/api/extract", {{"archive", archive}, {"dest", dest}, {"policy", "overwrite"}});
      ASSERT_EQ(r.status, 200) << r.body;
      // In turn inside a member with an older version and one without, however fast the
      // machine decodes.
      const std::string& inside = attempt % 2 == 0 ? names[(attempt / 2) % names.size()]
                                                   : newNames[(attempt / 2) % newNames.size()];
      killInside(r.json["job"], inside, std::chrono::milliseconds(20 + rng() % 200));
      // Every name holds its older version or its whole new copy, never a cut one.
      for (const auto& n : names) {
        const std::string got = core::testing::slurp(dest + "/" + n);
        EXPECT_TRUE(got == old[n] || got == fresh[n]) << n << ": " << got.size() << " bytes";
      }
      for (const auto& n : newNames)
        if (fs::exists(dest + "/" + n)) { EXPECT_TRUE(core::testing::slurp(dest + "/" + n) == fresh[n]) << n; }
      if (!leftovers(dest, ".morwend-").empty())
        (std::find(names.begin(), names.end(), inside) != names.end() ? cutOld : cutNew).insert(inside);
      ASSERT_TRUE(fs::is_directory(lockDir)) << "the killed run's lock file is there";
      // A FIFO named like a lock file waits for the start.
      std::string fifo = lockDir + "/0123456789abcdef.lock";
      if (!fs::exists(fifo)) { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
      start();
      ASSERT_GT(pid, 0) << "the program started";
    }
    ASSERT_FALSE(cutOld.empty()) << "no kill landed inside a member with an older version, so nothing was tested";
    ASSERT_FALSE(cutNew.empty()) << "no kill landed inside a member with no older version, so nothing was tested";
    EXPECT_TRUE(leftovers(dest, ".morwend-").empty()) << "swept at the start, before any job";
    int newThere = 0;
    for (const auto& n : newNames) newThere += fs::exists(dest + "/" + n);

    auto st = run("extract", {{"archive", archive}, {"dest", dest}, {"policy", "skip"}});
    ASSERT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["skipped"], 3 + newThere);
    for (const auto& n : names) {
      const std::string got = core::testing::slurp(dest + "/" + n);
      EXPECT_TRUE(got == old[n] || got == fresh[n]) << n << ": " << got.size() << " bytes";
    }
    for (const auto& n : newNames) { EXPECT_TRUE(core::testing::slurp(dest + "/" + n) == fresh[n]) << n; }
    EXPECT_TRUE(leftovers(dest, ".morwend-").empty());
  }
}

TEST_F(GuiWrite, ConvertTarXzToZipLeavesNoTemporaryFolder) {
  MORWEND_NEED_TOOL(tar, "tar");
  MORWEND_NEED_TOOL(unzip, "unzip");
  MORWEND_NEED_TOOL(gzip, "gzip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string source = work / "t.tar.xz";
  ASSERT_TRUE(runTool({tar, "-cJf", source, "tree"}, work / "src").ok());
  std::string out = work / "t.zip";
  auto st = run("convert", {{"archive", source}, {"output", out}, {"level", 5}, {"total", treeBytes(tree)}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["phase"], "Packing");
  EXPECT_EQ(st["result"]["files"], 4);
  EXPECT_EQ(st["result"]["input"], treeBytes(tree));
  EXPECT_EQ(st["result"]["size"], static_cast<int64_t>(fs::file_size(out)));
  auto names = [](std::string listing) {
    std::vector<std::string> v;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) v.push_back(line.back() == '/' ? line.substr(0, line.size() - 1) : line);
    std::sort(v.begin(), v.end());
    return v;
  };
  auto ours = runTool({unzip, "-Z1", out});
  auto theirs = runTool({tar, "-tJf", source});
  ASSERT_TRUE(ours.ok() && theirs.ok());
  EXPECT_EQ(names(ours.out), names(theirs.out));
  EXPECT_TRUE(runTool({unzip, "-t", out}).ok());
  EXPECT_TRUE(leftovers(tmp(), "morwend-convert-").empty());

  // A corrupt source.
  std::string whole = core::testing::slurp(source);
  core::testing::put(work / "cut.tar.xz", whole.substr(0, whole.size() * 2 / 3));
  st = run("convert", {{"archive", work / "cut.tar.xz"}, {"output", work / "cut.zip"}});
  EXPECT_EQ(st["state"], "error") << st.dump();
  EXPECT_FALSE(fs::exists(work / "cut.zip"));
  EXPECT_TRUE(leftovers(tmp(), "morwend-convert-").empty());

  // Cancelled while unpacking 512 MiB of zeros.
  auto made =
      runTool({"sh", "-c", "truncate -s 512M zeros && tar -cf - zeros | " + gzip + " -1 > zeros.tar.gz && rm zeros"},
              work.path());
  ASSERT_TRUE(made.ok()) << made.err;
  auto r = c.post("/api/convert", {{"archive", work / "zeros.tar.gz"}, {"output", work / "zeros.zip"}});
  ASSERT_EQ(r.status, 200);
  std::string id = r.json["job"];
  for (int i = 0; i < 1000; i++) {
    auto s = c.get("/api/job?id=" + id).json;
    if (s.value("bytesDone", int64_t{0}) > 0 || s.value("state", "") != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  c.post("/api/job/cancel", {{"id", id}});
  st = c.waitJob(id);
  EXPECT_EQ(st["state"], "cancelled") << st.dump();
  EXPECT_FALSE(fs::exists(work / "zeros.zip"));
  EXPECT_TRUE(leftovers(tmp(), "morwend-convert-").empty());

  auto refused = c.post("/api/convert", {{"archive", source}, {"output", work / "t.exe"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], "\"t.exe\" has no archive extension Morwend can write");
}

// The tool routes on the core's checksums, salvage, search and smart extraction.
TEST_F(GuiWrite, ToolRoutes) {
  MORWEND_NEED_TOOL(zip, "zip");
  MORWEND_NEED_TOOL(unzip, "unzip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string archive = work / "w.zip";
  ASSERT_TRUE(runTool({zip, "-qr", archive, "."}, tree).ok());

  // Files: sums as sha256sum and b2sum give them; an unreadable file is an item and
  // the job still ends "done".
  auto hash = run("hash", {{"files", {tree + "/readme.txt", work / "absent"}}, {"algos", {"sha256", "blake2b"}}});
  EXPECT_EQ(hash["state"], "done") << hash.dump();
  ASSERT_EQ(hash["items"].size(), 2u);
  auto first = [&](const std::string& cmd) {
    std::string out = runTool({"sh", "-c", cmd}, tree).out;
    return out.substr(0, out.find(' '));
  };
  EXPECT_EQ(hash["items"][0]["sums"]["sha256"], first("sha256sum readme.txt"));
  EXPECT_EQ(hash["items"][0]["sums"]["blake2b"], first("b2sum -l 256 readme.txt"));
  EXPECT_EQ(hash["items"][1]["name"], work / "absent");
  EXPECT_TRUE(hash["items"][1].contains("error"));
  // Members.
  hash = run("hash", {{"archive", archive}, {"algos", {"sha256"}}});
  EXPECT_EQ(hash["state"], "done") << hash.dump();
  bool seen = false;
  for (const auto& it : hash["items"])
    if (it["name"] == "sub/lines.txt") {
      seen = true;
      EXPECT_EQ(it["sums"]["sha256"], first("sha256sum sub/lines.txt"));
    }
  EXPECT_TRUE(seen) << hash.dump();
  // Members asked for by a name the archive doesn't hold: a failure, not "done" with none.
  hash = run("hash", {{"archive", archive}, {"algos", {"sha256"}}, {"items", {"sub/none.txt"}}});
  EXPECT_EQ(hash["state"], "error") << hash.dump();
  EXPECT_EQ(hash["error"], "not in the archive: \"sub/none.txt\"");
  hash = run("hash", {{"archive", archive}, {"algos", {"sha256"}}, {"items", {"sub/"}}});
  EXPECT_EQ(hash["state"], "done") << hash.dump();
  EXPECT_FALSE(hash["result"].contains("warnings")) << hash.dump();
  // Some found and some not: the sums of those found, and a warning naming each other.
  hash =
      run("hash", {{"archive", archive}, {"algos", {"sha256"}}, {"items", {"sub/lines.txt", "gone/", "sub/none.txt"}}});
  EXPECT_EQ(hash["state"], "done") << hash.dump();
  ASSERT_EQ(hash["items"].size(), 1u) << hash.dump();
  EXPECT_EQ(hash["items"][0]["sums"]["sha256"], first("sha256sum sub/lines.txt"));
  EXPECT_EQ(hash["result"]["warnings"],
            ordered_json::array({"gone: not in the archive", "sub/none.txt: not in the archive"}));

  // Search.
  auto found = run("search", {{"archive", archive}, {"pattern", "line 2999 of"}});
  EXPECT_EQ(found["state"], "done") << found.dump();
  EXPECT_EQ(found["result"]["hits"], 1);
  ASSERT_EQ(found["items"].size(), 1u);
  EXPECT_EQ(found["items"][0]["line"], 3000);

  // Salvage of a cut ZIP, checked by unzip.
  ASSERT_TRUE(runTool({"sh", "-c", "head -c -100 w.zip > cut.zip"}, work.path()).ok());
  auto fixed = run("repair", {{"archive", work / "cut.zip"}, {"output", work / "fixed.zip"}});
  EXPECT_EQ(fixed["state"], "done") << fixed.dump();
  EXPECT_EQ(fixed["result"]["recovered"], 4);
  EXPECT_TRUE(runTool({unzip, "-tq", work / "fixed.zip"}).ok());

  // Editing: the removed member is gone from what unzip lists.
  auto edited = run("edit", {{"archive", work / "fixed.zip"}, {"remove", {"sub/lines.txt"}}});
  EXPECT_EQ(edited["state"], "done") << edited.dump();
  std::string listing = runTool({unzip, "-l", work / "fixed.zip"}).out;
  EXPECT_EQ(listing.find("sub/lines.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("readme.txt"), std::string::npos) << listing;

  // Several archives, one of them missing: one item each, and the job ends "done".
  auto many = run("extractmany", {{"archives", {archive, work / "absent.zip"}}, {"dest", work / "many"}});
  EXPECT_EQ(many["state"], "done") << many.dump();
  EXPECT_EQ(many["result"]["ok"], 1);
  EXPECT_EQ(many["result"]["total"], 2);
  ASSERT_EQ(many["items"].size(), 2u);
  EXPECT_TRUE(many["items"][1].contains("error"));
}

TEST_F(GuiWrite, WritingRoutesAndRefusals) {
  MORWEND_NEED_TOOL(zip, "zip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string archive = work / "w.zip";
  ASSERT_TRUE(runTool({zip, "-qr", archive, "."}, tree).ok());
  struct Case {
    std::string path;
    ordered_json body;
    std::string state, error;
  } cases[] = {
      {"create",
       {{"inputs", {tree}}, {"output", archive}, {"mode", "backup"}},
       "error",
       "backups with versions need a .morwend archive"},
      {"edit", {{"archive", archive}, {"remove", {"readme.txt"}}}, "done", ""},
      {"repair",
       {{"archive", tree + "/readme.txt"}},
       "error",
       "this archive has no recovery record; without one only ZIP files can be salvaged"},
      {"prune", {{"archive", archive}, {"keep", {1}}}, "error", "only .morwend archives have versions to prune"},
  };
  for (const auto& k : cases) {
    auto st = run(k.path, k.body);
    EXPECT_EQ(st["kind"], k.path) << k.path;
    EXPECT_EQ(st["state"], k.state) << k.path << " " << st.dump();
    EXPECT_EQ(st.value("error", ""), k.error) << k.path;
  }
  // A dropped copy can't be edited: refused before any job starts.
  auto up = runTool({"curl", "-s", "-X", "POST", "-H", "X-Morwend-Token: " + c.token, "--data-binary", "@" + archive,
                     base + "/api/upload?batch=b1&rel=w.zip"});
  auto dropped = ordered_json::parse(up.out, nullptr, false);
  ASSERT_TRUE(dropped.is_object() && dropped.contains("path")) << up.out << up.err;
  auto edit = c.post("/api/edit", {{"archive", dropped["path"]}, {"remove", {"readme.txt"}}});
  EXPECT_EQ(edit.status, 400);
  EXPECT_EQ(edit.json["error"], "this is a copy of a dropped file; open the archive from its folder to change it");
  // A request that isn't POST is refused before any job starts.
  for (const char* p : {"/api/edit", "/api/convert", "/api/hash", "/api/repair", "/api/extractmany", "/api/search",
                        "/api/prune", "/api/preview", "/api/nested"}) {
    auto r = c.get(p);
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.json["error"], "POST required") << p;
  }
}

// Every status of a job, polled as fast as the program answers, until it ends.
std::vector<ordered_json> pollAll(const ApiClient& c, const ordered_json& started) {
  std::vector<ordered_json> seen;
  const std::string id = started.value("job", "");
  if (id.empty()) return seen;
  for (auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
    auto st = c.get("/api/job?id=" + id).json;
    if (!st.is_object()) continue;
    seen.push_back(st);
    if (st.value("state", "") != "running") break;
  }
  return seen;
}

// What the bar shows through one job: no status past its total, a count that never goes
// back within a phase, at the end the whole and, where the job's steps leave time to see
// it (`seenRising`), one status at least between nothing and the whole while it runs.
void expectHonestProgress(const std::vector<ordered_json>& seen, const std::string& phase, int64_t total,
                          bool seenRising = true) {
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back()["state"], "done") << seen.back().dump();
  int64_t last = 0, between = 0;
  for (const auto& st : seen) {
    const int64_t done = st.value("bytesDone", int64_t{0}), of = st.value("bytesTotal", int64_t{0});
    EXPECT_LE(done, of) << st.dump();
    if (st.value("phase", "") != phase) continue;
    EXPECT_EQ(of, total) << st.dump();
    EXPECT_GE(done, last) << st.dump();
    last = done;
    if (st["state"] == "running" && done > 0 && done < total) between++;
  }
  EXPECT_EQ(seen.back()["bytesDone"], total) << seen.back().dump();
  EXPECT_EQ(seen.back()["bytesTotal"], total) << seen.back().dump();
  if (seenRising) {
    EXPECT_GT(between, 0) << "the count rose only at the end, over " << seen.size() << " statuses";
  }
}

// Removing old versions and deleting from an archive without history both write the
// versions that stay again: their files' bytes are the total, and the count rises
// towards it as they are read back, even where repacking a gzip file (its text
// inflated) makes the writer's own figure several times the file.
TEST_F(GuiWrite, PruneAndDeleteCountTheBytesTheyWriteAgain) {
  MORWEND_NEED_TOOL(gzip, "gzip");
  std::string src = work / "src";
  for (int i = 0; i < 8; i++) {
    std::string text;
    for (int l = 0; text.size() < 150000; l++)
      text += "entry " + std::to_string(l * (i + 5)) + " of the notes " + std::to_string(i) + "\n";
    put(src + "/notes" + std::to_string(i) + ".txt", text);
  }
  std::string log;
  for (int l = 0; log.size() < 600000; l++) log += "GET /index.html 200 " + std::to_string(l % 13) + "\n";
  put(work / "access.log", log);
  ASSERT_TRUE(runTool({gzip, "-9", work / "access.log"}).ok());
  fs::rename(work / "access.log.gz", src + "/access.log.gz");

  std::string versions = work / "versions.morwend";
  std::vector<int64_t> sizes;
  for (int v = 1; v <= 3; v++) {
    if (v > 1) put(src + "/notes" + std::to_string(v) + ".txt", "changed in version " + std::to_string(v) + "\n");
    ordered_json body = {{"inputs", {src}}, {"output", versions}, {"level", 5}, {"backup", true}};
    if (v > 1) body["mode"] = "backup";
    auto st = run("create", body);
    ASSERT_EQ(st["state"], "done") << st.dump();
    sizes.push_back(treeBytes(src));
  }
  auto pruned = pollAll(c, c.post("/api/prune", {{"archive", versions}, {"keep", {1, 3}}}).json);
  SCOPED_TRACE("prune");
  expectHonestProgress(pruned, "Removing old versions", sizes[0] + sizes[2]);
  auto opened = c.post("/api/open", {{"path", versions}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json["versions"].size(), 2u) << opened.body;
  EXPECT_EQ(run("test", {{"archive", versions}})["state"], "done");

  std::string plain = work / "plain.morwend";
  auto made = run("create", {{"inputs", {src}}, {"output", plain}, {"level", 5}});
  ASSERT_EQ(made["state"], "done") << made.dump();
  const int64_t kept = treeBytes(src) - static_cast<int64_t>(fs::file_size(src + "/notes0.txt"));
  auto deleted = pollAll(
      c, c.post("/api/edit", {{"archive", plain}, {"remove", {"src/notes0.txt"}}, {"total", treeBytes(src)}}).json);
  SCOPED_TRACE("delete");
  // One version is read back: its block is decoded, its files are read in a burst, and
  // the new block is compressed, so a poll can miss the rise on a busy machine. The
  // writer's own tests see it rise within a version; here the total and the end (the
  // kept files' bytes, not the writer's figure for the repacked gzip file) show that the
  // job carries the count.
  expectHonestProgress(deleted, "Compacting", kept, false);
  auto tested = run("test", {{"archive", plain}});
  EXPECT_EQ(tested["state"], "done") << tested.dump();
  EXPECT_EQ(tested["result"]["bytes"], kept) << tested.dump();
}

// Deleting from an archive that keeps versions appends a version that takes the other
// members over without reading them: the phase's total is their bytes, and the count
// goes up to it, never back, never past it.
TEST_F(GuiWrite, DeleteFromAVersionedArchiveCountsTheMembersItTakesOver) {
  std::string src = work / "src";
  for (int i = 0; i < 40; i++) {
    std::string text;
    for (int l = 0; text.size() < 20000 + static_cast<size_t>(i) * 300; l++)
      text += "line " + std::to_string(l * (i + 3)) + " of file " + std::to_string(i) + "\n";
    put(src + "/f" + std::to_string(i) + ".txt", text);
  }
  std::string versions = work / "kept.morwend";
  for (int v = 1; v <= 2; v++) {
    if (v > 1) put(src + "/f1.txt", "changed\n");
    ordered_json body = {{"inputs", {src}}, {"output", versions}, {"level", 1}, {"backup", true}};
    if (v > 1) body["mode"] = "backup";
    auto st = run("create", body);
    ASSERT_EQ(st["state"], "done") << st.dump();
  }
  const int64_t kept = treeBytes(src) - static_cast<int64_t>(fs::file_size(src + "/f0.txt"));
  auto deleted = pollAll(
      c, c.post("/api/edit", {{"archive", versions}, {"remove", {"src/f0.txt"}}, {"total", treeBytes(src)}}).json);
  ASSERT_GT(kept, 0);
  expectHonestProgress(deleted, "Packing", kept, false);
  EXPECT_TRUE(std::any_of(deleted.begin(), deleted.end(), [](const ordered_json& st) {
    return st.value("phase", "") == "Packing";
  })) << "the phase was seen";
  auto opened = c.post("/api/open", {{"path", versions}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json["versions"].size(), 3u) << "the deletion is a version of its own";
  auto tested = run("test", {{"archive", versions}});
  EXPECT_EQ(tested["state"], "done") << tested.dump();
  EXPECT_EQ(tested["result"]["bytes"], kept) << tested.dump();
}

// Extracting over files that are there, keeping them: what is kept isn't written, so it
// leaves the total, which ends at the bytes written (none when every file was kept), and
// it isn't counted among the files extracted either.
TEST_F(GuiWrite, KeptFilesLeaveTheExtractionsTotal) {
  MORWEND_NEED_TOOL(zip, "zip");
  std::string tree = work / "src/tree";
  makeTree(tree);
  const int64_t all = treeBytes(tree);
  std::string archive = work / "t.zip";
  ASSERT_TRUE(runTool({zip, "-qr", archive, "tree"}, work / "src").ok());
  std::string dest = work / "dest";
  auto extract = [&] {
    return run("extract", {{"archive", archive}, {"dest", dest}, {"policy", "skip"}, {"total", all}});
  };
  auto first = extract();
  ASSERT_EQ(first["state"], "done") << first.dump();
  EXPECT_EQ(first["bytesDone"], all);
  EXPECT_EQ(first["bytesTotal"], all);
  EXPECT_EQ(first["result"]["files"], 4) << first.dump();
  EXPECT_EQ(first["filesDone"], 4);

  const int64_t lines = static_cast<int64_t>(fs::file_size(dest + "/tree/sub/lines.txt"));
  fs::remove(dest + "/tree/sub/lines.txt");
  auto again = extract();
  ASSERT_EQ(again["state"], "done") << again.dump();
  EXPECT_EQ(again["result"]["skipped"], 3) << again.dump();
  EXPECT_EQ(again["result"]["files"], 1) << again.dump();
  EXPECT_EQ(again["filesDone"], 1) << "one file written, three kept";
  EXPECT_EQ(again["result"]["bytes"], lines);
  EXPECT_EQ(again["bytesDone"], lines);
  EXPECT_EQ(again["bytesTotal"], lines);

  auto none = extract();
  ASSERT_EQ(none["state"], "done") << none.dump();
  EXPECT_EQ(none["result"]["skipped"], 4) << none.dump();
  EXPECT_EQ(none["result"]["files"], 0) << none.dump();
  EXPECT_EQ(none["filesDone"], 0) << "every file kept, none extracted";
  EXPECT_EQ(none["bytesDone"], 0);
  EXPECT_EQ(none["bytesTotal"], 0);
}

// The registries as the program fills them, own container first.
class GuiWriteProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    mwarchive::registerAll();
    codecs::registerAll();
    formats::registerAll();
  }
  void TearDown() override { core::resetRegistriesForTest(); }
};

// A create job's progress against every kind of writer: the bytes shown move as the
// sources are read, each file counts once however often the writer opens it (the own
// container looks at the head of files without a known extension first), and nothing
// passes its total, not even when repacking makes a member's data larger than the file.
TEST_F(GuiWriteProgress, EveryWriterMovesWithTheBytesReadAndCountsEachFileOnce) {
  core::testing::TempDir d;
  std::string src = d / "src";
  int files = 0;
  for (int i = 0; i < 12; i++, files++) {
    std::string text;
    for (int l = 0; text.size() < 30000; l++)
      text += "entry " + std::to_string(l * (i + 3)) + " of notes " + std::to_string(i) + "\n";
    put(src + "/notes" + std::to_string(i), text);
  }
  auto noise = core::testing::noise(200000, 5);
  put(src + "/noise", std::string(noise.begin(), noise.end()));
  files++;
  put(src + "/empty", "");
  files++;
  // A gzip stream whose repacked form, its text inflated, is many times the file.
  std::string log;
  for (int l = 0; log.size() < 400000; l++) log += "GET /index.html 200 " + std::to_string(l % 7) + "\n";
  put(d / "log.txt", log);
  ASSERT_TRUE(runTool({"gzip", "-9", "-k", d / "log.txt"}).ok());
  fs::rename(d / "log.txt.gz", src + "/log.gz");
  files++;

  for (const char* ext : {".morwend", ".7z", ".zip", ".tar", ".tar.gz", ".zpaq", ".arj", ".lzh", ".arc", ".zoo"}) {
    SCOPED_TRACE(ext);
    // What the bar shows each time the writer opens a file.
    int64_t shownAtOpen = 0, total = -1;
    std::mutex mu;
    jobManager jm;
    auto job = jm.start("create", [&](Job& j) -> JobOutcome {
      const std::vector<std::string> inputs{src};
      auto items = core::GatherFiltered(inputs, nullptr);
      if (!items) return JobOutcome{{}, items.error()};
      wrapForProgress(*items, j);
      total = j.bytesTotal.load();
      for (auto& it : *items) {
        if (!it.Open) continue;
        it.Open = [prev = it.Open, &j, &mu, &shownAtOpen]() {
          auto s = j.status();
          std::lock_guard lk(mu);
          shownAtOpen = std::max(shownAtOpen, s.bytesDone);
          EXPECT_LE(s.bytesDone, s.bytesTotal);
          return prev();
        };
      }
      core::CreateOptions co;
      co.Options.Level = -1;
      co.Options.Recompress = true;
      // As the create job hands it over: a writer may report its own figure too.
      co.Options.Progress = [&j](int64_t n) { j.setDone(n); };
      return JobOutcome{{}, core::CreateFromEntries(d / (std::string("out") + ext), *items, co)};
    });
    while (job->status().state == "running") std::this_thread::sleep_for(5ms);
    ASSERT_EQ(job->status().state, "done") << job->status().error;
    ASSERT_EQ(total, treeBytes(src));
    auto s = job->status();
    EXPECT_EQ(s.bytesDone, total) << "all read, nothing counted twice";
    EXPECT_EQ(s.filesDone, files) << "each file once";
    EXPECT_GT(shownAtOpen, 0) << "the bar moved while the writer went on opening files";
  }
}

// An in-process server with the real formats, for what needs a stand-in operation.
// An archive locked to people's keys alone, with the user's own pair in the key ring: the
// backup and prune roads open its header with the ring's keys, as opening does. A prune that
// finds every holder's public key in the ring locks the rewrite under a new file key (the
// oracle opens every index and block with the new key, nothing with the old); one that can't
// keeps the key and says so in the job's warnings, as a backup that cuts off the remains of
// an interrupted write does.
TEST_F(GuiWrite, BackupAndPruneOfAnArchiveLockedToPeoplesKeys) {
  auto me = c.post("/api/keys/new", {{"name", "Me"}});
  ASSERT_EQ(me.status, 200) << me.body;
  auto pat = keys::Generate().value();
  ASSERT_EQ(c.post("/api/keys/contact", {{"name", "Pat"}, {"public", pat->Recipient()->String()}}).status, 200);
  auto exported = c.post("/api/keys/export", {{"name", "Me"}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string mine = exported.json["secret"];

  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string archive = work / "locked.morwend";
  auto st = run("create", {{"inputs", {tree}}, {"output", archive}, {"recipients", {"Me", "Pat"}}, {"backup", true}});
  ASSERT_EQ(st["state"], "done") << st.dump();
  auto backup = [&](int v) {
    put(tree + "/v.txt", "version " + std::to_string(v) + "\n");
    return run("create", {{"inputs", {tree}}, {"output", archive}, {"mode", "backup"}});
  };
  for (int v = 2; v <= 3; v++) {
    st = backup(v);
    ASSERT_EQ(st["state"], "done") << st.dump();
    EXPECT_FALSE(st["result"].contains("warnings")) << st.dump();
  }

  // The file key as one holder's private key opens it, in hex.
  auto fileKey = [&](const std::string& identity) -> std::string {
    auto f = core::File::open(archive);
    if (!f) return "<" + f.error().message() + ">";
    core::Options o;
    o.Identities = {identity};
    auto h = mwarchive::readHeader(**f, *(*f)->size(), o);
    (void)(*f)->close();
    if (!h) return "<" + h.error().message() + ">";
    std::string out;
    for (uint8_t b : h->keys.fileKey) out += fmt::format("{:02x}", b);
    return out;
  };
  auto oracle = [&](const std::string& key) {
    auto r = runTool(
        {"python3", std::string(MORWEND_SOURCE_DIR) + "/tests/oracle/mwarchive_oracle.py", "sealed", archive, key});
    EXPECT_TRUE(r.ok()) << r.err;
    return ordered_json::parse(r.out, nullptr, false);
  };
  const std::string oldKey = fileKey(mine);
  ASSERT_EQ(oldKey.size(), 64u) << oldKey;
  EXPECT_EQ(fileKey(pat->String()), oldKey);
  EXPECT_EQ(oracle(oldKey)["sessions"], 3);

  auto pruned = run("prune", {{"archive", archive}, {"keep", {2, 3}}});
  ASSERT_EQ(pruned["state"], "done") << pruned.dump();
  EXPECT_FALSE(pruned["result"].contains("warnings")) << pruned.dump();
  const std::string newKey = fileKey(mine);
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(fileKey(pat->String()), newKey);
  auto seen = oracle(newKey);
  EXPECT_EQ(seen["mac_ok"], true) << seen.dump();
  EXPECT_EQ(seen["sessions"], 2) << seen.dump();
  EXPECT_GT(seen.value("opened", 0), 0) << seen.dump();
  EXPECT_EQ(seen["opened"], seen["blocks"]) << seen.dump();
  EXPECT_TRUE(oracle(oldKey).contains("error")) << "nothing of the rewrite opens under the old key";
  for (int version : {1, 2}) {
    auto tested = run("test", {{"archive", archive}, {"version", version}});
    EXPECT_EQ(tested["state"], "done") << version << " " << tested.dump();
  }

  // Without Pat's public key the prune keeps the key, and says that older copies must go.
  ASSERT_EQ(c.post("/api/keys/remove", {{"name", "Pat"}}).status, 200);
  ASSERT_EQ(backup(4)["state"], "done");
  pruned = run("prune", {{"archive", archive}, {"keep", {2, 3}}});
  ASSERT_EQ(pruned["state"], "done") << pruned.dump();
  EXPECT_EQ(pruned["result"]["warnings"], ordered_json::array({std::string(mwarchive::keptKeyMessage)}))
      << pruned.dump();
  EXPECT_EQ(fileKey(mine), newKey);
  EXPECT_EQ(fileKey(pat->String()), newKey);

  // What an interrupted write left is cut off by the next backup, which says the same.
  {
    std::ofstream f(archive, std::ios::app | std::ios::binary);
    f << std::string(300, 'x');
  }
  st = backup(5);
  ASSERT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["warnings"], ordered_json::array({std::string(mwarchive::reusedNumbersMessage)})) << st.dump();
  EXPECT_EQ(run("test", {{"archive", archive}})["state"], "done");
}

class GuiWriteSeams : public formats::testing::WithFormats {
 protected:
  void start(CoreOps o) {
    api = std::make_unique<Api>(srv, std::move(o), cfg.path(), work.path());
    srv.addRoutes(routes(*api));
    srv.addRoutes(moreRoutes(*api));
    srv.addRoutes(v3Routes(*api));
    ASSERT_FALSE(srv.Start());
    c = ApiClient{srv.Addr(), srv.Token()};
  }
  void TearDown() override {
    srv.Shutdown();
    core::DefaultIdentities = nullptr;  // table 3 installed the vault's
    core::DefaultRecipients = nullptr;
    formats::testing::WithFormats::TearDown();
  }
  // Polls as the web client does, every 200 ms: a status with thousands of items is
  // costly to encode and parse.
  ordered_json run(const std::string& kind, const ordered_json& body) {
    auto r = c.post("/api/" + kind, body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = r.json.value("job", "");
    for (int i = 0; i < 600; i++) {
      auto st = c.get("/api/job?id=" + id).json;
      if (!st.is_object() || st.value("state", "") != "running") return st;
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }
  core::testing::TempDir cfg, work;
  Server srv{"0.1.0", {}};
  std::unique_ptr<Api> api;
  ApiClient c;
};

TEST_F(GuiWriteSeams, AFailingVerificationKeepsEverySource) {
  std::string tree = work / "src/tree";
  makeTree(tree);
  int64_t before = treeBytes(tree);
  CoreOps o = defaultCoreOps();
  o.VerifyArchive = [](const std::string&, std::span<const core::SrcEntry>, const core::Options&) {
    return core::newError("t.zip: 3 bytes in the archive, 20 on disk");
  };
  bool deleted = false;
  o.DeleteSources = [&](std::span<const core::SrcEntry>) {
    deleted = true;
    return core::DeleteResult{};
  };
  start(o);
  auto st = run("create", {{"inputs", {tree}}, {"output", work / "t.zip"}, {"deleteAfter", true}});
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"],
            "the archive was made, but it didn't verify, so no files were deleted: t.zip: 3 bytes in the archive, 20 "
            "on disk");
  EXPECT_EQ(st["phase"], "Verifying");
  EXPECT_EQ(st["bytesDone"], 0);
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(fs::exists(work / "t.zip"));
  EXPECT_EQ(treeBytes(tree), before);
  EXPECT_TRUE(fs::exists(tree + "/empty"));
}

TEST_F(GuiWriteSeams, WhatTheWriterIsAskedFor) {
  std::string tree = work / "src/tree";
  makeTree(tree);
  struct Seen {
    core::Options opts;
    int64_t volumeSize = 0;
    double recovery = 0;
    bool filter = false;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  CoreOps o = defaultCoreOps();
  o.CreateFromEntries = [&](const std::string&, std::span<core::SrcEntry> items, const core::CreateOptions& co) {
    // Reading the sources through their openers advances the job's counters.
    for (auto& it : items)
      if (it.Open) {
        auto r = it.Open();
        if (!r) return r.error();
        (void)core::drain(**r);
        (void)(*r)->close();
      }
    std::lock_guard lk(mu);
    seen.push_back({co.Options, co.VolumeSize, co.Recovery, co.Filter != nullptr});
    return core::Error();
  };
  start(o);
  struct Case {
    ordered_json extra;
    bool recompress;
  } cases[] = {
      {{{"level", -1}}, true},
      {{{"level", 4}}, true},
      {{{"level", 3}}, false},
      {ordered_json::object(), false},  // no level is level 0
      {{{"level", 9}, {"recompress", false}}, false},
      {{{"level", 1}, {"recompress", true}}, true},
  };
  for (const auto& k : cases) {
    ordered_json body = {{"inputs", {tree}}, {"output", work / "r.zip"}};
    for (auto& [key, v] : k.extra.items()) body[key] = v;
    auto st = run("create", body);
    ASSERT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["bytesDone"], treeBytes(tree)) << "counted once, on the read path";
    EXPECT_EQ(st["filesDone"], 4);
    std::lock_guard lk(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().opts.Recompress, k.recompress) << k.extra.dump();
  }
  auto st = run("create", {{"inputs", {tree}},
                           {"output", work / "r.zip"},
                           {"level", 7},
                           {"method", "store"},
                           {"password", "pw"},
                           {"split", 1000},
                           {"recovery", 0.05},
                           {"exclude", {"*.bin"}},
                           {"backup", true},
                           {"note", "n"}});
  ASSERT_EQ(st["state"], "done");
  std::lock_guard lk(mu);
  const Seen& s = seen.back();
  EXPECT_EQ(s.opts.Level, 7);
  EXPECT_EQ(s.opts.Method, "store");
  EXPECT_EQ(s.opts.Password, "pw");
  EXPECT_EQ(s.volumeSize, 1000);
  EXPECT_DOUBLE_EQ(s.recovery, 0.05);
  EXPECT_TRUE(s.filter);
  EXPECT_TRUE(s.opts.Backup);
  EXPECT_EQ(s.opts.Note, "n");
  EXPECT_EQ(st["result"]["files"], 3) << "the excluded file is never read";
}

TEST_F(GuiWriteSeams, RecipientsResolveByNameThenAsKeys) {
  CoreOps o = defaultCoreOps();
  o.FindPublic = [](const std::string& name) -> std::optional<std::string> {
    if (name == "Alice") return "morwend1alicekey";
    return std::nullopt;
  };
  auto r = resolveRecipients(o, {" Alice ", "", "bob"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("\"bob\": ")) << r.error().message();
  auto ok = resolveRecipients(o, {"Alice", " Alice"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"morwend1alicekey", "morwend1alicekey"}));
  EXPECT_EQ(shortEntry(std::string(32, 'x')), std::string(32, 'x'));
  EXPECT_EQ(shortEntry(std::string(33, 'x')), std::string(29, 'x') + "...");
}

TEST_F(GuiWriteSeams, SearchStopsAtTheHitLimit) {
  std::string tree = work / "src/tree";
  makeTree(tree);
  std::string archive = work / "s.zip";
  ASSERT_FALSE(core::Create(archive, std::vector<std::string>{tree}, {}));
  std::atomic<int> hitsToMake{0};
  CoreOps o = defaultCoreOps();
  // The core passes the callback's stop on wrapped, as a walk may.
  o.Search = [&](core::Opened&, const std::function<core::Error(const SearchHit&)>& onHit, const SearchOptions& so) {
    for (int i = 0; i < hitsToMake; i++) {
      if (so.Progress && i % 100 == 0) so.Progress("f" + std::to_string(i / 100), 10);
      if (core::Error err = onHit({"f" + std::to_string(i / 100), i, "text", false, false}))
        return core::wrap(err, "searching");
    }
    return core::Error();
  };
  start(o);
  for (int n : {4999, 5000, 5001}) {
    hitsToMake = n;
    auto st = run("search", {{"archive", archive}, {"pattern", "x"}, {"total", 1000}});
    ASSERT_EQ(st["state"], "done") << n << " " << st.value("error", "");
    int64_t want = std::min(n, 5000);
    EXPECT_EQ(st["result"]["hits"], want) << n;
    EXPECT_EQ(st["result"]["capped"], n >= 5000) << n;
    EXPECT_EQ(st["result"]["files"], (want + 99) / 100) << n;
    EXPECT_EQ(st["items"].size(), static_cast<size_t>(want)) << n;
    EXPECT_EQ(st["phase"], "Searching");
  }
}

TEST_F(GuiWriteSeams, AnExpiredTicketIsRefused) {
  std::string tree = work / "src/tree";
  makeTree(tree);
  start(defaultCoreOps());
  auto now = std::chrono::steady_clock::now();
  std::mutex mu;
  api->tickets.setClock([&] {
    std::lock_guard lk(mu);
    return now;
  });
  std::string t(32, 'e');
  ASSERT_EQ(c.post("/api/download", {{"ticket", t}, {"archive", tree + "/readme.txt"}, {"name", "x"}}).status, 200);
  {
    std::lock_guard lk(mu);
    now += std::chrono::seconds(61);
  }
  auto r = testing::rawExchange(testing::portOf(c.addr),
                                "GET /api/download?ticket=" + t + " HTTP/1.1\r\nHost: " + c.addr + "\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
}

}  // namespace
}  // namespace morwend::gui
