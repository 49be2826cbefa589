// Tests and benchmarks only: a throwaway OpenSSH sshd on a loopback port with a fresh
// host key, serving one account (the current user) with a fresh key pair through the
// SFTP subsystem given (internal-sftp, or a scripted one); and a throwaway account
// that signs in by password.
#pragma once

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/testutil.h"
#include "remote/nginx_testutil.h"

namespace morwend::remote::testing {

inline constexpr const char* kSshd = "/usr/sbin/sshd";

class Sshd {
 public:
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  Sshd() = default;
  ~Sshd() { stopServer(pid_); }

  // Starts sshd with the subsystem command line (empty: internal-sftp starting in
  // www(); "none": no SFTP service), signing in by password too when asked; the
  // reason it could not start otherwise.
  std::string start(const std::string& subsystem = "", bool passwords = false) {
    if (::access(kSshd, X_OK) != 0) return "sshd is not installed (run scripts/setup)";
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/home/.ssh");
    // sshd wants its privilege-separation folder when it runs as root.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    const std::string keys = fmt::format(
        "cd {0} && ssh-keygen -q -t ed25519 -N '' -C host -f hostkey && "
        "ssh-keygen -q -t ed25519 -N '' -C user -f home/.ssh/id_ed25519 && "
        "cp home/.ssh/id_ed25519.pub authorized_keys",
        d);
    if (std::system(("(" + keys + ") >" + d + "/setup.log 2>&1").c_str()) != 0) {
      return "ssh-keygen failed: " + core::testing::slurp(d + "/setup.log");
    }
    port_ = freePort();
    std::string sub = subsystem.empty() ? "internal-sftp -d " + d + "/www" : subsystem;
    sub = sub == "none" ? "" : "Subsystem sftp " + sub + "\n";
    // A scripted service runs through the account's shell; bash reads ~/.bashrc for a
    // command of sshd's unless it counts itself nested, and a heavy ~/.bashrc would slow
    // every connection by seconds.
    std::string conf = fmt::format(
        "Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/hostkey\nPidFile {d}/sshd.pid\n"
        "AuthorizedKeysFile {d}/authorized_keys\nPasswordAuthentication {pw}\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nStrictModes no\nPermitRootLogin yes\nLogLevel ERROR\nSetEnv SHLVL=1\n{sub}",
        fmt::arg("port", port_), fmt::arg("d", d), fmt::arg("sub", sub), fmt::arg("pw", passwords ? "yes" : "no"));
    core::testing::put(d + "/sshd_config", conf);
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      std::string log = d + "/sshd.log";
      std::freopen(log.c_str(), "w", stderr);
      ::execl(kSshd, kSshd, "-D", "-e", "-f", (d + "/sshd_config").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    return awaitListening(pid_, {port_}, d + "/sshd.log");
  }

  std::string www() const { return dir_ / "www"; }
  // Lets other accounts reach www() and read what is put there.
  void shareWww() const {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(www(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  // The client's home folder, with its key pair in .ssh.
  std::string home() const { return dir_ / "home"; }
  std::string hostKeyPub() const { return dir_ / "hostkey.pub"; }
  // Lets the public key (a .pub file's text) sign in too.
  void authorize(const std::string& pub) const {
    core::testing::put(dir_ / "authorized_keys", core::testing::slurp(dir_ / "authorized_keys") + pub);
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return fmt::format("sftp://{}:{}{}", host, port_, path);
  }
  // The account the server serves: the user running the tests.
  static std::string user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
  }

 private:
  core::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A throwaway local account with a password, for signing in by password; removed
// with its object. Needs root and the shadow tools.
class Account {
 public:
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  Account() : name_(fmt::format("mwsftp{}", ::getpid())) {}
  ~Account() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }

  // Makes the account; the reason it could not otherwise.
  std::string make(const std::string& password) {
    if (::geteuid() != 0) return "making a test account needs root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/sbin/userdel"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    // A leftover of a run that was killed has the same name.
    (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    if (std::system(("useradd -M -N -d /nonexistent -s /bin/sh " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
      return "useradd failed";
    }
    made_ = true;
    std::FILE* p = ::popen("chpasswd", "w");
    if (!p) return "chpasswd failed";
    std::fprintf(p, "%s:%s\n", name_.c_str(), password.c_str());
    return ::pclose(p) == 0 ? "" : "chpasswd failed";
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace morwend::remote::testing
