// The key ring and its endpoints with keys made by ssh-keygen in a fake home: imports,
// the identities offered to archives, passphrase-protected keys unlocked on import and
// read back by ssh-keygen after export; and key-file passwords against sha256sum.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/hooks.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/peertool.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "keys/ssh.h"
#include "vault/keyring.h"
#include "vault/testenv.h"

namespace morwend::vault {
namespace {

namespace fs = std::filesystem;
using core::testing::slurp;
using formats::testing::runTool;
using formats::testing::sh;
using nlohmann::ordered_json;

// Keys made once for the suite; "-pw" ones carry the passphrase "open sesame".
class SSHRing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (formats::testing::findTool({"ssh-keygen"}).empty()) return;
    dir_ = new core::testing::TempDir();
    const std::map<std::string, std::string> made = {{"ed", "-t ed25519 -N ''"},
                                                     {"ed-pw", "-t ed25519 -N 'open sesame'"},
                                                     {"rsa", "-t rsa -b 2048 -N ''"},
                                                     {"rsa-pw", "-t rsa -b 2048 -N 'open sesame'"},
                                                     {"ecdsa", "-t ecdsa -N ''"}};
    for (const auto& [name, args] : made) sh("ssh-keygen -q " + args + " -C me@host -f " + name, dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_FAIL() << "peer tool not on PATH: ssh-keygen (run scripts/setup)";
    me.use();
  }
  static std::string key(const std::string& name) { return slurp(*dir_ / name); }
  // The public key as ssh-keygen wrote it, without the comment.
  static std::string pub(const std::string& name) {
    std::string line = key(name + ".pub");
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }
  void putSSH(const std::string& file, const std::string& from) {
    fs::create_directories(me.home + "/.ssh");
    core::testing::put(me.home + "/.ssh/" + file, key(from));
  }

  static inline core::testing::TempDir* dir_ = nullptr;
  testing::KeepEnv keep;
  testing::Account me;
};

TEST_F(SSHRing, ImportAndIdentities) {
  // Nothing in the ring: the home folder's unprotected id_ed25519 alone; never id_ecdsa.
  putSSH("id_ed25519", "ed");
  putSSH("id_ecdsa", "ecdsa");
  EXPECT_EQ(Identities(), std::vector<std::string>{key("ed")});

  // Protected keys are refused with the key package's own error and store nothing.
  for (const char* name : {"ed-pw", "rsa-pw"}) {
    auto r = ImportKey(name, key(name));
    EXPECT_TRUE(core::same(r.err, keys::errKeyNeedsPassphrase)) << name << ": " << r.err.message();
  }
  EXPECT_EQ(ImportKey("ec", key("ecdsa")).err.message(), "only ssh-ed25519 and ssh-rsa private keys are supported");
  EXPECT_FALSE(fs::exists(keysPath()));

  // The name may be empty; name and text are stored trimmed, with the public key that
  // ssh-keygen wrote.
  auto ed = ImportKey("", "\n" + key("ed") + "  \n");
  ASSERT_FALSE(ed.err) << ed.err.message();
  EXPECT_EQ(ed.key.Name, "");
  EXPECT_EQ(ed.key.Secret + "\n", key("ed"));
  EXPECT_EQ(ed.key.Public, pub("ed"));
  auto rsa = ImportKey(" work RSA ", key("rsa"));
  ASSERT_FALSE(rsa.err) << rsa.err.message();
  EXPECT_EQ(rsa.key.Name, "work RSA");
  EXPECT_EQ(rsa.key.Public, pub("rsa"));
  EXPECT_EQ(FindPublic("WORK rsa"), pub("rsa"));

  // Own keys first, then id_ed25519 (protected here, so left out) and id_rsa.
  putSSH("id_ed25519", "ed-pw");
  putSSH("id_rsa", "rsa");
  EXPECT_EQ(Identities(), (std::vector<std::string>{ed.key.Secret, rsa.key.Secret, key("rsa")}));
}

class SSHRingApi : public SSHRing {
 protected:
  void SetUp() override {
    SSHRing::SetUp();
    if (IsSkipped()) return;
    api = std::make_unique<gui::Api>(srv, gui::defaultCoreOps(), cfg.path(), me.home);
    srv.addRoutes(gui::routes(*api));
    srv.addRoutes(gui::moreRoutes(*api));
    srv.addRoutes(gui::v3Routes(*api));
    ASSERT_FALSE(srv.Start());
    c = gui::testing::ApiClient{srv.Addr(), srv.Token()};
  }
  void TearDown() override {
    srv.Shutdown();
    core::DefaultIdentities = nullptr;
    core::DefaultRecipients = nullptr;
  }
  core::testing::TempDir cfg, work;
  gui::Server srv{"0.1.0", {}};
  std::unique_ptr<gui::Api> api;
  gui::testing::ApiClient c;
};

TEST_F(SSHRingApi, ImportWithPassphraseThenExport) {
  struct Case {
    std::string file, kind;
  } cases[] = {{"ed-pw", "SSH Ed25519"}, {"rsa-pw", "SSH RSA"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    ordered_json body = {{"name", k.file}, {"secret", key(k.file)}};
    auto r = c.post("/api/keys/import", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], "passphrase");
    EXPECT_EQ(r.json["error"], "this SSH key is protected by a passphrase");
    body["passphrase"] = "open sesame!";
    r = c.post("/api/keys/import", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], "passphrase");
    EXPECT_TRUE(r.json.value("error", "").starts_with("can't unlock the SSH key: ")) << r.body;
    EXPECT_EQ(r.body.find("sesame"), std::string::npos);

    body["passphrase"] = "open sesame";
    r = c.post("/api/keys/import", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["kind"], k.kind);
    EXPECT_EQ(r.json["quantumSafe"], false);
    EXPECT_EQ(r.json["mine"], true);
    EXPECT_EQ(r.json["public"], pub(k.file));

    // Exported, the key opens without a passphrase, and ssh-keygen derives the same
    // public key from it.
    auto ex = c.post("/api/keys/export", {{"name", k.file}});
    ASSERT_EQ(ex.status, 200) << ex.body;
    std::string out = work / (k.file + ".out");
    core::testing::put(out, ex.json["secret"].get<std::string>() + "\n");
    ::chmod(out.c_str(), 0600);
    auto y = runTool({"ssh-keygen", "-y", "-P", "", "-f", out});
    ASSERT_TRUE(y.ok()) << y.err;
    EXPECT_EQ(y.out.substr(0, pub(k.file).size()), pub(k.file));
  }
  auto all = c.get("/api/keys");
  ASSERT_EQ(all.json.size(), 2u) << all.body;
  EXPECT_EQ(all.body.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(SSHRingApi, KeyfileMatchesSha256sum) {
  std::string random = sh("head -c 100000 /dev/urandom > rnd.bin && printf x > one.bin && echo ok", work.path());
  ASSERT_EQ(random, "ok\n");
  for (const char* name : {"rnd.bin", "one.bin"}) {
    std::string want =
        sh(std::string("sha256sum < ") + name + " | cut -c1-64 | xxd -r -p | basenc --base64url | tr -d '=\\n'",
           work.path());
    auto r = c.post("/api/keyfile", {{"password", "pw"}, {"path", work / name}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["password"], "pw#" + want) << name;
  }
  auto missing = c.post("/api/keyfile", {{"password", "pw"}, {"path", work / "absent"}});
  EXPECT_EQ(missing.status, 400);
}

}  // namespace
}  // namespace morwend::vault
