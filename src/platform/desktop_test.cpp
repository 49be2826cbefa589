/*
 * Tests the desktop helpers on files in temporary folders: mimeapps.list edits are applied twice
 * and then removed to check that a second set changes nothing and that removal restores the old
 * text, Exec quoting is compared with expected strings and undone by firstExecArg, globs from two
 * data folders are merged, and replaceFile's mode is checked under a strict umask.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/testutil.h"

namespace morwend::platform {
namespace {

using core::testing::put;
using core::testing::slurp;

// Making Morwend the default and taking it out again, on lists as other programs (and
// xdg-mime, which ends a line without ";") write them.
TEST(MimeApps, DefaultsSetAndTakenBackLeaveOtherProgramsAlone) {
  // Each case gives the file before, and its exact text after morwend.desktop is made the default
  // of a/b and c/d.
  struct Case {
    const char* name;
    std::string before;  // "-" for no file
    std::string set;     // after making it the default of a/b and c/d
  } cases[] = {
      {"no file", "-", "[Default Applications]\na/b=morwend.desktop;\nc/d=morwend.desktop;\n"},
      {"another program's line kept after ours", "[Default Applications]\na/b=other.desktop\nx/y=other.desktop\n",
       "[Default Applications]\na/b=morwend.desktop;other.desktop\nx/y=other.desktop\nc/d=morwend.desktop;\n"},
      {"ours moved to the front",
       "[Added Associations]\na/b=morwend.desktop;\n\n[Default Applications]\na/b=x.desktop;morwend.desktop;\n\n"
       "[Other]\nk=v\n",
       "[Added Associations]\na/b=morwend.desktop;\n\n[Default Applications]\na/b=morwend.desktop;x.desktop;\n"
       "c/d=morwend.desktop;\n\n[Other]\nk=v\n"},
      {"no default group yet", "[Added Associations]\ne/f=other.desktop;\n",
       "[Added Associations]\ne/f=other.desktop;\n\n[Default Applications]\na/b=morwend.desktop;\nc/d=morwend.desktop;\n"},
  };
  // Each case gets its own temporary folder, so no file carries over between cases.
  for (const auto& c : cases) {
    core::testing::TempDir dir;
    std::string file = dir / "mimeapps.list";
    if (c.before != "-") put(file, c.before);
    ASSERT_FALSE(setDefaultApp(file, "morwend.desktop", {"a/b", "c/d"})) << c.name;
    EXPECT_EQ(slurp(file), c.set) << c.name;
    // Setting again must leave the file byte for byte as the first set left it.
    ASSERT_FALSE(setDefaultApp(file, "morwend.desktop", {"a/b", "c/d"})) << c.name;
    EXPECT_EQ(slurp(file), c.set) << c.name << ": setting twice differs from once";
    auto d = defaultApps(file);
    EXPECT_EQ(d["a/b"], "morwend.desktop") << c.name;
    EXPECT_EQ(d["c/d"], "morwend.desktop") << c.name;
    ASSERT_FALSE(removeDefaultApp(file, "morwend.desktop")) << c.name;
    // Removal deletes a file that did not exist before, gives back the old text exactly, or, where
    // the list already named us after another id, leaves only that other id.
    if (c.before == "-") {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
    } else if (std::string(c.name) == "ours moved to the front") {
      // Only the default lines name us no more; the added association stays.
      EXPECT_EQ(slurp(file), "[Added Associations]\na/b=morwend.desktop;\n\n[Default Applications]\na/b=x.desktop;\n\n"
                             "[Other]\nk=v\n");
    } else {
      EXPECT_EQ(slurp(file), c.before) << c.name;
    }
  }
}

TEST(DesktopEntry, ExecArgumentsSurviveTheirQuoting) {
  struct Case {
    std::string arg, desktop, shell;
  } cases[] = {
      {"/opt/morwend/morwend-gui", "/opt/morwend/morwend-gui", "'/opt/morwend/morwend-gui'"},
      {"/opt/50%/morwend-gui", "/opt/50%%/morwend-gui", "'/opt/50%%/morwend-gui'"},
      {"/a b/it's \"x\" $HOME `y` \\z 100%F/ü", R"("/a b/it's \\"x\\" \\$HOME \\`y\\` \\\\z 100%%F/ü")",
       R"('/a b/it'\\''s "x" $HOME `y` \\z 100%%F/ü')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopExecArg(c.arg), c.desktop);
    EXPECT_EQ(shellExecArg(c.arg), c.shell);
    // The quoted argument must read back unchanged even with more arguments and a field code after
    // it.
    EXPECT_EQ(firstExecArg(desktopExecArg(c.arg) + " --shell open %F"), c.arg);
  }
}

TEST(MimeDatabase, GlobsOfTheFirstFolderThatNamesAnExtension) {
  core::testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/mime");
  std::filesystem::create_directories(dir / "sys/mime");
  // The home folder's *.zip entry should hide the system one, as the first folder that names an
  // extension decides its types.
  put(dir / "home/mime/globs2", "# comment\n50:application/x-mine:*.zip\n");
  put(dir / "sys/mime/globs2",
      "50:application/zip:*.zip\n50:application/x-compress:*.Z:cs\n50:application/x-compressed-tar:*.tar.gz\n"
      "50:text/x-readme:README*\n");
  // The no-argument overload reads these variables; they are unset afterwards, not restored to any
  // earlier value.
  setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir / "sys").c_str(), 1);
  auto g = globMimeTypes();
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(g[".zip"], std::vector<std::string>{"application/x-mine"});
  EXPECT_EQ(g[".z"], std::vector<std::string>{"application/x-compress"});
  EXPECT_EQ(g[".tar.gz"], std::vector<std::string>{"application/x-compressed-tar"});
  // Three extensions only: "README*" is not a simple extension glob.
  EXPECT_EQ(g.size(), 3u);
}

TEST(ReplaceFile, WritesTheModeWhateverTheUmask) {
  core::testing::TempDir dir;
  // A umask of 077 would strip the group and other bits from a newly created file; replaceFile's
  // chmod must bring back 0755.
  mode_t old = ::umask(077);
  // The folders a and b don't exist yet, so replaceFile must create them.
  auto err = replaceFile(dir / "a/b/script", "#!/bin/sh\n", 0755);
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/script").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(dir / "a/b/script"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace morwend::platform
