// Archives made by GNU tar, zip and 7zz, read in place from a real nginx over HTTP,
// HTTPS and WebDAV: byte ranges, an empty file, basic authentication, redirects,
// a dropped connection, the test CA, uploads by curl, and the desktop open endpoint;
// from s3rver with objects put by s3cmd; and over SFTP from OpenSSH's sshd: host
// keys, trust, known_hosts, parallel reads and a scripted SFTP service's faults. The
// run's spill against the test fault server through the desktop's endpoints, and
// against sshd.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "remote/env_testutil.h"
#include "remote/faultserver_testutil.h"
#include "remote/http.h"
#include "remote/nginx_testutil.h"
#include "remote/remote.h"
#include "remote/s3rver_testutil.h"
#include "remote/sftp.h"
#include "remote/spill.h"
#include "remote/sshd_testutil.h"

namespace morwend::remote {
namespace {

using formats::testing::runTool;
using testing::Nginx;
namespace fs = std::filesystem;

// A small tree with a member of several cache blocks.
void makeTree(const std::string& t) {
  fs::create_directories(t + "/tree/sub");
  core::testing::put(t + "/tree/readme.txt", "read in place\n");
  auto big = core::testing::noise(700'000, 3);
  core::testing::put(t + "/tree/sub/noise.bin", std::string(big.begin(), big.end()));
  core::testing::put(t + "/tree/sub/empty", "");
}

// Opens the address, extracts everything and compares with the packed tree.
void extractsIdentically(const std::string& address, const std::string& packed) {
  SCOPED_TRACE(address);
  auto o = core::Open(address);
  ASSERT_TRUE(o) << o.error().message();
  core::testing::TempDir out;
  auto res = core::Extract(*o, out.path(), {});
  EXPECT_FALSE(res.Err) << res.Err.message();
  EXPECT_EQ(res.Stats.Files, 3);
  auto diff = runTool({"diff", "-r", packed + "/tree", out / "tree"});
  EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
  EXPECT_FALSE(o->Close());
}

// A suite's server and packed tree, made once; every test fails with the reason when
// they could not be made (scripts/setup installs every server and tool they need).
template <class Server>
class ServedPeer : public formats::testing::WithFormats {
 protected:
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) FAIL() << why_;
    WithFormats::SetUp();
    registerAll();
  }
  void extractsIdentically(const std::string& address) { remote::extractsIdentically(address, tree_->path()); }

  static inline Server* server_ = nullptr;
  static inline core::testing::TempDir* tree_ = nullptr;
  static inline std::string why_;
};

class RemotePeer : public ServedPeer<Nginx> {
 protected:
  static void SetUpTestSuite() {
    server_ = new Nginx;
    why_ = server_->start();
    if (why_.empty()) why_ = makeArchives();
  }
  void SetUp() override {
    ServedPeer::SetUp();
    if (HasFatalFailure()) return;
    remote::testing::setCAFile(server_->caFile());
  }
  void TearDown() override {
    remote::testing::setCAFile("");
    core::OpenRemote = nullptr;
    ::unsetenv("MORWEND_WEBDAV_USER");
    ::unsetenv("MORWEND_WEBDAV_PASSWORD");
    WithFormats::TearDown();
  }

  // A small tree with a member of several cache blocks, packed by each peer tool.
  static std::string makeArchives() {
    tree_ = new core::testing::TempDir;
    const std::string t = tree_->path();
    makeTree(t);
    const std::string www = server_->www();
    struct Make {
      std::vector<std::string> argv;
    } makes[] = {
        {{"tar", "--format=gnu", "-cf", www + "/a.tar", "tree"}},
        {{"zip", "-qr", www + "/a.zip", "tree"}},
        {{"7zz", "a", "-bd", "-bb0", www + "/a.7z", "tree"}},
    };
    for (const auto& m : makes) {
      if (formats::testing::findTool({m.argv[0]}).empty()) return m.argv[0] + " is not installed (run scripts/setup)";
      auto r = runTool(m.argv, t);
      if (!r.ok()) return m.argv[0] + " failed: " + r.err;
    }
    fs::copy_file(www + "/a.tar", www + "/private/a.tar");
    core::testing::put(www + "/empty", "");
    return {};
  }
};

TEST_F(RemotePeer, ArchivesExtractInPlaceOverHTTPAndHTTPS) {
  for (const char* name : {"/a.tar", "/a.zip", "/a.7z"}) {
    extractsIdentically(server_->url("http", name));
    extractsIdentically(server_->url("HTTPS", name, "", "localhost"));
  }
}

TEST_F(RemotePeer, RangesAndTheEmptyFile) {
  auto f = Open(server_->url("http", "/a.zip"), {});
  ASSERT_TRUE(f) << f.error().message();
  const std::string local = core::testing::slurp(server_->www() + "/a.zip");
  ASSERT_EQ((*f)->Size(), static_cast<int64_t>(local.size()));
  EXPECT_EQ((*f)->Name(), "a.zip");
  // The tail first, as an archive index is read, then a piece across a block edge.
  std::string tail(100, '\0');
  auto r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(tail.data()), tail.size()}, (*f)->Size() - 60);
  EXPECT_EQ(r.n, 60);
  EXPECT_TRUE(core::same(r.err, core::ErrEOF));
  EXPECT_EQ(tail.substr(0, 60), local.substr(local.size() - 60));
  std::string mid(5000, '\0');
  r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(mid.data()), mid.size()}, 262'144 - 2000);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(mid, local.substr(262'144 - 2000, 5000));

  // nginx answers a range of an empty file with the whole (empty) file, not 416, and
  // is taken at its word.
  auto e = Open(server_->url("http", "/empty"), {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("this server sends only whole files")) << e.error().message();
  auto missing = Open(server_->url("http", "/none.zip"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the server has no file at that address (404)");
}

TEST_F(RemotePeer, BasicAuthenticationAndRedirects) {
  const std::string who = Nginx::userInfo();
  extractsIdentically(server_->url("http", "/private/a.tar", who));
  extractsIdentically(server_->url("http", "/hop/same", who));
  extractsIdentically(server_->url("http", "/hop/free"));

  auto o = Open(server_->url("http", "/private/a.tar"), {});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with(
      "the server refused access (401 Unauthorized); check the credentials or link: <html>"))
      << o.error().message();
  o = Open(server_->url("http", "/private/a.tar", std::string(testing::kUser) + ":wrong@"), {});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("the server refused access (401 Unauthorized)"));
  // The other host name gets no credentials, so its protected file stays shut.
  o = Open(server_->url("http", "/hop/other", who), {});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("the server refused access (401 Unauthorized)")) << o.error().message();
  EXPECT_EQ(o.error().message().find("w0rd"), std::string::npos);
}

TEST_F(RemotePeer, DroppedConnectionIsTriedThreeTimes) {
  auto o = Open(server_->dropURL(), {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "GET " + server_->dropURL() + ": Empty reply from server");
  std::string log = server_->accessLog();
  size_t tries = 0;
  for (size_t at = 0; (at = log.find("/drop 444", at)) != std::string::npos; at++) tries++;
  EXPECT_EQ(tries, 3u);
}

TEST_F(RemotePeer, HTTPSNeedsATrustedCertificate) {
  remote::testing::setCAFile("");
  auto o = Open(server_->url("https", "/a.tar", "", "localhost"), {});
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().message().find("certificate"), std::string::npos) << o.error().message();
}

TEST_F(RemotePeer, WebDAVWithTheEnvironmentsCredentials) {
  MORWEND_NEED_TOOL(curl, "curl");
  const std::string local = server_->www() + "/a.zip";
  auto put = runTool({curl, "-sS", "-f", "-T", local, server_->url("http", "/dav/up/a%20b.zip", Nginx::userInfo())});
  ASSERT_TRUE(put.ok()) << put.err;
  ASSERT_TRUE(fs::exists(server_->www() + "/dav/up/a b.zip"));

  auto refused = Open(server_->url("dav", "/dav/up/a%20b.zip"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("the server refused access (401 Unauthorized)"));

  ::setenv("MORWEND_WEBDAV_USER", testing::kUser, 1);
  ::setenv("MORWEND_WEBDAV_PASSWORD", testing::kPassword, 1);
  extractsIdentically(server_->url("dav", "/dav/up/a%20b.zip"));
  extractsIdentically(server_->url("davs", "/dav/up/a%20b.zip", "", "localhost"));
  auto f = Open(server_->url("webdavs", "/dav/up/a%20b.zip", "", "localhost"), {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Name(), "a b.zip");
  // Plain http leaves the WebDAV credentials at home.
  auto plain = Open(server_->url("http", "/dav/up/a%20b.zip"), {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("the server refused access (401 Unauthorized)"));
}

TEST_F(RemotePeer, DesktopOpenEndpointListsAnHTTPSAddress) {
  core::testing::TempDir cfg, home;
  gui::Server srv{"0.1.0", {}};
  gui::Api api(srv, gui::defaultCoreOps(), cfg.path(), home.path());
  srv.addRoutes(gui::routes(api));
  ASSERT_FALSE(srv.Start());
  gui::testing::ApiClient c{srv.Addr(), srv.Token()};
  const std::string address = server_->url("https", "/a.7z", "", "localhost");
  auto r = c.post("/api/open", {{"path", address}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["remote"], true);
  EXPECT_EQ(r.json["name"], "a.7z");
  EXPECT_EQ(r.json["files"], 3);
  std::set<std::string> names;
  for (const auto& e : r.json["entries"]) names.insert(e["n"].get<std::string>());
  EXPECT_TRUE(names.contains("tree/sub/noise.bin"));
  auto job = c.post("/api/test", {{"archive", address}});
  ASSERT_EQ(job.status, 200) << job.body;
  auto st = c.waitJob(job.json["job"].get<std::string>());
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["result"]["files"], 3);
  srv.Shutdown();
}

// The desktop program's server with the remote opener, as main sets it up.
struct Desktop {
  core::testing::TempDir cfg;
  gui::Server srv{"0.1.0", {}};
  gui::Api api;
  std::optional<gui::testing::ApiClient> c;
  explicit Desktop(const std::string& home) : api(srv, gui::defaultCoreOps(), cfg.path(), home) {
    srv.addRoutes(gui::routes(api));
    if (auto err = srv.Start()) ADD_FAILURE() << err.message();
    c.emplace(srv.Addr(), srv.Token());
  }
  ~Desktop() { srv.Shutdown(); }
};

// As the page does it: the listing of a remote tar, then the extraction of one member,
// each through an open of its own. With the run's spill the server sends the archive
// about once (and each open's one-byte probe), not once for each.
class SpillPeer : public formats::testing::WithFormats {
 protected:
  void SetUp() override {
    WithFormats::SetUp();
    registerAll();
  }
  void TearDown() override {
    stopSpill();
    core::OpenRemote = nullptr;
    WithFormats::TearDown();
  }
};

TEST_F(SpillPeer, RemoteTarListedThenExtractedCrossesTheNetworkOnce) {
  core::testing::TempDir t, spillDir, out;
  makeTree(t.path());
  auto big = core::testing::noise(3'000'000, 9);
  core::testing::put(t / "tree/sub/more.bin", std::string(big.begin(), big.end()));
  auto made = runTool({"tar", "--format=gnu", "-cf", "a.tar", "tree"}, t.path());
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string tar = core::testing::slurp(t / "a.tar");
  // The ETag vouches that the second open reads the same object (without a validator
  // each open fetches its own).
  testing::FaultServer net([&](const testing::Req& r, int) {
    testing::Reply rep = testing::partial(tar, r);
    rep.raw.insert(rep.raw.find("\r\n") + 2, "ETag: \"v1\"\r\n");
    return rep;
  });
  const std::string address = net.url("/a.tar");
  startSpill(spillDir.path());
  {
    Desktop d(t.path());
    auto r = d.c->post("/api/open", {{"path", address}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["files"], 4);
    auto job =
        d.c->post("/api/extract", {{"archive", address}, {"dest", out.path()}, {"items", {"tree/sub/noise.bin"}}});
    ASSERT_EQ(job.status, 200) << job.body;
    auto st = d.c->waitJob(job.json["job"].get<std::string>());
    EXPECT_EQ(st["state"], "done") << st.dump();
  }
  EXPECT_EQ(core::testing::slurp(out / "tree/sub/noise.bin"), core::testing::slurp(t / "tree/sub/noise.bin"));
  EXPECT_FALSE(fs::exists(out / "tree/sub/more.bin"));
  int64_t sent = 0;
  for (const auto& q : net.requests())
    sent += std::min<int64_t>(q.to, static_cast<int64_t>(tar.size()) - 1) - q.from + 1;
  // The listing reads the tar whole; the extraction finds all it needs spilled.
  EXPECT_GE(sent, static_cast<int64_t>(tar.size()));
  EXPECT_LE(sent, static_cast<int64_t>(tar.size()) + 2);
  stopSpill();
  EXPECT_TRUE(fs::is_empty(spillDir.path()));
}

// A server that misbehaves part way through a job on a remote tar of 21 members: the
// object rewritten after three answers (with an ETag, with only Last-Modified, with
// neither), another range than the one asked for, an answer cut short, a body trickled a
// byte at a time. Each test and extraction ends with the server's fault named, never
// "done" with a mix of bytes.
class FaultPeer : public formats::testing::WithFormats {
 protected:
  void SetUp() override {
    WithFormats::SetUp();
    registerAll();
    // Short limits, so that the trickler is given up within seconds.
    remote::testing::setStallLimit(std::chrono::seconds(2));
    remote::testing::setProgressFloor(8192, std::chrono::seconds(1));
  }
  void TearDown() override {
    remote::testing::setStallLimit(std::chrono::seconds(60));
    remote::testing::setProgressFloor(4096, std::chrono::seconds(60));
    core::OpenRemote = nullptr;
    WithFormats::TearDown();
  }
};

TEST_F(FaultPeer, JobsEndWithTheServersFault) {
  core::testing::TempDir t;
  fs::create_directories(t / "tree");
  for (int i = 0; i < 21; i++) {
    auto data = core::testing::noise(100'000, static_cast<uint64_t>(i + 1));
    core::testing::put(t / fmt::format("tree/m{:02}.bin", i), std::string(data.begin(), data.end()));
  }
  auto made = runTool({"tar", "--format=gnu", "-cf", "a.tar", "tree"}, t.path());
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string v1 = core::testing::slurp(t / "a.tar");
  // The same members with other bytes: what a rewrite of the file on the server gives.
  std::string v2 = v1;
  for (size_t at = 1024; at < v2.size(); at += 4096) v2[at] = static_cast<char>(v2[at] ^ 0x5a);
  const std::string longer = v1 + std::string(10240, '\0');
  const std::string lm1 = "Mon, 14 Dec 2026 10:00:00 GMT", lm2 = "Tue, 15 Dec 2026 10:00:00 GMT";
  const std::string changed = "the file on the server changed while it was read";
  using testing::partial;
  using testing::Reply;
  using testing::Req;
  auto with = [](Reply rep, const std::string& headers) {
    rep.raw.insert(rep.raw.find("\r\n") + 2, headers);
    return rep;
  };
  struct Case {
    const char* name;
    // The answer to a request, given how many ranges this open has asked for before.
    std::function<Reply(const Req&, int)> reply;
    std::string err;
  } cases[] = {
      // A server that honours If-Match, as nginx does.
      {"rewritten, with an ETag",
       [&](const Req& r, int n) {
         if (n < 3) return with(partial(v1, r), "ETag: \"one\"\r\n");
         auto it = r.headers.find("if-match");
         if (it != r.headers.end() && it->second != "\"two\"") return testing::answer("412 Precondition Failed", "");
         return with(partial(v2, r), "ETag: \"two\"\r\n");
       },
       changed},
      // One that ignores the conditions and names the new version.
      {"rewritten, with only Last-Modified",
       [&](const Req& r, int n) {
         return n < 3 ? with(partial(v1, r), "Last-Modified: " + lm1 + "\r\n")
                      : with(partial(v2, r), "Last-Modified: " + lm2 + "\r\n");
       },
       changed},
      {"rewritten longer, with no validator",
       [&](const Req& r, int n) { return n < 3 ? partial(v1, r) : partial(longer, r); }, changed},
      {"another range",
       [&](const Req& r, int n) {
         if (n < 3) return partial(v1, r);
         Req moved = r;
         moved.from += 512;
         moved.to += 512;
         return partial(v1, moved);
       },
       "the server sent another part of the file than the one asked for ("},
      {"an answer cut short",
       [&](const Req& r, int n) {
         Reply rep = partial(v1, r);
         if (n >= 3) rep.raw.resize(rep.raw.size() - 1000);
         return rep;
       },
       "the server's answer ended early: "},
      {"a trickled body",
       [&](const Req& r, int n) {
         Reply rep = partial(v1, r);
         if (n >= 3) {
           rep.trickleMs = 300;
           rep.trickleFrom = rep.raw.find("\r\n\r\n") + 4 + 100;
         }
         return rep;
       },
       "the server sent less than 8192 bytes a second for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each job opens the archive afresh: its one-byte probe starts the count again.
    std::atomic<int> probe{0};
    testing::FaultServer net([&](const Req& r, int n) {
      if (r.from == 0 && r.to == 0) probe = n;
      return c.reply(r, n - probe);
    });
    const std::string address = net.url("/a.tar");
    core::testing::TempDir home, out;
    Desktop d(home.path());
    for (const char* kind : {"test", "extract"}) {
      SCOPED_TRACE(kind);
      nlohmann::ordered_json body = {{"archive", address}};
      if (std::string(kind) == "extract") body["dest"] = out.path();
      auto job = d.c->post(std::string("/api/") + kind, body);
      ASSERT_EQ(job.status, 200) << job.body;
      auto st = d.c->waitJob(job.json["job"].get<std::string>());
      EXPECT_EQ(st["state"], "error") << st.dump();
      EXPECT_NE(st.value("error", "").find(c.err), std::string::npos) << st.dump();
    }
  }
}

// A body trickled below the floor of progress holds a job for one window of the floor, not
// one for each reading of the block: the readers read a failed block again (a tar is read
// at its end and at its start before its members, five ranges in all), and those readings
// fail at once without asking the server again. The listing, the test and the extraction
// each make the open's probe and one trickled request.
TEST_F(FaultPeer, TrickledBodyCostsOneWindowPerJob) {
  core::testing::TempDir t;
  fs::create_directories(t / "tree");
  for (int i = 0; i < 4; i++) {
    auto data = core::testing::noise(100'000, static_cast<uint64_t>(i + 1));
    core::testing::put(t / fmt::format("tree/m{}.bin", i), std::string(data.begin(), data.end()));
  }
  auto made = runTool({"tar", "--format=gnu", "-cf", "a.tar", "tree"}, t.path());
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string tar = core::testing::slurp(t / "a.tar");
  const std::string slow = "the server sent less than 8192 bytes a second for 1 s";
  for (const std::string kind : {"open", "test", "extract"}) {
    SCOPED_TRACE(kind);
    // Every range after the open's one-byte probe is trickled.
    testing::FaultServer net([&](const testing::Req& r, int) {
      testing::Reply rep = testing::partial(tar, r);
      if (r.from != 0 || r.to != 0) {
        rep.trickleMs = 300;
        rep.trickleFrom = rep.raw.find("\r\n\r\n") + 4 + 100;
      }
      return rep;
    });
    core::testing::TempDir home, out;
    Desktop d(home.path());
    const std::string address = net.url("/a.tar");
    if (kind == "open") {
      auto r = d.c->post("/api/open", {{"path", address}});
      EXPECT_NE(r.json.value("error", "").find(slow), std::string::npos) << r.body;
    } else {
      nlohmann::ordered_json body = {{"archive", address}};
      if (kind == "extract") body["dest"] = out.path();
      auto job = d.c->post("/api/" + kind, body);
      ASSERT_EQ(job.status, 200) << job.body;
      auto st = d.c->waitJob(job.json["job"].get<std::string>());
      EXPECT_EQ(st["state"], "error") << st.dump();
      EXPECT_NE(st.value("error", "").find(slow), std::string::npos) << st.dump();
    }
    EXPECT_EQ(net.requests().size(), 2u);
  }
}

// nginx, which honours If-Match: a file rewritten on it after the open fails the reads
// that follow, and a new open reads the new file.
TEST_F(RemotePeer, FileRewrittenOnTheServerFailsTheReadsThatFollow) {
  const std::string path = server_->www() + "/rewritten.bin";
  auto one = core::testing::noise(3'000'000, 21), two = core::testing::noise(3'000'000, 22);
  core::testing::put(path, std::string(one.begin(), one.end()));
  auto f = Open(server_->url("http", "/rewritten.bin"), {});
  ASSERT_TRUE(f) << f.error().message();
  std::string head(1000, '\0');
  auto r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(head.data()), head.size()}, 0);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(head, std::string(one.begin(), one.begin() + 1000));
  // Same size, another modification time: nginx's ETag changes with it.
  core::testing::put(path, std::string(two.begin(), two.end()));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string tail(1000, '\0');
  r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(tail.data()), tail.size()}, 2'900'000);
  EXPECT_TRUE(r.err.message().starts_with("the file on the server changed while it was read")) << r.err.message();
  EXPECT_FALSE((*f)->Close());
  auto again = Open(server_->url("http", "/rewritten.bin"), {});
  ASSERT_TRUE(again) << again.error().message();
  r = (*again)->ReadAt({reinterpret_cast<uint8_t*>(tail.data()), tail.size()}, 2'900'000);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(tail, std::string(two.begin() + 2'900'000, two.begin() + 2'901'000));
}

// nginx told to send neither ETag nor Last-Modified: the open says that a change to the
// file on this server can't be detected (a listing and an extraction show it; a test,
// which it says nothing against, still passes), and each range's answer is still held to
// the size the open saw, whether the file grew or shrank.
TEST_F(RemotePeer, ServerWithoutValidatorsIsSaidAndSizeChangesCaught) {
  const std::string www = server_->www();
  fs::copy_file(www + "/a.tar", www + "/plain/a.tar");
  const std::string undetectable = "can't be detected";
  core::testing::TempDir home, out;
  Desktop d(home.path());
  for (const auto& [path, warned] : {std::pair<std::string, bool>{"/plain/a.tar", true}, {"/a.tar", false}}) {
    SCOPED_TRACE(path);
    const std::string address = server_->url("http", path);
    auto r = d.c->post("/api/open", {{"path", address}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["warnings"].dump().find(undetectable) != std::string::npos, warned) << r.body;
    auto job = d.c->post("/api/test", {{"archive", address}});
    ASSERT_EQ(job.status, 200) << job.body;
    auto st = d.c->waitJob(job.json["job"].get<std::string>());
    EXPECT_EQ(st["state"], "done") << st.dump();
    job = d.c->post("/api/extract", {{"archive", address}, {"dest", out / (warned ? "plain" : "etag")}});
    ASSERT_EQ(job.status, 200) << job.body;
    st = d.c->waitJob(job.json["job"].get<std::string>());
    EXPECT_EQ(st["state"], "done") << st.dump();
    EXPECT_EQ(st["result"]["warnings"].dump().find(undetectable) != std::string::npos, warned) << st.dump();
  }

  const std::string file = www + "/plain/s.bin";
  auto one = core::testing::noise(3'000'000, 23);
  struct Case {
    const char* what;
    size_t size;  // of the file rewritten after the open
  } cases[] = {{"grown", 3'010'240}, {"shrunk", 1'500'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::testing::put(file, std::string(one.begin(), one.end()));
    std::vector<std::string> warnings;
    core::Options o;
    o.Warn = [&](const core::Error& w) { warnings.push_back(w.message()); };
    auto f = remote::Open(server_->url("http", "/plain/s.bin"), o);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "the server gives no ETag or Last-Modified for this file, so a change to it on the server during the "
              "job can't be detected unless its size changes");
    std::string head(1000, '\0');
    auto r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(head.data()), head.size()}, 0);
    ASSERT_FALSE(r.err) << r.err.message();
    auto two = core::testing::noise(c.size, 24);
    core::testing::put(file, std::string(two.begin(), two.end()));
    std::string tail(1000, '\0');
    r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(tail.data()), tail.size()}, 2'900'000);
    EXPECT_TRUE(r.err.message().starts_with("the file on the server changed while it was read")) << r.err.message();
    EXPECT_FALSE((*f)->Close());
  }
}

// s3rver, which checks every request's key id (not its signature: the signing tests
// hold the signatures to AWS's example and botocore), holds archives put by s3cmd;
// credentials come from a fake home's ~/.aws or the environment.
class S3Peer : public ServedPeer<testing::S3rver> {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::S3rver;
    tree_ = new core::testing::TempDir;
    why_ = server_->start({"bkt"});
    if (!why_.empty()) return;
    const std::string t = tree_->path();
    makeTree(t);
    core::testing::put(t + "/empty", "");
    struct Step {
      std::vector<std::string> argv;
    } steps[] = {
        {{"tar", "--format=gnu", "-cf", t + "/a.tar", "tree"}},
        {{"zip", "-qr", t + "/a.zip", "tree"}},
        {server_->putCommand(t + "/a.tar", "bkt", "dir/a.tar")},
        {server_->putCommand(t + "/a.zip", "bkt", "dir/a b \xC3\xA9.zip")},
        {server_->putCommand(t + "/empty", "bkt", "empty")},
    };
    for (const auto& s : steps) {
      auto r = runTool(s.argv, t);
      if (!r.ok()) {
        why_ = s.argv[0] + " failed: " + r.err + r.out;
        return;
      }
    }
  }
  void SetUp() override {
    ServedPeer::SetUp();
    if (HasFatalFailure()) return;
    env_.emplace(testing::kS3Vars);
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(home_ / ".aws");
    credentials(testing::S3rver::kKeyID, testing::S3rver::kSecret);
  }
  void TearDown() override {
    env_.reset();
    core::OpenRemote = nullptr;
    WithFormats::TearDown();
  }
  void credentials(const std::string& key, const std::string& secret) {
    core::testing::put(home_ / ".aws/credentials",
                       fmt::format("[default]\naws_access_key_id = {}\naws_secret_access_key = {}\n", key, secret));
  }
  std::optional<testing::ClearedEnv> env_;
  core::testing::TempDir home_;
};

TEST_F(S3Peer, ArchivesExtractInPlace) {
  // Credentials from ~/.aws, the endpoint from the address.
  extractsIdentically(server_->url("bkt", "dir/a.tar"));
  extractsIdentically(server_->url("bkt", "dir/a%20b%20%C3%A9.zip"));
  // All from the environment, the file's credentials unusable.
  credentials("NOBODY", "x");
  ::setenv("AWS_ACCESS_KEY_ID", testing::S3rver::kKeyID, 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", testing::S3rver::kSecret, 1);
  ::setenv("AWS_ENDPOINT_URL", server_->endpoint().c_str(), 1);
  extractsIdentically("s3://bkt/dir/a%20b%20%C3%A9.zip");
}

TEST_F(S3Peer, RefusalsAndTheEmptyObject) {
  // s3rver answers the first byte of an empty object with 206 and the total 0 (where
  // AWS answers 416): either way the object opens, empty.
  auto e = Open(server_->url("bkt", "empty"), {});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ((*e)->Size(), 0);
  std::vector<uint8_t> none(10);
  EXPECT_TRUE(core::same((*e)->ReadAt(none, 0).err, core::ErrEOF));

  struct Case {
    const char* name;
    std::string key, secret, object, err;
  } cases[] = {
      {"missing key", testing::S3rver::kKeyID, testing::S3rver::kSecret, "dir/none.zip",
       "the server has no file at that address (404)"},
      {"missing bucket", testing::S3rver::kKeyID, testing::S3rver::kSecret, "",
       "the server has no file at that address (404)"},
      {"unknown key id", "AKIDUNKNOWN", testing::S3rver::kSecret, "dir/a.tar",
       "the server refused access (403 Forbidden); check the credentials or link: The AWS Access Key Id you "
       "provided does not exist in our records."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials(c.key, c.secret);
    auto o = Open(c.object.empty() ? server_->url("nobucket", "a.tar") : server_->url("bkt", c.object), {});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.err);
  }
}

std::string fingerprintOf(const std::string& pub) {
  auto r = runTool({"ssh-keygen", "-lf", pub});
  std::string out = r.out;
  size_t a = out.find(' '), b = out.find(' ', a + 1);
  return a == std::string::npos ? "" : out.substr(a + 1, b - a - 1);
}

// The client's home and user are the fixture's; no agent, no host-key override.
class SftpPeer : public formats::testing::WithFormats {
 protected:
  static constexpr const char* kVars[] = {"HOME",
                                          "USER",
                                          "USERNAME",
                                          "SSH_AUTH_SOCK",
                                          "MORWEND_SSH_HOST_KEY",
                                          "MORWEND_KEY_PASSPHRASE",
                                          "MORWEND_SFTP_PASSWORD"};
  static void SetUpTestSuite() {
    tree_ = new core::testing::TempDir;
    std::string t = tree_->path();
    makeTree(t);
    server_ = new testing::Sshd;
    why_ = server_->start();
    if (!why_.empty()) return;
    for (auto argv : {std::vector<std::string>{"tar", "--format=gnu", "-cf", server_->www() + "/a.tar", "tree"},
                      std::vector<std::string>{"zip", "-qr", server_->www() + "/a.zip", "tree"}}) {
      auto r = runTool(argv, t);
      if (!r.ok()) why_ = argv[0] + " failed: " + r.err;
    }
    faults_ = new testing::Sshd;
    const char* py = "/usr/bin/python3";
    if (::access(py, X_OK) == 0) {
      std::string script = std::string(MORWEND_SOURCE_DIR) + "/tests/python/sftp_fault_server.py";
      faultsWhy_ = faults_->start(fmt::format("{} -S -u {} {}", py, script, faults_->www()));
    } else {
      faultsWhy_ = "python3 is not installed (run scripts/setup)";
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete faults_;
    delete tree_;
  }
  void SetUp() override {
    if (!why_.empty()) FAIL() << why_;
    WithFormats::SetUp();
    registerAll();
    env_.emplace(kVars);
    ::setenv("HOME", server_->home().c_str(), 1);
    ::setenv("USER", testing::Sshd::user().c_str(), 1);
    remote::testing::reloadHostKeyOverride();
    fs::remove(server_->home() + "/.ssh/known_hosts");
  }
  void TearDown() override {
    stopSpill();
    env_.reset();
    remote::testing::reloadHostKeyOverride();
    core::OpenRemote = nullptr;
    WithFormats::TearDown();
  }
  void extractsIdentically(const std::string& address) { remote::extractsIdentically(address, tree_->path()); }

  static inline testing::Sshd* server_ = nullptr;
  static inline testing::Sshd* faults_ = nullptr;
  static inline core::testing::TempDir* tree_ = nullptr;
  static inline std::string why_, faultsWhy_;
  std::optional<testing::ClearedEnv> env_;
};

TEST_F(SftpPeer, UnknownHostIsRefusedUntilTrusted) {
  const std::string fp = fingerprintOf(server_->hostKeyPub());
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;
  auto o = Open(server_->url(server_->www() + "/a.tar"), {});
  ASSERT_FALSE(o);
  const auto* hk = core::as<HostKeyError>(o.error());
  ASSERT_TRUE(hk) << o.error().message();
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(hk->Host, host);
  EXPECT_EQ(hk->Fingerprint, fp);
  EXPECT_FALSE(hk->Changed);
  EXPECT_EQ(o.error().message(), host + " is not a known host (its key is " + fp +
                                     "); connect once with ssh to trust it, or pass --host-key " + fp);
  Trust(host, fp);
  extractsIdentically(server_->url(server_->www() + "/a.tar"));
  extractsIdentically(server_->url("/~/a.zip"));
  o = Open(server_->url("/~/none.zip"), {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "SFTP: no such file");
}

TEST_F(SftpPeer, OverrideAndKnownHosts) {
  const std::string fp = fingerprintOf(server_->hostKeyPub());
  ::setenv("MORWEND_SSH_HOST_KEY", fp.c_str(), 1);
  remote::testing::reloadHostKeyOverride();
  extractsIdentically(server_->url("/~/a.tar", "localhost"));
  ::unsetenv("MORWEND_SSH_HOST_KEY");
  remote::testing::reloadHostKeyOverride();

  const std::string known = server_->home() + "/.ssh/known_hosts";
  auto scan = runTool({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(server_->port()), "localhost"});
  ASSERT_TRUE(scan.ok()) << scan.err;
  core::testing::put(known, scan.out);
  extractsIdentically(server_->url("/~/a.zip", "localhost"));

  // Another key listed for the host: a change, which Trust still overrules.
  core::testing::TempDir other;
  ASSERT_TRUE(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other / "k"}).ok());
  std::string pub = core::testing::slurp(other / "k.pub");
  core::testing::put(known, fmt::format("[localhost]:{} {}", server_->port(), pub));
  auto o = Open(server_->url("/~/a.zip", "localhost"), {});
  ASSERT_FALSE(o);
  const auto* hk = core::as<HostKeyError>(o.error());
  ASSERT_TRUE(hk) << o.error().message();
  EXPECT_TRUE(hk->Changed);
  EXPECT_TRUE(o.error().message().starts_with("the SSH key of localhost:" + std::to_string(server_->port()) +
                                              " has CHANGED (now " + fp + ")"));
  Trust(hk->Host, hk->Fingerprint);
  extractsIdentically(server_->url("/~/a.zip", "localhost"));
}

// Host names that no other test trusts: 127.1 and 127.0.1 are 127.0.0.1 too.
TEST_F(SftpPeer, DesktopAsksAboutAnUnknownHostKey) {
  core::testing::TempDir cfg;
  gui::Server srv{"0.1.0", {}};
  gui::Api api(srv, gui::defaultCoreOps(), cfg.path(), server_->home());
  srv.addRoutes(gui::routes(api));
  ASSERT_FALSE(srv.Start());
  gui::testing::ApiClient c{srv.Addr(), srv.Token()};
  const std::string address = server_->url("/~/a.zip", "127.1");
  const std::string host = "127.1:" + std::to_string(server_->port());
  const std::string fp = fingerprintOf(server_->hostKeyPub());
  auto r = c.post("/api/open", {{"path", address}});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.json["code"], "hostkey");
  EXPECT_EQ(r.json["host"], host);
  EXPECT_EQ(r.json["fingerprint"], fp);
  EXPECT_EQ(r.json["error"], host + " is not a known host (its key is " + fp +
                                 "); connect once with ssh to trust it, or pass --host-key " + fp);
  for (auto bad : {nlohmann::ordered_json{{"host", host}, {"fingerprint", "MD5:aa"}},
                   nlohmann::ordered_json{{"fingerprint", fp}}}) {
    auto t = c.post("/api/trusthost", bad);
    EXPECT_EQ(t.status, 400);
    EXPECT_EQ(t.json["error"], "a host and its SHA256 fingerprint are needed");
  }
  auto g = c.get("/api/trusthost");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.json["error"], "a host and its SHA256 fingerprint are needed");
  // The refused requests trusted nothing.
  EXPECT_EQ(c.post("/api/open", {{"path", address}}).status, 401);
  auto t = c.post("/api/trusthost", {{"host", host}, {"fingerprint", fp}});
  EXPECT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.json["ok"], true);
  r = c.post("/api/open", {{"path", address}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["files"], 3);

  core::testing::TempDir other;
  ASSERT_TRUE(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other / "k"}).ok());
  core::testing::put(server_->home() + "/.ssh/known_hosts",
                     fmt::format("[127.0.1]:{} {}", server_->port(), core::testing::slurp(other / "k.pub")));
  r = c.post("/api/open", {{"path", server_->url("/~/a.zip", "127.0.1")}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(r.json["error"].get<std::string>().find("has CHANGED") != std::string::npos) << r.body;
  srv.Shutdown();
}

TEST_F(SftpPeer, AgentAndProtectedKeys) {
  Trust("127.0.0.1:" + std::to_string(server_->port()), fingerprintOf(server_->hostKeyPub()));
  core::testing::TempDir keys, bare;
  fs::create_directories(bare / ".ssh");
  ::setenv("HOME", bare.path().c_str(), 1);
  const std::string address = server_->url("/~/a.tar");
  auto refused = Open(address, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("SFTP: ")) << refused.error().message();

  // A key only the agent holds.
  ASSERT_TRUE(runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys / "agent"}).ok());
  server_->authorize(core::testing::slurp(keys / "agent.pub"));
  const std::string sock = keys / "agent.sock";
  auto agent = runTool({"ssh-agent", "-a", sock});
  ASSERT_TRUE(agent.ok()) << agent.err;
  std::string pid = agent.out.substr(agent.out.find("SSH_AGENT_PID=") + 14);
  pid = pid.substr(0, pid.find(';'));
  ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  EXPECT_TRUE(runTool({"ssh-add", "-q", keys / "agent"}).ok());
  extractsIdentically(address);
  ::kill(std::stoi(pid), SIGTERM);
  ::unsetenv("SSH_AUTH_SOCK");

  // A passphrase-protected id_rsa opens only with MORWEND_KEY_PASSPHRASE.
  ASSERT_TRUE(
      runTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "s3cret phrase", "-f", bare / ".ssh/id_rsa"}).ok());
  server_->authorize(core::testing::slurp(bare / ".ssh/id_rsa.pub"));
  refused = Open(address, {});
  ASSERT_FALSE(refused);
  ::setenv("MORWEND_KEY_PASSPHRASE", "s3cret phrase", 1);
  extractsIdentically(address);
}

TEST_F(SftpPeer, PasswordOfATestAccount) {
  // A throwaway local account is the only password sshd checks; only root can make one.
  if (::geteuid() != 0) GTEST_SKIP() << "making a throwaway account to sign in with a password needs root";
  testing::Account account;
  ASSERT_EQ(account.make(testing::kPassword), "");
  testing::Sshd pw;
  ASSERT_EQ(pw.start("", true), "");
  pw.shareWww();
  fs::copy_file(server_->www() + "/a.tar", pw.www() + "/a.tar");
  Trust("127.0.0.1:" + std::to_string(pw.port()), fingerprintOf(pw.hostKeyPub()));
  // A home without keys, so only a password can sign in.
  core::testing::TempDir bare;
  fs::create_directories(bare / ".ssh");
  ::setenv("HOME", bare.path().c_str(), 1);
  const std::string at = fmt::format("@127.0.0.1:{}/~/a.tar", pw.port());
  const std::string refused = "SFTP: the server accepted none of the ways to sign in (password, SSH agent, key files)";

  // The address's password, as escaped in it.
  extractsIdentically("sftp://" + account.name() + ":pa%3Ass%20w0rd" + at);
  auto o = Open("sftp://" + account.name() + ":wrong" + at, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), refused);

  // The environment's password, for the user named by USERNAME when neither the
  // address nor USER names one.
  ::setenv("MORWEND_SFTP_PASSWORD", testing::kPassword, 1);
  ::unsetenv("USER");
  ::setenv("USERNAME", account.name().c_str(), 1);
  extractsIdentically(fmt::format("sftp://127.0.0.1:{}/~/a.tar", pw.port()));
  // Once the address's password is refused, the environment's is not tried.
  o = Open("sftp://" + account.name() + ":wrong" + at, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), refused);
}

TEST_F(SftpPeer, ServerWithoutSFTPService) {
  testing::Sshd plain;
  ASSERT_EQ(plain.start("none"), "");
  ::setenv("HOME", plain.home().c_str(), 1);
  Trust("127.0.0.1:" + std::to_string(plain.port()), fingerprintOf(plain.hostKeyPub()));
  auto o = Open(plain.url("/a.zip"), {});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("SFTP: the server has no SFTP service: ")) << o.error().message();
}

TEST_F(SftpPeer, LargeRunsKeepSixtyFourReadsInFlight) {
  auto data = core::testing::noise(9 << 20, 11);
  core::testing::put(server_->www() + "/big.bin", std::string(data.begin(), data.end()));
  Trust("127.0.0.1:" + std::to_string(server_->port()), fingerprintOf(server_->hostKeyPub()));
  auto f = Open(server_->url("/~/big.bin"), {});
  ASSERT_TRUE(f) << f.error().message();
  (void)remote::testing::takeMostInFlight();
  std::vector<uint8_t> got(data.size());
  auto r = (*f)->ReadAt(got, 0);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(got == data);
  // The runs of 8 MiB are 256 READs of 32 KiB, 64 at a time.
  EXPECT_EQ(remote::testing::takeMostInFlight(), 64);
  EXPECT_FALSE((*f)->Close());
}

TEST_F(SftpPeer, SilentServiceFailsTheConnectionAtTheStallLimit) {
  ASSERT_EQ(faultsWhy_, "");
  ::setenv("HOME", faults_->home().c_str(), 1);
  Trust("127.0.0.1:" + std::to_string(faults_->port()), fingerprintOf(faults_->hostKeyPub()));
  const auto data = core::testing::noise(100'000, 6);
  core::testing::put(faults_->www() + "/mute.bin", std::string(data.begin(), data.end()));
  remote::testing::setSFTPStallLimit(std::chrono::seconds(1));
  auto f = Open(faults_->url("/mute.bin"), {});
  remote::testing::setSFTPStallLimit(std::chrono::seconds(60));
  ASSERT_TRUE(f) << f.error().message();
  std::vector<uint8_t> got(data.size());
  // The READs that wait when the limit passes, then every later request: the
  // connection is failed for good.
  EXPECT_EQ((*f)->ReadAt(got, 0).err.message(), "SFTP connection lost: SFTP: nothing received for 1 s");
  EXPECT_EQ((*f)->ReadAt(got, 0).err.message(), "SFTP: nothing received for 1 s");
  EXPECT_FALSE((*f)->Close());
}

// The page's Cancel ends an SFTP open that waits on the server with the cancel error,
// long before the connection's stall limit.
TEST_F(SftpPeer, OpenIsCancelledByThePage) {
  ASSERT_EQ(faultsWhy_, "");
  ::setenv("HOME", faults_->home().c_str(), 1);
  Trust("127.0.0.1:" + std::to_string(faults_->port()), fingerprintOf(faults_->hostKeyPub()));
  const std::string asked = faults_->www() + "/hold.bin.asked";
  core::testing::put(faults_->www() + "/hold.bin", "held");
  fs::remove(asked);
  Desktop d(faults_->home());
  gui::testing::ApiReply opened;
  std::thread page([&] { opened = d.c->post("/api/open", {{"path", faults_->url("/hold.bin")}, {"openId", "s1"}}); });
  while (!fs::exists(asked)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(d.c->post("/api/open/cancel", {{"id", "s1"}}).status, 200);
  page.join();
  EXPECT_EQ(opened.status, 409) << opened.body;
  EXPECT_EQ(opened.json.value("code", ""), "cancelled") << opened.body;

  // Cancelled before it starts: no connection is made.
  std::stop_source stop;
  stop.request_stop();
  core::Options o;
  o.Cancel = stop.get_token();
  auto f = remote::Open(faults_->url("/hold.bin"), o);
  ASSERT_FALSE(f);
  EXPECT_TRUE(core::same(f.error(), core::ErrCancelled)) << f.error().message();
}

// The spill serves an SFTP file again for as long as its size and modification time
// stay; a new time reads it anew.
TEST_F(SftpPeer, SpillTellsARewrittenFileByItsTime) {
  Trust("127.0.0.1:" + std::to_string(server_->port()), fingerprintOf(server_->hostKeyPub()));
  core::testing::TempDir spillDir;
  startSpill(spillDir.path());
  const std::string path = server_->www() + "/same.bin";
  struct Step {
    const char* name;
    char fill;
    time_t mtime;
    char want;
  } steps[] = {
      {"first read", 'a', 1'700'000'000, 'a'},
      {"same size and time: the spilled bytes", 'b', 1'700'000'000, 'a'},
      {"a new time", 'b', 1'700'000'100, 'b'},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    core::testing::put(path, std::string(600'000, s.fill));
    const timespec times[2] = {{s.mtime, 0}, {s.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto f = Open(server_->url("/~/same.bin"), {});
    ASSERT_TRUE(f) << f.error().message();
    std::vector<uint8_t> got(600'000);
    auto r = (*f)->ReadAt(got, 0);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(std::count(got.begin(), got.end(), s.want), 600'000);
    EXPECT_FALSE((*f)->Close());
  }
  stopSpill();
}

TEST_F(SftpPeer, ScriptedServiceFaults) {
  ASSERT_EQ(faultsWhy_, "");
  ::setenv("HOME", faults_->home().c_str(), 1);
  Trust("127.0.0.1:" + std::to_string(faults_->port()), fingerprintOf(faults_->hostKeyPub()));
  const auto data = core::testing::noise(100'000, 5);
  for (const char* n : {"negative.bin", "nosize.bin", "short.bin", "zero.bin", "eof.bin", "big-len.bin", "late-bad.bin",
                        "max-len.bin"}) {
    core::testing::put(faults_->www() + "/" + n, std::string(data.begin(), data.end()));
  }
  struct Case {
    const char* name;
    std::string openErr, readErr;  // both empty: the bytes arrive
    bool eof = false;
  } cases[] = {
      {"negative.bin", "SFTP: the server didn't say how large the file is", ""},
      {"nosize.bin", "SFTP: the server didn't say how large the file is", ""},
      {"missing.bin", "SFTP: no such file", ""},
      {"short.bin", "", ""},
      {"zero.bin", "", "SFTP: bad read reply"},
      {"eof.bin", "", "", true},
      // The READs waiting when the connection fails report it as lost, also when the
      // fetch asks for more after the failure (the rest of late-bad.bin's short answer).
      {"big-len.bin", "", "SFTP connection lost: SFTP: bad packet"},
      {"late-bad.bin", "", "SFTP connection lost: SFTP: bad packet"},
      {"max-len.bin", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Open(faults_->url(std::string("/") + c.name), {});
    if (!c.openErr.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.openErr);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    std::vector<uint8_t> got(data.size());
    auto r = (*f)->ReadAt(got, 0);
    if (c.eof) {
      EXPECT_TRUE(core::same(r.err, core::ErrEOF)) << r.err.message();
    } else if (!c.readErr.empty()) {
      EXPECT_EQ(r.err.message(), c.readErr);
    } else if (std::string(c.name) == "max-len.bin") {
      // Each READ is answered with a whole packet of the largest size, of which the
      // bytes asked for are the file's.
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1000, data.begin()));
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(got == data);
    }
    (void)(*f)->Close();
  }

  testing::Sshd mute;
  std::string script = std::string(MORWEND_SOURCE_DIR) + "/tests/python/sftp_fault_server.py";
  ASSERT_EQ(mute.start(fmt::format("/usr/bin/python3 -S -u {} {} no-version", script, mute.www())), "");
  ::setenv("HOME", mute.home().c_str(), 1);
  Trust("127.0.0.1:" + std::to_string(mute.port()), fingerprintOf(mute.hostKeyPub()));
  auto o = Open(mute.url("/a.zip"), {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "SFTP: bad handshake");
}

}  // namespace
}  // namespace morwend::remote
