// The vault's endpoints over HTTP against an in-process server, on a vault of the
// test's own: saved passwords, the saved password that opens an archive, the key
// ring, the identity hook of route table 3, and unreadable or damaged vault files.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "core/hooks.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "gui/api.h"
#include "gui/apiclient_testutil.h"
#include "keys/keys.h"
#include "keys/text.h"
#include "testsupport/codecs.h"
#include "testsupport/formats.h"
#include "testsupport/lockformat.h"
#include "vault/keyring.h"
#include "vault/testenv.h"
#include "vault/vault.h"

namespace morwend::gui {
namespace {

using nlohmann::ordered_json;
using testing::ApiClient;
namespace fs = std::filesystem;

// The file key of the "keyed" test format, wrapped to one recipient: its listing opens
// only with an identity that unwraps it.
keys::Stanza* gStanza = nullptr;

// Runs the vault endpoints through an in-process server with its own account, config folder and
// format registry, and checks both the HTTP answers and the vault's state. SetUp registers the
// test formats, a password-locked "lock" format and keyedFormat, then adds three route tables and
// starts the server. TearDown stops the server, clears the default identity and recipient hooks
// and resets the registries. keyedFormat's reader lists one entry only when an identity from the
// open options unwraps gStanza, which shows whether an open drew on the key ring.
const core::Format& keyedFormat() {
  static const core::Format f = [] {
    core::Format f;
    f.ID = "keyed";
    f.Name = "KEYED";
    f.Category = "Test";
    f.Types = {{".keyed", "Test keyed"}};
    // Matches any input of at least 8 bytes that starts with the magic. The reader never looks at
    // the content.
    f.Magic = [](std::span<const uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), "MWKEYED1", 8) == 0; };
    f.Priority = 60;
    f.Read = [](const core::Input& in, const core::WalkFunc& fn) -> core::Error {
      std::vector<keys::IdentityPtr> ids;
      for (const auto& text : in.Opts.Identities)
        if (auto id = keys::ParseIdentity(vault::testing::bytesOf(text))) ids.push_back(*id);
      // gStanza must point at a stanza before an open reaches this. Without an identity that
      // unwraps it, the answer is ErrNoKey.
      if (!keys::Unwrap(std::span(gStanza, 1), ids)) return core::ErrNoKey;
      core::Entry e;
      e.Name = "opened.txt";
      e.Size = 0;
      return fn(e);
    };
    return f;
  }();
  return f;
}

class VaultApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the vault at the test's own account before anything else touches it.
    me.use();
    core::resetRegistriesForTest();
    testsupport::registerFormats();
    lock = testsupport::lockFormat("lock", "MWLOCK01");
    core::RegisterFormat(&lock);
    core::RegisterFormat(&keyedFormat());
    api = std::make_unique<Api>(srv, defaultCoreOps(), cfg.path(), me.home);
    srv.addRoutes(routes(*api));
    srv.addRoutes(moreRoutes(*api));
    srv.addRoutes(v3Routes(*api));
    // Start returns an error value, which must be empty. The client is built only afterwards, from
    // the server's address and token.
    ASSERT_FALSE(srv.Start());
    c = ApiClient{srv.Addr(), srv.Token()};
  }
  void TearDown() override {
    srv.Shutdown();
    // Clears the global hooks so they don't carry over into later tests.
    core::DefaultIdentities = nullptr;
    core::DefaultRecipients = nullptr;
    core::resetRegistriesForTest();
  }
  // The answer's status and error text, or its body.
  static std::string said(const testing::ApiReply& r) {
    // Error answers become the status plus the JSON-dumped error string. Any other answer gives
    // the status plus the raw body with its newline, which is why many expectations end in "\n".
    return std::to_string(r.status) + " " +
           (r.json.is_object() && r.json.contains("error") ? r.json["error"].dump() : r.body);
  }

  vault::testing::KeepEnv keep;
  vault::testing::Account me;
  core::testing::TempDir cfg, work;
  core::Format lock;
  Server srv{"0.1.0", {}};
  std::unique_ptr<Api> api;
  ApiClient c;
};

TEST_F(VaultApiTest, SavedPasswords) {
  auto list = [&] { return c.get("/api/passwords"); };
  EXPECT_EQ(list().body, "[]\n");
  // Clearing a vault that is already empty still succeeds.
  EXPECT_EQ(said(c.post("/api/passwords/remove", {{"all", true}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(said(c.post("/api/passwords/add", {{"password", "first"}, {"note", " a.zip "}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(said(c.post("/api/passwords/add", {{"password", "second"}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(said(c.post("/api/passwords/add", {{"password", ""}})), "400 \"empty password\"");
  EXPECT_EQ(said(c.get("/api/passwords/add")), "400 \"POST required\"");
  // A number where text is expected is refused by readFields; only the status is checked.
  EXPECT_EQ(said(c.post("/api/passwords/add", {{"password", 5}})).substr(0, 4), "400 ");
  auto j = list().json;
  ASSERT_EQ(j.size(), 2u) << j.dump();
  // The password added last is listed first. An entry without a note has no "note" key, and one
  // never used shows the zero time.
  EXPECT_EQ(j[0]["password"], "second");
  EXPECT_FALSE(j[0].contains("note"));
  EXPECT_EQ(j[0]["used"], "0001-01-01T00:00:00Z");
  // The note was saved trimmed of its spaces.
  EXPECT_EQ(j[1]["note"], "a.zip");
  // Removing a password the vault doesn't hold is not an error.
  EXPECT_EQ(said(c.post("/api/passwords/remove", {{"password", "absent"}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(said(c.post("/api/passwords/remove", {{"password", "second"}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(list().json.size(), 1u);
  EXPECT_EQ(said(c.post("/api/passwords/remove", {{"all", true}})), "200 {\"ok\":true}\n");
  // Clearing everything removes the passwords file itself.
  EXPECT_FALSE(fs::exists(vault::passwordsPath()));
  EXPECT_EQ(list().body, "[]\n");
  // A key file that is empty is refused with the core's text.
  core::testing::put(work / "empty.key", "");
  auto kf = c.post("/api/keyfile", {{"password", "pw"}, {"path", work / "empty.key"}});
  EXPECT_EQ(kf.status, 400);
  EXPECT_NE(kf.json.value("error", "").find("empty"), std::string::npos) << kf.body;
}

TEST_F(VaultApiTest, SavedPasswordOpensAndMovesToTheFront) {
  std::string path = work / "a.lock";
  core::testing::put(path, testsupport::lockArchive("MWLOCK01", true, "right", {{"f.txt", true, "data"}}));
  ASSERT_FALSE(vault::Add("right", ""));
  ASSERT_FALSE(vault::Add("wrong", ""));
  ASSERT_EQ(vault::Passwords(), (std::vector<std::string>{"wrong", "right"}));

  // With trySavedPasswords off, the open fails with 401 and the vault's order and use times stay
  // as they were.
  ASSERT_EQ(said(c.post("/api/settings", {{"trySavedPasswords", false}})).substr(0, 4), "200 ");
  auto r = c.post("/api/open", {{"path", path}});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(vault::Passwords(), (std::vector<std::string>{"wrong", "right"}));
  EXPECT_TRUE(vault::List().value()[1].Used.isZero());

  ASSERT_EQ(said(c.post("/api/settings", {{"trySavedPasswords", true}})).substr(0, 4), "200 ");
  // With the setting on, "right" opens the archive although it is listed second. It moves to the
  // front and gets a use time, while "wrong" stays unused.
  r = c.post("/api/open", {{"path", path}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["savedPassword"], "right");
  auto list = vault::List().value();
  EXPECT_EQ(list[0].Password, "right");
  EXPECT_FALSE(list[0].Used.isZero());
  EXPECT_TRUE(list[1].Used.isZero());
}

TEST_F(VaultApiTest, KeyRing) {
  // The name comes back trimmed, and the fields keep the order keyView sets them in, because the
  // client reads into ordered_json.
  auto made = c.post("/api/keys/new", {{"name", "  Ann "}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::vector<std::string> fields;
  for (auto& [k, v] : made.json.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"name", "public", "kind", "fingerprint", "quantumSafe", "mine"}));
  EXPECT_EQ(made.json["name"], "Ann");
  EXPECT_EQ(made.json["kind"], "Morwend (quantum-safe)");
  EXPECT_EQ(made.json["quantumSafe"], true);
  EXPECT_EQ(made.json["mine"], true);
  auto pub = keys::ParseRecipient(made.json["public"].get<std::string>());
  ASSERT_TRUE(pub);
  EXPECT_EQ(made.json["fingerprint"], keys::Fingerprint(**pub));

  auto bob = keys::Generate().value();
  struct Call {
    std::string path;
    ordered_json body;
    std::string want;  // status and error text, or just the status
  } calls[] = {
      {"/api/keys/new", {{"name", " "}}, "400 \"give the key a name\""},
      {"/api/keys/new", {{"name", "ANN"}}, "400 \"a key named \\\"ANN\\\" already exists\""},
      {"/api/keys/contact", {{"name", "Bob"}, {"public", "morwend1nonsense"}}, "400 "},
      {"/api/keys/contact", {{"name", ""}, {"public", bob->Recipient()->String()}}, "400 \"give the contact a name\""},
      {"/api/keys/contact", {{"name", "Bob"}, {"public", bob->Recipient()->String()}}, "200 "},
      {"/api/keys/contact", {{"name", "ann"}, {"public", bob->Recipient()->String()}}, "400 \"a key named"},
      {"/api/keys/import", {{"name", "Cy"}, {"secret", "not a key"}}, "400 \"not a private key"},
      {"/api/keys/import", {{"name", "Cy"}, {"secret", bob->String()}}, "200 "},
      {"/api/keys/export", {{"name", "bob"}}, "404 \"no key of yours named \\\"bob\\\"\""},
      {"/api/keys/remove", {{"name", "nobody"}}, "400 \"no key named \\\"nobody\\\"\""},
  };
  // Only as much of each answer as want holds is compared, so "200 " and "400 " check just the
  // status.
  for (const auto& k : calls) EXPECT_EQ(said(c.post(k.path, k.body)).substr(0, k.want.size()), k.want) << k.path;

  auto all = c.get("/api/keys");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.json.size(), 3u) << all.body;
  // Own keys Ann and Cy come first, then the contact Bob. Cy was imported from Bob's private key,
  // so the two rows share one public key.
  EXPECT_EQ(all.json[0]["name"], "Ann");
  EXPECT_EQ(all.json[1]["name"], "Cy");
  EXPECT_EQ(all.json[2]["name"], "Bob");
  EXPECT_EQ(all.json[2]["mine"], false);
  EXPECT_EQ(all.json[1]["public"], all.json[2]["public"]);
  EXPECT_EQ(all.body.find("MORWEND-SECRET"), std::string::npos) << "a listing never carries a private key";

  // The export lookup ignores case and returns exactly the text that was imported.
  auto ex = c.post("/api/keys/export", {{"name", "cY"}});
  ASSERT_EQ(ex.status, 200);
  EXPECT_EQ(ex.json["secret"], bob->String());
  EXPECT_EQ(said(c.post("/api/keys/remove", {{"name", "cy"}})), "200 {\"ok\":true}\n");
  EXPECT_EQ(c.get("/api/keys").json.size(), 2u);
}

// Opening the keyed file succeeds only through the key ring, because the request names no
// identity. After the key is removed, the same open is 401 with code "key".
TEST_F(VaultApiTest, OpeningWithoutIdentitiesTriesTheKeyRing) {
  auto made = c.post("/api/keys/new", {{"name", "Me"}});
  ASSERT_EQ(made.status, 200);
  auto pub = keys::ParseRecipient(made.json["public"].get<std::string>());
  ASSERT_TRUE(pub);
  std::vector<uint8_t> fileKey(32, 7);
  auto stanza = (*pub)->Wrap(fileKey);
  ASSERT_TRUE(stanza);
  // gStanza points into this test's local stanza and is reset to null at the end.
  gStanza = &*stanza;
  std::string path = work / "x.keyed";
  core::testing::put(path, "MWKEYED1");
  auto r = c.post("/api/open", {{"path", path}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["entries"][0]["n"], "opened.txt");
  ASSERT_EQ(c.post("/api/keys/remove", {{"name", "me"}}).status, 200);
  r = c.post("/api/open", {{"path", path}});
  EXPECT_EQ(said(r).substr(0, 4), "401 ");
  EXPECT_EQ(r.json["code"], "key");
  gStanza = nullptr;
}

// Each case writes the same text into both vault files, either sealed through protectInto or as
// plain bytes.
TEST_F(VaultApiTest, UnreadableAndDamagedVaults) {
  const std::string secret = "Zq-private-9";
  struct Case {
    std::string text;
    bool seal;
  } cases[] = {
      {"[{\"password\":\"" + secret + "\\u00", true},
      {"{\"mine\":[{\"name\":\"" + secret + "\",\"secret\":\"" + secret + "\u0001\"}]}", true},
      {"garbage " + secret, false},
  };
  for (const auto& k : cases) {
    for (const auto& path : {vault::passwordsPath(), vault::keysPath()}) {
      if (k.seal)
        vault::testing::protectInto(path, k.text);
      else
        core::testing::put(path, k.text);
    }
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/passwords"}, {"GET", "/api/keys"}, {"POST", "/api/keys/export"}}) {
      // The same body goes to all three targets; the GETs send it too.
      auto r = c.call(method, target, R"({"name":"x"})");
      EXPECT_EQ(r.status, 500) << target;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
      // Checking the "Zq" prefix catches a partial leak of the secret, not just the whole string.
      EXPECT_EQ(r.body.find("Zq"), std::string::npos) << r.body;
      if (!k.seal) {
        // Only the unsealed files are expected to say they can't be read on this account.
        EXPECT_NE(r.body.find("can't be read on this account"), std::string::npos) << r.body;
      }
    }
    for (const auto& [target, body] :
         std::vector<std::pair<std::string, ordered_json>>{{"/api/passwords/add", {{"password", "p"}}},
                                                           {"/api/passwords/remove", {{"password", "p"}}},
                                                           {"/api/keys/new", {{"name", "n"}}},
                                                           {"/api/keys/remove", {{"name", "n"}}}}) {
      auto r = c.post(target, body);
      // Writing endpoints must fail too, rather than overwrite a file they couldn't read.
      EXPECT_NE(r.status, 200) << target;
      EXPECT_EQ(r.body.find("Zq"), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace morwend::gui
