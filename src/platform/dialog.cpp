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
#include <optional>
#include <set>
#include <thread>

#include "core/registry.h"
#include "platform/dialogscript.h"
#include "platform/dialogterm.h"
#include "platform/process.h"

namespace morwend::platform {

namespace {

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

// What a dialog program says on standard error when the display named to it can't be
// reached: GTK's and Qt's words.
bool displayUnreachable(const std::string& err) {
  for (const char* said : {"cannot open display", "Failed to open display", "could not connect to display",
                           "Could not connect to any X display"})
    if (err.find(said) != std::string::npos) return true;
  return false;
}

enum class Shower { None, Zenity, KDialog };

struct DialogProgram {
  Shower kind = Shower::None;
  std::string path;
};

// The program chosen for the environment it was chosen in: the display, and PATH.
struct Chosen {
  std::string env;
  DialogProgram prog;
};
std::mutex chosenMu;
std::optional<Chosen> chosen;

std::string dialogEnv() {
  std::string env;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "PATH"}) {
    const char* s = std::getenv(v);
    env += std::string(s ? s : "") + '\n';
  }
  return env;
}

// zenity, else kdialog; each asked for its version first, which makes it reach the
// display: a display that is set but isn't there counts as none, so that no dialog that
// can't show is ever taken for the user's cancel.
DialogProgram probe() {
  for (auto [kind, name] : {std::pair{Shower::Zenity, "zenity"}, std::pair{Shower::KDialog, "kdialog"}}) {
    std::string path = findOnPath(name);
    if (path.empty()) continue;
    auto r = runOutput({path, "--version"}, true);
    if (r && r->Status == 0) return {kind, path};
    if (r && displayUnreachable(r->Err)) return {};
  }
  return {};
}

// The dialog program, or none when there is none or no display to show it on.
DialogProgram dialogProgram() {
  if (!hasDisplay()) return {};
  std::string env = dialogEnv();
  std::lock_guard l(chosenMu);
  if (!chosen || chosen->env != env) chosen = Chosen{env, probe()};
  return chosen->prog;
}

// The display went away since the probe: no program is tried again.
void displayLost() {
  std::lock_guard l(chosenMu);
  if (chosen) chosen->prog = {};
}

struct Ran {
  int status = -1;
  std::string out;  // without its last line end
};

// Runs the dialog program with the arguments; none when it could not show the dialog.
std::optional<Ran> runDialog(const DialogProgram& prog, std::vector<std::string> args) {
  if (prog.kind == Shower::None) return std::nullopt;
  args.insert(args.begin(), prog.path);
  // Its standard error is kept: it tells a display that can't be reached from a cancel,
  // which both end with status 1, and the toolkits' chatter stays off ours. A dialog
  // still open when the program ends goes with it.
  auto r = runOutput(args, true, true);
  if (!r || r->Status < 0) return std::nullopt;
  if (r->Status != 0 && displayUnreachable(r->Err)) {
    displayLost();
    return std::nullopt;
  }
  Ran ran{r->Status, std::move(r->Out)};
  if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran;
}

// zenity: exit 1 is its cancel, "No" or a closed window, except that a press of the
// extra button also ends it with 1, printing the button's label.
Answered zenityAnswer(const std::optional<Ran>& r, const std::string& extraLabel) {
  if (!r) return {Answer::Unsupported, ""};
  if (r->status == 0) return {Answer::OK, r->out};
  if (r->status == 1) return {!extraLabel.empty() && r->out == extraLabel ? Answer::Extra : Answer::Cancelled, ""};
  return {Answer::Unsupported, ""};
}

// kdialog: 0 is the first button, 1 the second ("No", which carries the extra label
// where there is one), 2 the cancel button of a three-button box and a closed window.
Answered kdialogAnswer(const std::optional<Ran>& r, bool extra) {
  if (!r) return {Answer::Unsupported, ""};
  if (r->status == 0) return {Answer::OK, r->out};
  if (r->status == 1) return {extra ? Answer::Extra : Answer::Cancelled, ""};
  if (r->status == 2) return {Answer::Cancelled, ""};
  return {Answer::Unsupported, ""};
}

Answered ask(const DialogProgram& prog, std::vector<std::string> zenity, std::vector<std::string> kdialog,
             const std::string& extraLabel) {
  if (prog.kind == Shower::KDialog) return kdialogAnswer(runDialog(prog, std::move(kdialog)), !extraLabel.empty());
  if (!extraLabel.empty()) zenity.push_back("--extra-button=" + extraLabel);
  return zenityAnswer(runDialog(prog, std::move(zenity)), extraLabel);
}

std::vector<std::string> buttons(std::vector<std::string> labels, const std::string& extra) {
  if (!extra.empty()) labels.push_back(extra);
  return labels;
}

std::string orDefault(const std::string& label, const char* own) { return label.empty() ? own : label; }

// The notification's body is markup.
std::string markupEscaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

// kdialog's boxes with two buttons of our own: the OK and the extra one.
std::vector<std::string> kdialogBox(const char* kind, const std::string& title, const std::string& text,
                                    const std::string& extraLabel) {
  if (extraLabel.empty()) return {"--title", title, std::string(kind) == "error" ? "--error" : "--msgbox", text};
  return {"--title",    title,      "--yesnocancel",  text,   "--yes-label", "OK",
          "--no-label", extraLabel, "--cancel-label", "Close"};
}

Answer box(const char* kind, const std::string& title, const std::string& text, const std::string& extraLabel) {
  if (scripted::active()) return scripted::ask(kind, title, text, buttons({"OK"}, extraLabel)).answer;
  Answered a = ask(dialogProgram(), {std::string("--") + kind, "--no-markup", "--title=" + title, "--text=" + text},
                   kdialogBox(kind, title, text, extraLabel), extraLabel);
  if (a.answer != Answer::Unsupported) return a.answer;
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  notifyDesktop(std::string(kind) == "error", title, text);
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

std::string whyNoDialogs() {
  if (hasDisplay() && findOnPath("zenity").empty() && findOnPath("kdialog").empty())
    return "neither zenity nor kdialog is installed to show dialogs, and no terminal";
  return "no display for dialogs and no terminal";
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
  // The file dialogs are zenity's alone: the client has its own browser for the rest.
  DialogProgram prog = dialogProgram();
  if (prog.kind != Shower::Zenity) return core::fail(ErrNoNativeDialog);
  auto r = runDialog(prog, std::move(args));
  if (!r) return core::fail(ErrNoNativeDialog);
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
  // zenity's password dialog shows no text of ours, only its title bar: an entry that
  // hides what is typed carries the title in its body too.
  std::vector<std::string> args{"--entry", "--hide-text", "--title=" + title, "--text=" + title};
  if (!okLabel.empty()) args.push_back("--ok-label=" + okLabel);
  Answered a = ask(dialogProgram(), std::move(args), {"--title", title, "--password", title}, "");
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
  std::vector<std::string> kd{"--title", title};
  if (extraLabel.empty()) {
    kd.insert(kd.end(), {"--yesno", text, "--yes-label", orDefault(okLabel, "OK"), "--no-label",
                         orDefault(cancelLabel, "Cancel")});
  } else {
    kd.insert(kd.end(), {"--yesnocancel", text, "--yes-label", orDefault(okLabel, "OK"), "--no-label", extraLabel,
                         "--cancel-label", orDefault(cancelLabel, "Cancel")});
  }
  Answer a = ask(dialogProgram(), std::move(args), std::move(kd), extraLabel).answer;
  if (a == Answer::Unsupported && terminal::active())
    return terminal::askQuestion(title, text, okLabel, cancelLabel, extraLabel);
  return a;
}

Answered pickFolder(const std::string& title, const std::string& start) {
  if (scripted::active()) return scripted::ask("folder", title, start, {});
  std::vector<std::string> args{"--file-selection", "--directory", "--title=" + title};
  // The chooser opens a folder given with a trailing slash, and selects one given without.
  if (!start.empty()) args.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
  Answered a = ask(dialogProgram(), std::move(args), {"--title", title, "--getexistingdirectory", start}, "");
  if (a.answer == Answer::Unsupported && terminal::active()) return terminal::pickFolder(title, start);
  return a;
}

void notifyDesktop(bool error, const std::string& title, const std::string& text) {
  // Started from a desktop, standard error is seen by nobody: a notification carries
  // the report there.
  if (scripted::active() || !hasDisplay()) return;
  std::string notify = findOnPath("notify-send");
  if (notify.empty()) return;
  (void)runOutput({notify, "--app-name=Morwend", "--icon=morwend",
                   std::string("--urgency=") + (error ? "critical" : "normal"), "--", title, markupEscaped(text)},
                  true);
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
  // kdialog's progress bar is driven over D-Bus, which this layer doesn't speak.
  DialogProgram prog = dialogProgram();
  if (prog.kind != Shower::Zenity) {
    if (terminal::active()) return terminal::progress(title, maximum);
    return core::fail(ErrDialogUnsupported);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(core::osError("pipe", prog.path));
  // Ended with the program, like the message dialogs; the caller's thread (the main
  // one, in both programs) outlives the dialog.
  auto p = Process::start({prog.path, "--progress", "--title=" + title, "--auto-close"}, fds[0], true);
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
