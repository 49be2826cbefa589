// WARC files that wget writes while mirroring a local site served by python's http.server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/testutil.h"
#include "formats/peertool.h"
#include "formats/warc.h"

namespace morwend::formats {
namespace {

using core::Error;
using Got = testing::Member;
using testing::openAndCollect;
using testing::sh;
namespace fs = std::filesystem;

// python3 -m http.server on an ephemeral port in a folder; stopped when destroyed.
class SiteServer {
 public:
  // Forks a child whose standard output feeds a pipe and whose standard error goes to /dev/null.
  // The child runs the server on port 0, so the OS picks a free port. The parent reads the first
  // line the child prints and takes the port from it. If the pipe, the chdir or the exec fails,
  // port_ stays 0.
  explicit SiteServer(const std::string& dir) {
    int fds[2];
    // If the pipe fails, pid_ stays -1, so the destructor has nothing to stop.
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      // The server's request log goes to standard error, which is discarded here.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(fds[0]);
      // On failure the child exits with 127 and prints nothing, so the parent reads end-of-file
      // and leaves port_ at 0.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // python3 is run with -u, so this banner line reaches the pipe without waiting on buffering.
    size_t at = line.find(" port ");
    // atoi stops at the first non-digit, so " port 41234 (" gives 41234.
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  }
  // SIGTERM stops the server, and waitpid reaps the child so no zombie is left.
  ~SiteServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class WarcPeer : public testing::WithFormats {
 protected:
  core::testing::TempDir d_;
};

TEST_F(WarcPeer, ReadsWhatWgetRecords) {
  MORWEND_NEED_TOOL(wget, "wget");
  // The absolute path is checked because SiteServer execs /usr/bin/python3 directly.
  if (!fs::exists("/usr/bin/python3")) GTEST_FAIL() << "no /usr/bin/python3 (run scripts/setup)";
  fs::create_directories(d_ / "site/sub");
  core::testing::put(d_ / "site/a.txt", "alpha\n");
  // The space and the '#' have to be escaped in the URL, yet the member is expected under the
  // plain name.
  core::testing::put(d_ / "site/odd name #1.txt", "spaces and a hash\n");
  auto noise = core::testing::noise(100000, 17);
  core::testing::put(d_ / "site/sub/b.bin", std::string(noise.begin(), noise.end()));
  SiteServer server(d_ / "site");
  ASSERT_GT(server.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(server.port());

  // The same site is mirrored twice, into a plain WARC and a gzip one.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    std::string dir = gz ? "gz" : "plain";
    fs::create_directories(d_ / dir);
    std::string base = d_ / dir, site = base + "/" + host;
    // -r -np recurses without climbing above the root. wget runs in base and writes s.warc or
    // s.warc.gz there, with the mirrored files under base/host.
    sh(wget + " -q --warc-file=s " + (gz ? "" : "--no-warc-compression ") + "-r -np http://" + host + "/", base);
    std::string file = base + (gz ? "/s.warc.gz" : "/s.warc");
    std::vector<Got> got;
    std::string format;
    // openAndCollect reports the detected format and fills got with the members.
    Error err = openAndCollect(file, got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "warc");

    // Every file wget saved is a member with the same bytes, under the same path.
    std::map<std::string, std::string> saved;
    // Keys are host/relative-path, the form the WARC member names take.
    for (auto& e : fs::recursive_directory_iterator(site))
      if (e.is_regular_file())
        saved[host + "/" + fs::relative(e.path(), site).string()] = core::testing::slurp(e.path().string());
    // Confirms the recursion reached the subfolder and that the root page was saved as index.html.
    EXPECT_TRUE(saved.count(host + "/sub/b.bin"));
    EXPECT_TRUE(saved.count(host + "/index.html"));
    for (const auto& [name, data] : saved) {
      const Got* m = testing::findMember(got, name);
      ASSERT_TRUE(m) << name;
      EXPECT_EQ(m->Data, data) << name;
      EXPECT_EQ(m->Size, static_cast<int64_t>(data.size())) << name;
    }
    const Got* odd = testing::findMember(got, host + "/odd name #1.txt");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->Data, "spaces and a hash\n");
  }
}

}  // namespace
}  // namespace morwend::formats
