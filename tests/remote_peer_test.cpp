// Archives made by GNU tar, zip and 7zz, read in place from a real nginx over HTTP,
// HTTPS and WebDAV: byte ranges, an empty file, basic authentication, redirects,
// a dropped connection, the test CA, uploads by curl, and the desktop open endpoint.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/extract.h"
#include "core/open.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "remote/http.h"
#include "remote/nginx_testutil.h"
#include "remote/remote.h"

namespace morwend::remote {
namespace {

using formats::testing::runTool;
using testing::Nginx;
namespace fs = std::filesystem;

class RemotePeer : public formats::testing::WithFormats {
 protected:
  static void SetUpTestSuite() {
    server_ = new Nginx;
    why_ = server_->start();
    if (why_.empty()) why_ = makeArchives();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    WithFormats::SetUp();
    registerAll();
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
    fs::create_directories(t + "/tree/sub");
    core::testing::put(t + "/tree/readme.txt", "read in place\n");
    auto big = core::testing::noise(700'000, 3);
    core::testing::put(t + "/tree/sub/noise.bin", std::string(big.begin(), big.end()));
    core::testing::put(t + "/tree/sub/empty", "");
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

  // Opens the address, extracts everything and compares with the packed tree.
  void extractsIdentically(const std::string& address) {
    SCOPED_TRACE(address);
    auto o = core::Open(address);
    ASSERT_TRUE(o) << o.error().message();
    core::testing::TempDir out;
    auto res = core::Extract(*o, out.path(), {});
    EXPECT_FALSE(res.Err) << res.Err.message();
    EXPECT_EQ(res.Stats.Files, 3);
    auto diff = runTool({"diff", "-r", tree_->path() + "/tree", out / "tree"});
    EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    EXPECT_FALSE(o->Close());
  }

  static inline Nginx* server_ = nullptr;
  static inline core::testing::TempDir* tree_ = nullptr;
  static inline std::string why_;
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

}  // namespace
}  // namespace morwend::remote
