// The message dialogs as text on the terminal: questions on standard error, answers read
// line by line from standard input, the password with echo off.
#include "platform/dialogterm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/signals.h"

namespace morwend::platform::terminal {
namespace {

void writeAllTo(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(fd, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void say(const std::string& s) { writeAllTo(STDERR_FILENO, s); }

// The terminal's settings while echo is off, put back by a signal that ends the program
// in the middle of a password.
termios savedTerm;
volatile sig_atomic_t echoOff = 0;

extern "C" void restoreAndRaise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
  beforeSignalEnd();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Shows the prompt and reads one line from standard input, without its line end; none
// at the end of input. Echo goes off before the prompt shows, so nothing typed after it
// is echoed.
std::optional<std::string> readLine(const std::string& prompt, bool echo) {
  struct sigaction oldInt {}, oldTerm {};
  bool hidden = false;
  if (!echo && ::tcgetattr(STDIN_FILENO, &savedTerm) == 0) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndRaise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    termios quiet = savedTerm;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff = 1;
    hidden = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  say(prompt);
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!echo) {
    if (hidden) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
    echoOff = 0;
    if (hidden) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGTERM, &oldTerm, nullptr);
    }
    say("\n");  // the line end the user typed was not echoed either
  }
  if (ended) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The progress line owns the terminal while it shows: what anything else writes to
// standard error meanwhile (a format's warning, a note) is taken through a pipe and put
// on lines of its own above the line, which is then drawn again. Ctrl-C is its cancel
// button; SIGTERM and SIGHUP (the terminal closed) stop the work too, so that it cleans
// up, and are noted for the program to end by once it has.
class TermProgress final : public ProgressDialog {
 public:
  TermProgress(const std::string& title, int64_t maximum)
      : max_(maximum), signals_({SIGINT, SIGTERM, SIGHUP}, [this](int sig) {
          if (sig != SIGINT) noteEndingSignal(sig);
          user_.request_stop();
        }) {
    term_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (term_ < 0) term_ = STDERR_FILENO;
    writeAllTo(term_, title + "\n");
    int errPipe[2];
    if (term_ == STDERR_FILENO || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(wake_, O_CLOEXEC) != 0 || ::dup2(errPipe[1], STDERR_FILENO) < 0) {
      ::close(errPipe[0]);
      ::close(errPipe[1]);
      for (int& fd : wake_) fd = fd >= 0 ? (::close(fd), -1) : -1;
      return;
    }
    ::close(errPipe[1]);
    errIn_ = errPipe[0];
    relay_ = std::thread([this] { relay(); });
  }
  ~TermProgress() override {
    close();
    if (term_ != STDERR_FILENO) ::close(term_);
  }
  void setText(const std::string& text) override {
    std::lock_guard l(mu_);
    text_ = text;
    std::replace(text_.begin(), text_.end(), '\n', ' ');
    draw();
  }
  void setValue(int64_t value) override {
    if (max_ < 1) return;
    int pct = static_cast<int>(std::clamp<int64_t>(value, 0, max_) * 100 / max_);
    std::lock_guard l(mu_);
    if (pct == pct_) return;
    pct_ = pct;
    draw();
  }
  std::stop_token done() const override { return user_.get_token(); }
  void close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      if (drawn_) writeAllTo(term_, "\n");
    }
    if (errIn_ < 0) return;
    // Standard error is the terminal again; what the pipe still holds is passed on.
    ::dup2(term_, STDERR_FILENO);
    char q = 'q';
    (void)!::write(wake_[1], &q, 1);
    relay_.join();
    for (int fd : {errIn_, wake_[0], wake_[1]}) ::close(fd);
    errIn_ = -1;
  }

 private:
  // Under mu_.
  void draw() {
    if (closed_) return;
    std::string line = "\r\x1b[K" + text_;
    if (pct_ >= 0) line += (text_.empty() ? "" : "  ") + std::to_string(pct_) + "%";
    writeAllTo(term_, line);
    drawn_ = true;
  }
  // Whole lines above the progress line; the last one, unfinished, when the pipe ends.
  void pass(std::string& pending, bool last) {
    size_t cut;
    if (last) {
      if (pending.empty()) return;
      if (pending.back() != '\n') pending += '\n';
      cut = pending.size();
    } else {
      size_t nl = pending.rfind('\n');
      if (nl == std::string::npos) return;
      cut = nl + 1;
    }
    std::lock_guard l(mu_);
    bool showing = drawn_ && !closed_;
    writeAllTo(term_, (showing ? "\r\x1b[K" : "") + pending.substr(0, cut));
    pending.erase(0, cut);
    if (showing) draw();
  }
  void relay() {
    std::string pending;
    char buf[4096];
    bool ending = false;
    for (;;) {
      pollfd p[2] = {{errIn_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Once asked to end, only what is already in the pipe is read.
      int r = ::poll(p, 2, ending ? 0 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents) ending = true;
      if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP))) {
        if (ending && !(p[0].revents & POLLIN)) break;
        continue;
      }
      ssize_t n = ::read(errIn_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (ending) break;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      pass(pending, false);
    }
    pass(pending, true);
  }

  const int64_t max_;
  std::mutex mu_;
  std::string text_;
  int pct_ = -1;
  bool drawn_ = false, closed_ = false;
  int term_ = STDERR_FILENO, errIn_ = -1;
  int wake_[2] = {-1, -1};
  std::stop_source user_;
  std::thread relay_;
  SignalWatch signals_;
};

}  // namespace

bool active() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

Answered askPassword(const std::string& title) {
  say(title + "\n");
  auto line = readLine("Password: ", false);
  if (!line) return {Answer::Cancelled, ""};
  return {Answer::OK, *line};
}

Answer askQuestion(const std::string& title, const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, const std::string& extraLabel) {
  std::string ok = okLabel.empty() ? "OK" : okLabel, cancel = cancelLabel.empty() ? "Cancel" : cancelLabel;
  std::string choices = "[y] " + ok + "  [n] " + cancel;
  if (!extraLabel.empty()) choices += "  [e] " + extraLabel;
  say((title.empty() ? "" : title + "\n") + text + "\n");
  for (;;) {
    auto line = readLine(choices + "\n> ", true);
    if (!line) return Answer::Cancelled;
    std::string a = lowered(trimmed(*line));
    if (a == "y" || a == "yes" || a == lowered(ok)) return Answer::OK;
    if (a == "n" || a == "no" || a == lowered(cancel)) return Answer::Cancelled;
    if (!extraLabel.empty() && (a == "e" || a == lowered(extraLabel))) return Answer::Extra;
  }
}

Answered pickFolder(const std::string& title, const std::string& start) {
  namespace fs = std::filesystem;
  say(title + "\n");
  for (;;) {
    auto line = readLine("Folder [" + start + "]: ", true);
    if (!line) return {Answer::Cancelled, ""};
    std::string typed = trimmed(*line);
    if (typed.empty()) typed = start;
    const char* home = std::getenv("HOME");
    if (home && *home && (typed == "~" || typed.starts_with("~/"))) typed = home + typed.substr(1);
    std::error_code ec;
    fs::path p = fs::absolute(typed, ec).lexically_normal();
    if (!ec && fs::is_directory(p, ec)) {
      std::string s = p.string();
      if (s.size() > 1 && s.back() == '/') s.pop_back();
      return {Answer::OK, s};
    }
    say("There is no folder " + typed + ".\n");
  }
}

std::unique_ptr<ProgressDialog> progress(const std::string& title, int64_t maximum) {
  return std::make_unique<TermProgress>(title, maximum);
}

}  // namespace morwend::platform::terminal
