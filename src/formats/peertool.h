// Test harness for running peer tools (7zz, bsdtar, iconv, zip, ...) as oracles:
// finding them on PATH, failing the test when one is missing, running one in a
// folder with given input and capturing what it prints. Tests only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/codecs.h"
#include "core/io.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"

namespace morwend::formats::testing {

// A test that opens and writes archives through the core: the stream codecs and every
// archive format are registered afresh for each test and cleared after it.
class WithFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    core::resetRegistriesForTest();
    codecs::registerAll();
    registerAll();
  }
  void TearDown() override { core::resetRegistriesForTest(); }
};

// Every file, folder and link under root, by path relative to it: file content, "<dir>"
// or "-> target".
inline std::map<std::string, std::string> treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = core::testing::slurp(it->path().string());
  }
  return out;
}

// The full path of the first of names found on PATH, or empty.
inline std::string findTool(std::initializer_list<std::string_view> names) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view name : names) {
    for (size_t i = 0; i <= dirs.size();) {
      size_t j = dirs.find(':', i);
      if (j == std::string_view::npos) j = dirs.size();
      std::string dir(dirs.substr(i, j - i));
      std::string full = (dir.empty() ? "." : dir) + "/" + std::string(name);
      struct stat st;
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
      i = j + 1;
    }
  }
  return {};
}

// In a TEST body: binds var to the tool's path, or fails the test with a message naming
// the missing tool: scripts/setup installs every tool the tests use, so a missing one is a
// broken set-up, not a reason to pass.
#define MORWEND_NEED_TOOL(var, ...)                                                      \
  std::string var = ::morwend::formats::testing::findTool({__VA_ARGS__});                \
  if (var.empty()) {                                                                     \
    GTEST_FAIL() << "peer tool not on PATH: " << #__VA_ARGS__ << " (run scripts/setup)"; \
  }

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed; -1 when it could not start
  std::string out, err;
  bool ok() const { return status == 0; }
};

// Runs argv (argv[0] searched on PATH) in dir (empty: the current folder) with input
// on its standard input, and captures its standard output and error.
inline RunResult runTool(const std::vector<std::string>& argv, const std::string& dir = {},
                         std::string_view input = {}) {
  RunResult res;
  core::testing::TempDir scratch;
  std::string in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  core::testing::put(in, input);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return res;
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return res;
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.out = core::testing::slurp(out);
  res.err = core::testing::slurp(err);
  return res;
}

// Runs cmd through sh in dir and returns what it prints; a failing command fails the test.
inline std::string sh(const std::string& cmd, const std::string& dir) {
  auto r = runTool({"sh", "-c", cmd}, dir);
  EXPECT_TRUE(r.ok()) << cmd << "\n" << r.err << r.out;
  return r.out;
}

// One member as a walk through the core shows it, with its data.
struct Member {
  std::string Name;
  core::EntryType Type = core::EntryType::File;
  int64_t Size = 0;
  uint32_t Mode = 0;
  core::Time ModTime;
  std::string Link, Method;
  std::string Data;
};

// Collects every member into out, reading the data of those that have any unless it
// is larger than readLimit; the first member that fails to read ends the walk.
inline core::WalkFunc collectMembers(std::vector<Member>& out,
                                     int64_t readLimit = std::numeric_limits<int64_t>::max()) {
  return [&out, readLimit](const core::Entry& e) -> core::Error {
    Member m{e.Name, e.Type, e.Size, e.Mode, e.ModTime, e.Link, e.Method, {}};
    if (e.Open && e.Size <= readLimit) {
      auto r = e.Open();
      if (!r) return r.error();
      auto d = core::readAll(**r);
      (void)(*r)->close();
      if (!d) return d.error();
      m.Data.assign(d->begin(), d->end());
    }
    out.push_back(std::move(m));
    return {};
  };
}

// A random-access input over bytes in memory.
inline core::Input memInput(std::string_view data, std::string name = "in") {
  core::Input in;
  auto r = std::make_shared<core::BytesReader>(data);
  in.ReaderAt = r;
  in.Size = r->size();
  in.Name = std::move(name);
  return in;
}

// What a format reader gave for one input: its members and its error.
struct ReadResult {
  std::vector<Member> got;
  core::Error err;
};
inline ReadResult readMembers(const std::function<core::Error(const core::Input&, const core::WalkFunc&)>& read,
                              const core::Input& in) {
  ReadResult r;
  r.err = read(in, collectMembers(r.got));
  return r;
}

// Opens path through the core, as the program does, and collects its members; format,
// when given, receives the ID of the archive format it was opened as.
inline core::Error openAndCollect(const std::string& path, std::vector<Member>& out, std::string* format = nullptr,
                                  int64_t readLimit = std::numeric_limits<int64_t>::max()) {
  auto o = core::Open(path);
  if (!o) return o.error();
  if (format) *format = o->Chain.Format ? o->Chain.Format->ID : "";
  core::Error err = o->Walk(collectMembers(out, readLimit));
  (void)o->Close();
  return err;
}

// Reads a member's data into data, or, when that fails, the error's message into err:
// for tests that look at every member, the failing ones among them.
inline void readMemberData(const core::Entry& e, std::string& data, std::string& err) {
  auto r = e.Open();
  if (!r) {
    err = r.error().message();
    return;
  }
  auto d = core::readAll(**r);
  if (d)
    data.assign(d->begin(), d->end());
  else
    err = d.error().message();
  (void)(*r)->close();
}

// The member called name, or null.
inline const Member* findMember(const std::vector<Member>& v, std::string_view name) {
  for (const auto& m : v)
    if (m.Name == name) return &m;
  return nullptr;
}

// A small checked-in fixture: src/<pkg>/testdata/<name>. Only for inputs that no
// available tool can make; generate the others at test time with the tool.
inline std::string fixturePath(const std::string& pkg, const std::string& name) {
  const char* root = std::getenv("MORWEND_SOURCE_DIR");
#ifdef MORWEND_SOURCE_DIR
  if (!root) root = MORWEND_SOURCE_DIR;
#endif
  return std::string(root ? root : ".") + "/src/" + pkg + "/testdata/" + name;
}

}  // namespace morwend::formats::testing
