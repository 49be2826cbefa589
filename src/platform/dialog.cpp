#include "platform/dialog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/registry.h"
#include "platform/dialogscript.h"
#include "platform/dialogterm.h"
#include "platform/process.h"

namespace morwend::platform {

namespace {

// The dialog program, or empty when there is none or no display to show it on.
std::string dialogProgram() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return {};
  return findOnPath("zenity");
}

struct Ran {
  int status = -1;
  std::string out;  // without its last line end
};

// Runs the dialog program with the arguments; ErrDialogUnsupported when there is none.
core::Result<Ran> runDialog(std::vector<std::string> args) {
  std::string prog = dialogProgram();
  if (prog.empty()) return core::fail(ErrDialogUnsupported);
  args.insert(args.begin(), prog);
  auto r = runOutput(args);
  if (!r) return core::fail(r.error());
  Ran ran{r->Status, std::move(r->Out)};
  if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran;
}

// Exit 1 is the program's cancel, "No" or a closed window, except that a press of the
// extra button also ends it with 1, printing the button's label.
Answered answered(std::vector<std::string> args, const std::string& extraLabel) {
  if (!extraLabel.empty()) args.push_back("--extra-button=" + extraLabel);
  auto r = runDialog(std::move(args));
  if (!r) return {Answer::Unsupported, ""};
  if (r->status == 0) return {Answer::OK, std::move(r->out)};
  if (r->status == 1) return {!extraLabel.empty() && r->out == extraLabel ? Answer::Extra : Answer::Cancelled, ""};
  return {Answer::Unsupported, ""};
}

std::vector<std::string> buttons(std::vector<std::string> labels, const std::string& extra) {
  if (!extra.empty()) labels.push_back(extra);
  return labels;
}

std::string orDefault(const std::string& label, const char* own) { return label.empty() ? own : label; }

Answer box(const char* kind, const std::string& title, const std::string& text, const std::string& extraLabel) {
  if (scripted::active()) return scripted::ask(kind, title, text, buttons({"OK"}, extraLabel)).answer;
  Answered a = answered({std::string("--") + kind, "--no-markup", "--title=" + title, "--text=" + text}, extraLabel);
  if (a.answer != Answer::Unsupported) return a.answer;
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  return Answer::OK;
}

// A pattern matching the extension's letters in either case ("*.[zZ][iI][pP]"): the
// file chooser's patterns themselves heed case.
std::string anyCase(const std::string& glob) {
  std::string out;
  for (char c : glob) {
    char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += lo == up ? std::string(1, c) : std::string{'[', lo, up, ']'};
  }
  return out;
}

// Writes one whole line or nothing: lines stay under the pipe's atomic size, and a
// dialog too busy to read them misses an update rather than stalling the work. A
// dialog that has gone raises no SIGPIPE here.
void writeLine(int fd, std::string line) {
  if (line.size() > 1024) {
    size_t cut = 1023;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
    line.resize(cut);
    line += '\n';
  }
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// zenity's progress dialog reads its state from standard input, one line each: a number
// is the percentage, "#" and a text the text. Its end before we close it is the user's
// cancel.
class ZenityProgress final : public ProgressDialog {
 public:
  ZenityProgress(Process proc, int fd, int64_t maximum) : proc_(std::move(proc)), fd_(fd), max_(maximum) {
    watcher_ = std::thread([this] { watch(); });
  }
  ~ZenityProgress() override {
    close();
    watcher_.join();
  }
  void setText(const std::string& text) override {
    // The dialog undoes backslash escapes in the text; a line end would end the line.
    std::string line = "#";
    for (char c : text) {
      if (c == '\\')
        line += "\\\\";
      else
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    send(line + "\n");
  }
  void setValue(int64_t value) override {
    if (max_ < 1) return;
    send(std::to_string(std::clamp<int64_t>(value, 0, max_) * 100 / max_) + "\n");
  }
  std::stop_token done() const override { return user_.get_token(); }
  void close() override {
    std::unique_lock l(mu_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // The end of its input makes it finish the bar and close; one that stays open
    // after that is ended.
    if (!cv_.wait_for(l, std::chrono::seconds(1), [&] { return exited_; })) ::kill(proc_.pid(), SIGTERM);
  }

 private:
  void send(const std::string& line) {
    std::lock_guard l(mu_);
    if (fd_ >= 0 && !exited_) writeLine(fd_, line);
  }
  void watch() {
    // Waits for the end without reaping, so the pid stays ours while close() may still
    // signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(proc_.pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard l(mu_);
      exited_ = true;
      if (fd_ >= 0) user_.request_stop();
    }
    cv_.notify_all();
    proc_.wait();
  }

  Process proc_;
  int fd_;
  const int64_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  std::stop_source user_;
  std::thread watcher_;
};

}  // namespace

core::Error answerError(Answer a) {
  switch (a) {
    case Answer::OK:
    case Answer::Extra: return {};
    case Answer::Cancelled: return ErrDialogCancelled;
    case Answer::Unsupported: break;
  }
  return ErrDialogUnsupported;
}

std::vector<std::string> globsFromRegistry() { return globsOf(core::AllTypes()); }

std::vector<std::string> globsOf(const std::vector<core::TypeInfo>& types) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& t : types) {
    std::string g = "*";
    for (char c : t.Ext) g += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(g).second) out.push_back(std::move(g));
  }
  return out;
}

core::Result<std::vector<std::string>> showDialog(const std::string& kind, const std::string& title,
                                                  const std::string& start) {
  std::vector<std::string> args{"--file-selection", "--title=" + title};
  if (kind == "save") {
    args.insert(args.end(), {"--save", "--confirm-overwrite"});
  } else if (kind == "openFiles") {
    args.insert(args.end(), {"--multiple", "--separator=\n"});
  } else if (kind == "openFolder") {
    args.push_back("--directory");
  } else if (kind == "openArchive") {
    std::string patterns;
    for (const auto& g : globsFromRegistry()) patterns += " " + anyCase(g);
    args.insert(args.end(),
                {"--file-filter=Archives and compressed files |" + patterns, "--file-filter=All files | *"});
  } else {
    return core::fail(core::newError("unknown dialog"));
  }
  if (!start.empty()) args.insert(args.end(), {"--filename=" + start});
  auto r = runDialog(std::move(args));
  if (!r) return core::fail(core::is(r.error(), ErrDialogUnsupported) ? ErrNoNativeDialog : r.error());
  if (r->status == 1) return core::fail(ErrDialogCancelled);
  if (r->status != 0) return core::fail(core::newError("the dialog ended with status " + std::to_string(r->status)));
  std::vector<std::string> paths;
  size_t at = 0;
  while (at <= r->out.size()) {
    size_t end = r->out.find('\n', at);
    if (end == std::string::npos) end = r->out.size();
    if (end > at) paths.push_back(r->out.substr(at, end - at));
    at = end + 1;
  }
  if (paths.empty()) return core::fail(ErrDialogCancelled);
  return paths;
}

Answered askPassword(const std::string& title, const std::string& okLabel) {
  if (scripted::active()) return scripted::ask("password", title, "", {orDefault(okLabel, "OK")});
  std::vector<std::string> args{"--password", "--title=" + title};
  if (!okLabel.empty()) args.push_back("--ok-label=" + okLabel);
  Answered a = answered(std::move(args), "");
  if (a.answer == Answer::Unsupported && terminal::active()) return terminal::askPassword(title);
  return a;
}

Answer askQuestion(const std::string& title, const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, const std::string& extraLabel) {
  if (scripted::active())
    return scripted::ask("question", title, text,
                         buttons({orDefault(okLabel, "OK"), orDefault(cancelLabel, "Cancel")}, extraLabel))
        .answer;
  std::vector<std::string> args{"--question", "--no-markup", "--title=" + title, "--text=" + text};
  if (!okLabel.empty()) args.push_back("--ok-label=" + okLabel);
  if (!cancelLabel.empty()) args.push_back("--cancel-label=" + cancelLabel);
  Answer a = answered(std::move(args), extraLabel).answer;
  if (a == Answer::Unsupported && terminal::active())
    return terminal::askQuestion(title, text, okLabel, cancelLabel, extraLabel);
  return a;
}

Answered pickFolder(const std::string& title, const std::string& start) {
  if (scripted::active()) return scripted::ask("folder", title, start, {});
  std::vector<std::string> args{"--file-selection", "--directory", "--title=" + title};
  // The chooser opens a folder given with a trailing slash, and selects one given without.
  if (!start.empty()) args.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
  Answered a = answered(std::move(args), "");
  if (a.answer == Answer::Unsupported && terminal::active()) return terminal::pickFolder(title, start);
  return a;
}

Answer showInfo(const std::string& title, const std::string& text, const std::string& extraLabel) {
  return box("info", title, text, extraLabel);
}

Answer showError(const std::string& title, const std::string& text, const std::string& extraLabel) {
  return box("error", title, text, extraLabel);
}

core::Result<std::unique_ptr<ProgressDialog>> openProgress(const std::string& title, int64_t maximum) {
  if (scripted::active()) {
    auto p = scripted::progress(title, maximum);
    if (!p) return core::fail(ErrDialogUnsupported);
    return p;
  }
  std::string prog = dialogProgram();
  if (prog.empty()) {
    if (terminal::active()) return terminal::progress(title, maximum);
    return core::fail(ErrDialogUnsupported);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(core::osError("pipe", prog));
  auto p = Process::start({prog, "--progress", "--title=" + title, "--auto-close"}, fds[0]);
  ::close(fds[0]);
  if (!p) {
    ::close(fds[1]);
    return core::fail(p.error());
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ProgressDialog>(std::make_unique<ZenityProgress>(std::move(*p), fds[1], maximum));
}

void closeWithin(std::shared_ptr<ProgressDialog> dlg, std::chrono::milliseconds wait) {
  struct Flag {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto f = std::make_shared<Flag>();
  std::thread([dlg = std::move(dlg), f] {
    dlg->close();
    std::lock_guard l(f->m);
    f->done = true;
    f->cv.notify_all();
  }).detach();
  std::unique_lock l(f->m);
  f->cv.wait_for(l, wait, [&] { return f->done; });
}

core::Error reveal(const std::string& given) {
  // Absolute, so no path can read as an option of the opener.
  std::error_code ec;
  std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
  if (ec || given.empty()) return core::newError("reveal: no path given");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::osError("stat", path);
  // File managers here take no "select this file" request that works everywhere, so a
  // file shows as its folder.
  if (S_ISDIR(st.st_mode)) return openWithDefault(path);
  std::string dir = std::filesystem::path(path).parent_path().string();
  return openWithDefault(dir);
}

core::Error revealSelected(const std::string& path) {
  if (scripted::active()) {
    scripted::reveal(path);
    return {};
  }
  return reveal(path);
}

}  // namespace morwend::platform
