// The message dialogs as text on the terminal: questions on standard error, answers read
// line by line from standard input, the password with echo off.
#include "platform/dialogterm.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace morwend::platform::terminal {
namespace {

void say(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(STDERR_FILENO, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// The terminal's settings while echo is off, put back by a signal that ends the program
// in the middle of a password.
termios savedTerm;
volatile sig_atomic_t echoOff = 0;

extern "C" void restoreAndRaise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerm);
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

// The write end of the pipe that turns Ctrl-C into the progress line's cancel.
std::atomic<int> interruptFd{-1};

extern "C" void onInterrupt(int) {
  int fd = interruptFd.load();
  if (fd >= 0) {
    char c = 'c';
    int saved = errno;
    (void)!::write(fd, &c, 1);
    errno = saved;
  }
}

class TermProgress final : public ProgressDialog {
 public:
  TermProgress(const std::string& title, int64_t maximum) : max_(maximum) {
    say(title + "\n");
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    interruptFd.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    watcher_ = std::thread([this] { watch(); });
  }
  ~TermProgress() override {
    close();
    if (watcher_.joinable()) watcher_.join();
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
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
      if (drawn_) say("\n");
    }
    if (pipe_[1] < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    interruptFd.store(-1);
    char q = 'q';
    (void)!::write(pipe_[1], &q, 1);
  }

 private:
  // Under mu_.
  void draw() {
    if (closed_) return;
    std::string line = "\r\x1b[K" + text_;
    if (pct_ >= 0) line += (text_.empty() ? "" : "  ") + std::to_string(pct_) + "%";
    say(line);
    drawn_ = true;
  }
  void watch() {
    for (;;) {
      char c;
      ssize_t n = ::read(pipe_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      user_.request_stop();
    }
  }

  const int64_t max_;
  std::mutex mu_;
  std::string text_;
  int pct_ = -1;
  bool drawn_ = false, closed_ = false;
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  std::stop_source user_;
  std::thread watcher_;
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
