// The saved-password list, its protection for the user's account and the key ring,
// each test in a fake home of its own.
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/scope.h"
#include "core/text.h"
#include "keys/keys.h"
#include "keys/text.h"
#include "platform/protect.h"
#include "vault/keyring.h"
#include "vault/store.h"
#include "vault/testenv.h"

namespace morwend::vault {
namespace {

namespace fs = std::filesystem;
using core::testing::slurp;
using testing::Account;

using testing::bytesOf;
using testing::protectInto;
using testing::unprotected;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { me.use(); }
  testing::KeepEnv keep;
  Account me;
};

// "pw:note:u" per entry, u when used and - when not, joined by "|".
std::string summary() {
  auto list = List();
  if (!list) return "error: " + list.error().message();
  std::string out;
  for (const auto& e : *list) {
    if (!out.empty()) out += "|";
    out += e.Password + ":" + e.Note + ":" + (e.Used.isZero() ? "-" : "u");
  }
  return out;
}

TEST_F(VaultTest, PasswordListCases) {
  // op: a add, r remove, t touch, c clear. file: "new" (written afresh), "same" (left
  // alone) or "none" (absent afterwards).
  struct Step {
    char op;
    std::string pw, note, want, file;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"order after add and touch",
       {{'a', "one", "", "one::-", "new"},
        {'a', "two", "", "two::-|one::-", "new"},
        {'t', "one", "", "one::u|two::-", "new"},
        {'t', "three", "", "one::u|two::-", "same"}}},
      {"notes kept or trimmed",
       {{'a', "pw", "  work\t", "pw:work:-", "new"},
        {'a', "pw", "", "pw:work:-", "new"},
        {'a', "pw", " home ", "pw: home :-", "new"},
        {'a', "  ", "", "  ::-|pw: home :-", "new"}}},
      {"remove rewrites the file",
       {{'a', "x", "", "x::-", "new"}, {'r', "absent", "", "x::-", "new"}, {'r', "x", "", "", "new"}}},
      {"remove without a file writes an empty list", {{'r', "x", "", "", "new"}}},
      {"clear", {{'c', "", "", "", "none"}, {'a', "x", "", "x::-", "new"}, {'c', "", "", "", "none"}}},
  };
  for (const char* tz : {"UTC0", "IST-5:30"}) {
    core::testing::ZoneScope zone(tz);
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(tz) + ": " + k.name);
      ASSERT_FALSE(Clear());
      for (const auto& s : k.steps) {
        std::string before = slurp(passwordsPath());
        core::Error err;
        switch (s.op) {
          case 'a': err = Add(s.pw, s.note); break;
          case 'r': err = Remove(s.pw); break;
          case 't': Touch(s.pw); break;
          case 'c': err = Clear(); break;
        }
        EXPECT_FALSE(err) << s.op << " " << s.pw << ": " << err.message();
        EXPECT_EQ(summary(), s.want) << s.op << " " << s.pw;
        std::string after = slurp(passwordsPath());
        if (s.file == "none") {
          EXPECT_EQ(after, "<missing>");
        } else if (s.file == "same") {
          EXPECT_EQ(after, before);
        } else {
          EXPECT_NE(after, before) << "every save draws a fresh salt";
        }
      }
    }
    // The stored form: no "note" when empty, the zero "used", times in the local zone.
    ASSERT_FALSE(Clear());
    ASSERT_FALSE(Add("plain", ""));
    ASSERT_FALSE(Add("noted", "n"));
    Touch("noted");
    auto j = nlohmann::ordered_json::parse(unprotected(passwordsPath()));
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].size(), 3u) << j.dump();
    EXPECT_FALSE(j[1].contains("note"));
    EXPECT_EQ(j[1]["used"], "0001-01-01T00:00:00Z");
    std::vector<std::string> keys;
    for (auto& [key, v] : j[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"password", "note", "added", "used"}));
    std::regex local(std::string(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?)") +
                     (std::string(tz) == "UTC0" ? "Z" : R"(\+05:30)"));
    for (const char* f : {"added", "used"})
      EXPECT_TRUE(std::regex_match(j[0][f].get<std::string>(), local)) << j.dump();
    auto list = List();
    ASSERT_TRUE(list);
    EXPECT_GE((*list)[0].Used, (*list)[0].Added);
    EXPECT_EQ(Passwords(), (std::vector<std::string>{"noted", "plain"}));
  }
  EXPECT_EQ(Add("", "note").message(), "empty password");
}

TEST_F(VaultTest, FilesAreSealedAndPrivate) {
  ASSERT_FALSE(Add("hunter2-correct-horse", "note-battery-staple"));
  ASSERT_FALSE(AddContact("Bob", keys::Generate().value()->Recipient()->String()).err);
  for (const auto& path : {passwordsPath(), keysPath(), me.keyFile()}) {
    std::string bytes = slurp(path);
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("battery"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("Bob"), std::string::npos) << path;
    EXPECT_EQ(modeOf(path), 0600) << path;
  }
  EXPECT_EQ(modeOf(me.vaultDir), 0700);
  EXPECT_EQ(modeOf(me.data + "/morwend"), 0700);
  EXPECT_EQ(fs::file_size(me.keyFile()), 32u);
  EXPECT_FALSE(fs::exists(passwordsPath() + ".tmp"));
}

TEST_F(VaultTest, OtherAccountsAndDamageReadAsUnreadable) {
  ASSERT_FALSE(Add("secret", "work"));
  ASSERT_FALSE(AddContact("Bob", keys::Generate().value()->Recipient()->String()).err);
  const std::string pwText = "the saved passwords can't be read on this account";
  const std::string keyText = "the saved keys can't be read on this account";

  // The folder copied to another account, first one without a master key at all, then
  // one with a key of its own.
  Account other;
  fs::create_directories(other.vaultDir);
  fs::copy(me.vaultDir, other.vaultDir, fs::copy_options::recursive);
  other.use();
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    std::string pw = slurp(passwordsPath()), ks = slurp(keysPath());
    EXPECT_EQ(List().error().message(), pwText);
    EXPECT_EQ(LoadKeys().error().message(), keyText);
    EXPECT_EQ(Add("new", "").message(), pwText);
    EXPECT_EQ(Remove("secret").message(), pwText);
    Touch("secret");
    EXPECT_TRUE(Passwords().empty());
    EXPECT_EQ(NewKey("Carol").err.message(), keyText);
    EXPECT_EQ(RemoveKey("Bob").message(), keyText);
    EXPECT_FALSE(FindPublic("Bob"));
    EXPECT_EQ(slurp(passwordsPath()), pw) << "an unreadable file is never rewritten";
    EXPECT_EQ(slurp(keysPath()), ks);
  };
  check("no master key");
  EXPECT_FALSE(fs::exists(other.keyFile())) << "reading never makes a key";
  ASSERT_TRUE(platform::protectForUser(bytesOf("x"), bytesOf(kEntropy)));
  ASSERT_TRUE(fs::exists(other.keyFile()));
  check("another master key");

  // Back home, any flipped byte of a file (magic, salt, sealed text, tag) is the same.
  me.use();
  std::string good = slurp(passwordsPath());
  for (size_t at : {size_t{0}, size_t{8}, size_t{12}, good.size() / 2 + 20, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x20;
    core::testing::put(passwordsPath(), bad);
    EXPECT_EQ(List().error().message(), pwText) << at;
  }
  core::testing::put(passwordsPath(), good);
  EXPECT_EQ(summary(), "secret:work:-");
}

TEST_F(VaultTest, DamagedOrOpenMasterKeys) {
  ASSERT_FALSE(Add("secret", ""));
  std::string sealed = slurp(passwordsPath());
  // A key of the wrong length: reading fails and leaves it be; Add, which must read
  // first, neither sets it aside nor makes another.
  core::testing::put(me.keyFile(), "short");
  ::chmod(me.keyFile().c_str(), 0600);
  EXPECT_EQ(List().error().message(), "the saved passwords can't be read on this account");
  EXPECT_TRUE(Add("more", ""));
  EXPECT_EQ(slurp(me.keyFile()), "short");
  EXPECT_EQ(slurp(passwordsPath()), sealed);

  // Writing afresh (after Clear) sets the damaged key aside and makes a new one.
  ASSERT_FALSE(Clear());
  ASSERT_FALSE(Add("fresh", ""));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(me.data + "/morwend"))
    if (e.path().filename().string().starts_with("vault.key.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "short");
  EXPECT_EQ(fs::file_size(me.keyFile()), 32u);
  EXPECT_EQ(summary(), "fresh::-");

  // A key or key folder open to others is not used, nor replaced.
  std::string key = slurp(me.keyFile());
  ::chmod(me.keyFile().c_str(), 0644);
  EXPECT_EQ(List().error().message(), "the saved passwords can't be read on this account");
  ASSERT_FALSE(Clear());
  EXPECT_NE(Add("other", "").message().find("vault.key is open to other users"), std::string::npos);
  ::chmod(me.keyFile().c_str(), 0600);
  ::chmod((me.data + "/morwend").c_str(), 0755);
  EXPECT_NE(Add("other", "").message().find("morwend is open to other users"), std::string::npos);
  ::chmod((me.data + "/morwend").c_str(), 0700);
  EXPECT_FALSE(fs::exists(passwordsPath()));
  EXPECT_EQ(slurp(me.keyFile()), key);
  ASSERT_FALSE(Add("other", ""));
  EXPECT_EQ(summary(), "other::-");
}

// Without a home the vault lies in the temporary folder, which every user shares here:
// its "Morwend" is used only while it is this user's alone.
TEST_F(VaultTest, SharedTemporaryFolderOnlyWhenPrivate) {
  core::testing::TempDir tmp;
  testing::EnvScope tmpdir("TMPDIR", tmp.path());
  testing::EnvScope config("XDG_CONFIG_HOME", "");
  ::unsetenv("HOME");
  setFolder("");
  core::ScopeGuard back([&] { me.use(); });
  std::string dir = tmp / "Morwend";
  ASSERT_EQ(folder(), dir);
  EXPECT_TRUE(List().value().empty());
  ASSERT_FALSE(Add("pw", ""));
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_TRUE(fs::exists(dir + "/passwords.dat"));
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string want;
  } cases[] = {
      {"open to others", [&] { ::chmod(dir.c_str(), 0777); }, [&] { ::chmod(dir.c_str(), 0700); },
       dir + " is open to other users"},
      {"another user's", [&] { ASSERT_EQ(::chown(dir.c_str(), ::geteuid() + 1, -1), 0); },
       [&] { ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), -1), 0); }, dir + " belongs to another user"},
  };
  for (const auto& k : cases) {
    if (::geteuid() != 0 && std::string(k.name) == "another user's") continue;  // only root can give it away
    SCOPED_TRACE(k.name);
    k.spoil();
    std::string before = slurp(dir + "/passwords.dat");
    EXPECT_EQ(List().error().message(), k.want);
    EXPECT_EQ(Add("more", "").message(), k.want);
    EXPECT_TRUE(Passwords().empty());
    EXPECT_EQ(slurp(dir + "/passwords.dat"), before);
    k.mend();
  }
  EXPECT_EQ(summary(), "pw::-");
}

TEST_F(VaultTest, ConcurrentAddsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 6; i++) EXPECT_FALSE(Add("t" + std::to_string(t) + "-" + std::to_string(i), ""));
    });
  for (auto& th : threads) th.join();
  auto list = List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 48u);
  EXPECT_EQ(fs::file_size(me.keyFile()), 32u);
}

TEST_F(VaultTest, FailedRenameKeepsTheOldFile) {
  ASSERT_FALSE(Add("kept", ""));
  std::string before = slurp(passwordsPath());
  renameFile = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  core::Error err = Add("lost", "");
  renameFile = ::rename;
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_EQ(slurp(passwordsPath()), before);
  EXPECT_EQ(summary(), "kept::-");
  EXPECT_TRUE(fs::exists(passwordsPath() + ".tmp")) << "a failed step leaves its .tmp";
  ASSERT_FALSE(Add("next", ""));
  EXPECT_EQ(modeOf(passwordsPath()), 0600);
  EXPECT_EQ(summary(), "next::-|kept::-");
}

// A valid protected file whose JSON is damaged: the error keeps the parser's words and
// position and never a byte of the text.
TEST_F(VaultTest, JSONErrorsQuoteNoBytes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"([{"password":"SeCrEt-1\u00)", "parse error at line 1, column"},
      {"[{\"password\":\"SeCrEt-2\x01\"}]", "invalid string: control character"},
      {R"([{"password":"x"}, SeCrEt3])", "invalid literal"},
      {R"([{"password":"x"} "SeCrEt-4"])", "unexpected string literal; expected ']'"},
      {R"([{"password":"SeCrEt-5)", "missing closing quote"},
      {R"({"mine":[{"name":"SeCrEt-6","secret":5}]})", "a text is not a JSON string"},
      {R"([{"password":"SeCrEt-7","added":"SeCrEt-7"}])", "a time is not RFC 3339 text"},
  };
  for (const auto& k : cases) {
    protectInto(passwordsPath(), k.text);
    protectInto(keysPath(), k.text);
    std::string both = List().error().message() + "\n" + LoadKeys().error().message();
    EXPECT_EQ(both.find("SeCrEt"), std::string::npos) << both;
    EXPECT_EQ(both.find("last read"), std::string::npos) << both;
    EXPECT_NE(both.find(k.want), std::string::npos) << both;
  }
  // A quoted text that imitates the parser's own tail is still left out.
  std::string what =
      "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing "
      "value - invalid literal; last read: 'SeCrEt'; expected ']'''; expected end of input";
  EXPECT_EQ(jsonError(what).message(),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
            "invalid literal; expected end of input");
}

TEST_F(VaultTest, KeyNamesAndLists) {
  auto pub = [] { return keys::Generate().value()->Recipient()->String(); };
  EXPECT_EQ(NewKey(" \t ").err.message(), "give the key a name");
  EXPECT_EQ(AddContact("  ", pub()).err.message(), "give the contact a name");
  EXPECT_FALSE(fs::exists(keysPath()));

  // A name taken in either list blocks the other, case ignored both ways.
  struct Clash {
    std::string first, second;
  } clashes[] = {{"Alice", "alice"}, {"alice", "Alice"}, {"\u00c9mile", "\u00e9mile"}, {"\u00e9mile", "\u00c9mile"}};
  for (bool contactFirst : {false, true}) {
    for (const auto& k : clashes) {
      SCOPED_TRACE(k.first + " then " + k.second);
      auto a = contactFirst ? AddContact(k.first, pub()) : NewKey(k.first);
      ASSERT_FALSE(a.err) << a.err.message();
      auto b = contactFirst ? NewKey(k.second) : AddContact(k.second, pub());
      EXPECT_EQ(b.err.message(), "a key named " + core::quote(k.second) + " already exists");
      ASSERT_FALSE(RemoveKey(k.first));
    }
  }
  struct Fold {
    const char *a, *b;
    bool same;
  } folds[] = {{"K", "\u212a", true},
               {"s", "\u017f", true},
               {"\u00b5", "\u03bc", true},
               {"\u1e9e", "\u00df", true},
               {"Stra\u00dfe", "STRASSE", false},
               {"\u0130", "i", false},
               {"\xff", "\xfe", false},
               {"\xff", "\xef\xbf\xbd", false},
               {"ab", "a", false}};
  for (const auto& f : folds) EXPECT_EQ(sameName(f.a, f.b), f.same) << f.a << " " << f.b;

  // Mine is looked through before the contacts; both go when a name matches both.
  auto mine = NewKey("Dana");
  ASSERT_FALSE(mine.err);
  auto theirs = keys::Generate().value()->Recipient()->String();
  auto upper = theirs;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto contact = AddContact("  Erin ", "  " + upper + "\n");
  ASSERT_FALSE(contact.err) << contact.err.message();
  EXPECT_EQ(contact.key.Name, "Erin");
  EXPECT_EQ(contact.key.Public, theirs) << "contacts are stored in the canonical text";
  EXPECT_EQ(FindPublic("dana"), mine.key.Public);
  EXPECT_EQ(FindPublic("ERIN"), theirs);
  EXPECT_FALSE(FindPublic("Frank"));
  EXPECT_EQ(Identities(), std::vector<std::string>{mine.key.Secret});
  ASSERT_TRUE(keys::ParseIdentity(bytesOf(mine.key.Secret)));

  // Written with no contacts, "contacts" is null and reads back empty.
  ASSERT_FALSE(RemoveKey("erin"));
  auto j = nlohmann::json::parse(unprotected(keysPath()));
  EXPECT_TRUE(j["contacts"].is_null()) << j.dump();
  EXPECT_EQ(j["mine"][0].size(), 4u);
  auto ring = LoadKeys();
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->Contacts.empty());
  ASSERT_EQ(ring->Mine.size(), 1u);
  EXPECT_EQ(ring->Mine[0].Secret, mine.key.Secret);

  // A ring holding one name twice (as two programs writing at once can leave it): the
  // name removes both. An absent name leaves the file as it was.
  nlohmann::json two = {{"mine", {{{"name", "Gus"}, {"secret", mine.key.Secret}, {"public", mine.key.Public}}}},
                        {"contacts", {{{"name", "gUS"}, {"public", theirs}}, {{"name", "Hal"}, {"public", theirs}}}}};
  protectInto(keysPath(), two.dump());
  ASSERT_FALSE(RemoveKey("GUS"));
  ring = LoadKeys();
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->Mine.empty());
  ASSERT_EQ(ring->Contacts.size(), 1u);
  EXPECT_EQ(ring->Contacts[0].Name, "Hal");
  EXPECT_TRUE(ring->Contacts[0].Added.isZero());
  std::string before = slurp(keysPath());
  EXPECT_EQ(RemoveKey("nobody").message(), "no key named \"nobody\"");
  EXPECT_EQ(slurp(keysPath()), before);
}

}  // namespace
}  // namespace morwend::vault
