// The headless form of the message dialogs: answers replayed from a script, every
// dialog written to a transcript, so the dialog roads of the programs run under tests.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/dialogscript.h"

namespace morwend::platform::scripted {
namespace {

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Puts a comma before every item but the first, so {"OK","Cancel"} gives ["OK","Cancel"] and an
// empty list gives [].
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

// Names each answer with the script's own words, so a transcript's answer can be copied back as a
// script line; Unsupported falls through to the return after the switch.
const char* answerName(Answer a) {
  switch (a) {
    case Answer::OK: return "ok";
    case Answer::Cancelled: return "cancel";
    case Answer::Extra: return "extra";
    case Answer::Unsupported: break;
  }
  return "unsupported";
}

// The script's lines, read once, handed out in order.
class Script {
 public:
  // Built once, on the first call from any thread; null while MORWEND_DIALOG_SCRIPT is unset or
  // empty. A script file that can't be read gives no lines, so every dialog answers Cancelled.
  static Script* get() {
    static std::unique_ptr<Script> s = []() -> std::unique_ptr<Script> {
      const char* path = std::getenv("MORWEND_DIALOG_SCRIPT");
      if (!path || !*path) return nullptr;
      auto sc = std::make_unique<Script>();
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) sc->lines_.push_back(line);
      // Without a transcript name, transcript_ stays empty and record writes nothing.
      if (const char* t = std::getenv("MORWEND_DIALOG_TRANSCRIPT")) sc->transcript_ = t;
      return sc;
    }();
    return s.get();
  }

  // "ok secret word" gives OK with "secret word"; a bare "ok" has no space, so word is the whole
  // line and the text is empty. Any other word, an empty line or a line past the end answers
  // Cancelled.
  Answered next() {
    std::lock_guard lock(mu_);
    if (pos_ >= lines_.size()) return {Answer::Cancelled, ""};
    std::string line = lines_[pos_++];
    std::string word = line.substr(0, line.find(' '));
    std::string text = word.size() < line.size() ? line.substr(word.size() + 1) : "";
    if (word == "ok") return {Answer::OK, text};
    if (word == "extra") return {Answer::Extra, ""};
    if (word == "unsupported") return {Answer::Unsupported, ""};
    return {Answer::Cancelled, ""};
  }

  // fields is the inside of a JSON object without braces.
  void record(const std::string& fields) {
    std::lock_guard lock(mu_);
    if (transcript_.empty()) return;
    // The file is opened anew in append mode for each record, under mu_, so lines from several
    // threads never interleave.
    std::ofstream out(transcript_, std::ios::app);
    out << "{" << fields << "}\n";
  }

 private:
  std::vector<std::string> lines_;
  size_t pos_ = 0;
  std::string transcript_;
  std::mutex mu_;
};

// Records each step instead of drawing it; done() fires only through cancelNow, as no user is
// there to press the button.
class ScriptedProgress : public ProgressDialog {
 public:
  explicit ScriptedProgress(Script* s) : s_(s) {}
  void setText(const std::string& text) override {
    s_->record("\"kind\":\"progress-text\",\"text\":" + jsonString(text));
  }
  void setValue(int64_t value) override {
    s_->record("\"kind\":\"progress-value\",\"value\":" + std::to_string(value));
  }
  std::stop_token done() const override { return user_.get_token(); }
  void close() override { s_->record("\"kind\":\"progress-close\""); }
  void cancelNow() { user_.request_stop(); }

 private:
  Script* s_;
  std::stop_source user_;
};

}  // namespace

bool active() { return Script::get() != nullptr; }

// Called only while active() holds, since s is null otherwise; the answer is taken first so the
// record can carry it.
Answered ask(const std::string& kind, const std::string& title, const std::string& text,
             const std::vector<std::string>& buttons) {
  Script* s = Script::get();
  Answered a = s->next();
  s->record("\"kind\":" + jsonString(kind) + ",\"title\":" + jsonString(title) + ",\"text\":" + jsonString(text) +
            ",\"buttons\":" + jsonList(buttons) + ",\"answer\":" + jsonString(answerName(a.answer)));
  return a;
}

std::unique_ptr<ProgressDialog> progress(const std::string& title, int64_t maximum) {
  Script* s = Script::get();
  // The answer line decides whether the user cancels: "cancel" presses the button as
  // soon as the dialog is up.
  Answered a = s->next();
  s->record("\"kind\":\"progress\",\"title\":" + jsonString(title) + ",\"max\":" + std::to_string(maximum) +
            ",\"buttons\":[\"Cancel\"],\"answer\":" + jsonString(answerName(a.answer)));
  // The dialog is recorded even when it answers Unsupported, so the transcript shows that it was
  // asked for.
  if (a.answer == Answer::Unsupported) return nullptr;
  auto p = std::make_unique<ScriptedProgress>(s);
  // Stopping before the dialog is returned means done() has already fired when the caller first
  // looks at it.
  if (a.answer == Answer::Cancelled) p->cancelNow();
  return p;
}

void reveal(const std::string& path) { Script::get()->record("\"kind\":\"reveal\",\"path\":" + jsonString(path)); }

}  // namespace morwend::platform::scripted
