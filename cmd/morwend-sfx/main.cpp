// morwend-sfx: the program every self-extracting archive starts with. It opens its own
// executable, where the core finds the archive behind the trailer, and extracts it: with
// dialogs when started bare, or on the console with -y, -o or -l.
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/password.h"
#include "core/smart.h"
#include "core/tempname.h"
#include "core/text.h"
#include "mwarchive/format.h"
#include "platform/dialog.h"
#include "platform/signals.h"

namespace {

using namespace morwend;
using core::Error;

const Error ErrWrongPassword = core::sentinel("wrong password");
const Error ErrNeedPassword = core::sentinel("the archive is encrypted; give the password with -p");

struct Settings {
  std::string output, password;
  bool yes = false, list = false;
};

// Unknown arguments and "--flag=value" forms are ignored; a value flag takes the next
// argument whatever it is, and is ignored when nothing follows.
Settings parseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-y" || a == "--yes") {
      s.yes = true;
    } else if (a == "-l" || a == "--list") {
      s.list = true;
    } else if ((a == "-p" || a == "--password" || a == "-o" || a == "--output") && i + 1 < argc) {
      (a == "-p" || a == "--password" ? s.password : s.output) = argv[++i];
    }
  }
  return s;
}

struct Totals {
  int64_t files = 0, bytes = 0;
  Error err;
};

Totals count(const std::string& self, const core::Options& o) {
  Totals t;
  {
    auto a = core::Open(self, nullptr, o);
    if (!a) return {0, 0, a.error()};
    t.err = a->Walk([&](const core::Entry& e) {
      if (e.Type == core::EntryType::File) {
        t.files++;
        t.bytes += e.Size > 0 ? e.Size : 0;
      }
      return Error();
    });
    (void)a->Close();
  }
  if (t.err) return t;
  // A listing can succeed where the data needs a password, so the data is probed too.
  if (o.Password.empty()) {
    if (!core::TryPassword(self, "", o)) t.err = core::ErrEncrypted;
  } else if (!core::TryPassword(self, o.Password, o)) {
    t.err = ErrWrongPassword;
  }
  return t;
}

Error list(const std::string& self, const core::Options& o) {
  auto a = core::Open(self, nullptr, o);
  if (!a) return a.error();
  Error err = a->Walk([](const core::Entry& e) {
    std::printf("%12lld  %s\n", static_cast<long long>(e.Size > 0 ? e.Size : 0), e.Name.c_str());
    return Error();
  });
  (void)a->Close();
  return err;
}

// The file name without the text from its last dot.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

struct Outcome {
  std::string dest;
  Error err;
};

// What the sweep before the extraction did that the user must learn of, a line each.
using Warnings = std::vector<std::string>;

std::string warningsText(const Warnings& warnings) {
  std::string text = "Warnings:";
  for (const auto& w : warnings) text += "\n" + w;
  return text;
}

// What killed runs left goes before anything is written, as at the desktop program's start:
// their unfinished copies in every folder their lock files name, the lock files, and the
// originals they had set aside, put back or kept beside under a name of their own. On the
// console what the sweep did is told at once, as the extraction's own warnings are; with
// dialogs it waits for the run's last box.
void sweepDeadRuns(bool dialogs, Warnings& warnings) {
  core::SweepReport report([&](const std::string& path, const std::string& what) {
    if (dialogs)
      warnings.push_back(path + ": " + what);
    else
      std::fprintf(stderr, "warning: %s: %s\n", path.c_str(), what.c_str());
  });
  (void)core::sweepDeadTemps(core::tempDir());
}

// The extraction task's single result, and the waits on it.
class ResultSlot {
 public:
  void send(Outcome o) {
    {
      std::lock_guard l(mu_);
      value_ = std::move(o);
    }
    cv_.notify_all();
  }
  void poke() { cv_.notify_all(); }
  // Waits up to d for the result; true when it is there.
  bool waitFor(std::chrono::milliseconds d, const std::stop_token& done) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return value_.has_value() || done.stop_requested(); });
    return value_.has_value();
  }
  Outcome take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> value_;
};

// The extraction under the progress dialog; without one (the dialog program that asked
// the question has none), the extraction runs all the same, with no bar to watch.
Outcome extractWithDialog(core::Opened& archive, const std::string& dest, const std::string& base,
                          const std::string& title, int64_t total, const core::ExtractOptions& eo,
                          std::stop_source& cancel, const std::atomic<int64_t>& done) {
  auto opened = platform::openProgress(title, 1000);
  if (!opened && !core::is(opened.error(), platform::ErrDialogUnsupported)) return {{}, opened.error()};
  if (!opened) {
    core::SmartResult r = core::ExtractSmart(archive, dest, base + ".morwend", eo);
    return {r.Placed, r.Err};
  }
  std::shared_ptr<platform::ProgressDialog> dlg = std::move(*opened);
  dlg->setText("Extracting " + base + "\u2026");

  ResultSlot slot;
  std::stop_token userDone = dlg->done();
  std::stop_callback wake(userDone, [&slot] { slot.poke(); });
  std::jthread task([&] {
    core::SmartResult r = core::ExtractSmart(archive, dest, base + ".morwend", eo);
    slot.send({r.Placed, r.Err});
  });

  for (;;) {
    // A cancel by the user wins over a result that arrives at the same moment.
    if (userDone.stop_requested()) {
      cancel.request_stop();
      (void)slot.take();
      return {{}, core::ErrCancelled};
    }
    if (slot.waitFor(std::chrono::milliseconds(100), userDone) && !userDone.stop_requested()) break;
    if (total > 0 && !userDone.stop_requested()) {
      dlg->setValue(std::min<int64_t>(done.load(std::memory_order_relaxed) * 1000 / total, 999));
    }
  }
  Outcome out = slot.take();
  task.join();
  platform::closeWithin(std::move(dlg), std::chrono::seconds(2));
  return out;
}

Error run(const Settings& s, bool dialogs, Warnings& warnings) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::osError("readlink", "/proc/self/exe", ec.value());
  std::string self = exe.string();
  if (auto canon = std::filesystem::canonical(exe, ec); !ec) self = canon.string();
  std::string base = baseName(self);
  std::string title = base + " \u2014 self-extracting archive";

  core::Options o;
  o.Level = -1;
  o.Password = s.password;
  Totals t;
  for (;;) {
    t = count(self, o);
    if (!t.err) break;
    if (!core::IsPasswordError(t.err))
      return core::wrapMsg(t.err, "this file's archive can't be read: " + t.err.message());
    if (!dialogs) return o.Password.empty() ? ErrNeedPassword : ErrWrongPassword;
    platform::Answered a = platform::askPassword(
        o.Password.empty() ? "This archive is encrypted. Enter its password." : "That password didn't work. Try again.",
        "Open");
    if (a.answer != platform::Answer::OK) return platform::answerError(a.answer);
    o.Password = a.text;
  }
  if (s.list) return list(self, o);

  std::string dest = !s.output.empty() ? s.output : std::filesystem::path(self).parent_path().string();
  if (dialogs) {
    for (;;) {
      std::string text = "Extract " + std::to_string(t.files) + " files (" + core::humanBytes(t.bytes) +
                         ") to this folder?\n\n" + dest;
      platform::Answer a = platform::askQuestion(title, text, "Extract", "Cancel", "Change folder\u2026");
      if (a == platform::Answer::OK) break;
      if (a != platform::Answer::Extra) return platform::answerError(a);
      platform::Answered picked = platform::pickFolder("Extract " + base + " to", dest);
      if (picked.answer == platform::Answer::OK && !picked.text.empty()) dest = picked.text;
    }
  }

  sweepDeadRuns(dialogs, warnings);

  // The archive's reader learns of the cancel too: a block being decoded stops in its
  // middle rather than running to its end first.
  std::stop_source cancel;
  core::Options ro = o;
  ro.Cancel = cancel.get_token();
  auto archive = core::Open(self, nullptr, ro);
  if (!archive) return archive.error();
  core::ExtractOptions eo;
  eo.Overwrite = s.yes;
  eo.Cancel = cancel.get_token();
  // With dialogs, what the extraction leaves out or renames goes into its last box (the
  // extraction's thread adds to the list, which is read once that thread has ended), and
  // on a terminal also as it comes, above the progress line; on a console it is printed
  // as it comes.
  if (dialogs) {
    eo.Warn = [&warnings, tty = ::isatty(STDERR_FILENO) == 1](const std::string& name, const Error& why) {
      warnings.push_back(name + ": " + why.message());
      if (tty) std::fprintf(stderr, "warning: %s\n", warnings.back().c_str());
    };
  }
  std::atomic<int64_t> counted{0};
  eo.OnBytes = [&counted](int64_t n) { counted.fetch_add(n, std::memory_order_relaxed); };
  Outcome out;
  {
    // Ctrl-C, SIGTERM and a closed terminal stop the extraction like its cancel, so that
    // nothing half done stays behind (the hidden folder, a member cut short); the
    // program then ends by the signal.
    platform::SignalWatch stop({SIGINT, SIGTERM, SIGHUP}, [&cancel](int sig) {
      platform::noteEndingSignal(sig);
      cancel.request_stop();
    });
    if (dialogs) {
      out = extractWithDialog(*archive, dest, base, title, t.bytes, eo, cancel, counted);
    } else if (!s.output.empty()) {
      out = {s.output, core::Extract(*archive, s.output, eo).Err};
    } else {
      core::SmartResult r = core::ExtractSmart(*archive, dest, base + ".morwend", eo);
      out = {r.Placed, r.Err};
    }
  }
  if (out.err) return out.err;
  if (!dialogs) {
    std::printf("Extracted to %s\n", out.dest.c_str());
  } else if (!platform::endingSignal()) {
    std::string text = "Extracted to\n" + out.dest;
    if (!warnings.empty()) text += "\n\n" + warningsText(warnings);
    warnings.clear();  // shown
    if (platform::showInfo(title, text, "Open folder") == platform::Answer::Extra)
      (void)platform::revealSelected(out.dest);
  }
  return {};
}

// The error as this program's user meets it: the core's hints name the desktop
// program's options, and a run without any dialog names the console options.
Error inOwnWords(const Error& err) {
  if (const auto* exists = core::as<core::TargetExistsError>(err))
    return core::wrapMsg(err, exists->Path + " already exists (use -y to overwrite it)");
  if (core::is(err, platform::ErrDialogUnsupported))
    return core::wrapMsg(err, err.message() + " (" + platform::whyNoDialogs() +
                                  "); use the console options: -y to "
                                  "extract beside this file, -o DIR to extract into DIR, -l to list the contents, "
                                  "-p PASSWORD for an encrypted archive");
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  // The machine's OpenSSL configuration stays unread: it may name modules to load, which
  // a static program can't, and the archive's ciphers need none of it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A member past a file-size limit fails as a write and is named in the run's error.
  platform::ignoreFileSizeSignal();
  mwarchive::registerReader();  // reading alone: the writing side stays out of the program
  // Ended by a signal, the program leaves no lock file behind unless something of its own
  // is left for a sweep to remove.
  platform::setBeforeSignalEnd(core::endWriterBySignal);
  platform::endOnSignals({SIGINT, SIGTERM, SIGHUP});
  Settings s = parseArgs(argc, argv);
  bool console = s.yes || !s.output.empty() || s.list;
  Warnings warnings;
  Error err = run(s, !console, warnings);
  std::fflush(stdout);
  bool cancelled = core::is(err, platform::ErrDialogCancelled) || core::is(err, core::ErrCancelled);
  // What the sweep did and no box has shown yet: with an error, in its box; after a cancel
  // or a signal, in a box of its own or, with no one to show it to, on standard error.
  if (!warnings.empty() && (!err || cancelled)) {
    if (platform::endingSignal()) {
      for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    } else {
      (void)platform::showInfo("Morwend self-extractor", warningsText(warnings));
    }
  }
  // A signal that stopped the work ends the program by that signal, once it has cleaned
  // up: whoever sent it learns that the run didn't finish.
  if (int sig = platform::endingSignal(); sig && (cancelled || !err)) platform::endBySignal(sig);
  if (!err || cancelled) return 0;
  err = inOwnWords(err);
  if (!warnings.empty()) err = core::wrapMsg(err, err.message() + "\n\n" + warningsText(warnings));
  if (console || core::is(err, platform::ErrDialogUnsupported)) {
    std::fprintf(stderr, "error: %s\n", err.message().c_str());
    if (!console) platform::notifyDesktop(true, "Morwend self-extractor", err.message());
  } else {
    (void)platform::showError("Morwend self-extractor", err.message());
  }
  if (int sig = platform::endingSignal()) platform::endBySignal(sig);
  return 1;
}
