// The state of one transform call, shared by the record makers and the format scanners.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mwm/spare.h"
#include "recomp/recomp.h"

namespace morwend::recomp {

inline constexpr int maxTransformDepth = 3;

// The costly questions a transform asks (the settings of a deflate stream, else its diff; the
// model of a JPEG), found on a first pass that writes nothing, so that they can be answered
// on several processors before the pass that writes the records. An answer depends on the
// question's bytes alone, and the writing pass asks anything the first pass missed itself,
// so the records are the same however many processors answered.
struct question {
  bool jpeg = false;
  std::span<const uint8_t> raw;  // the deflate stream, exactly its bytes, or the JPEG
  std::vector<uint8_t> own;      // raw's bytes, where they live in a buffer the pass frees
  std::vector<int> preferred;
  int wbits = 15;
  // The answer: settings that rebuild the stream, else its diff; or the JPEG's record body.
  bool found = false;
  zparams p;
  bool diffOk = false;
  std::vector<uint8_t> body;
  std::optional<std::vector<uint8_t>> image;

  // With spare, a large stream's settings search borrows processors too. Once cancel fires
  // the answer is left unfound.
  void answer(const mwm::Spare* spare = nullptr, const std::stop_token& cancel = {});
  void answer(std::span<const uint8_t> inflatedData, const mwm::Spare* spare = nullptr,
              const std::stop_token& cancel = {});
};

class plan {
 public:
  // Collecting: the first pass, which only asks. Cancel stops both passes and the answers.
  plan(std::span<const uint8_t> input, bool collecting, std::stop_token cancel = {})
      : input_(input), collecting_(collecting), cancel_(std::move(cancel)) {}
  bool collecting() const { return collecting_; }
  const std::stop_token& cancel() const { return cancel_; }
  bool cancelled() const { return cancel_.stop_requested(); }
  bool inInput(std::span<const uint8_t> b) const {
    return b.data() >= input_.data() && b.data() + b.size() <= input_.data() + input_.size();
  }
  // The streams the records rebuild with settings, for the final check.
  provenStreams& proven() { return proven_; }
  void ask(bool jpeg, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits);
  // Answers every question on the processors spare lends, then indexes the answers.
  void answerAll(const mwm::Spare* spare);
  // The answer asked ahead for these bytes, or nullptr; the caller may take what it holds.
  question* find(bool jpeg, std::span<const uint8_t> raw, std::span<const int> preferred, int wbits);

 private:
  static constexpr int64_t maxOwn = int64_t(64) << 20;
  std::span<const uint8_t> input_;
  bool collecting_;
  std::stop_token cancel_;
  provenStreams proven_;
  int64_t own_ = 0;
  std::vector<question> asked_;
  std::unordered_multimap<uint64_t, size_t> index_;
};

class enc {
 public:
  enc(std::span<const uint8_t> in, int depth, int64_t base, int64_t limit, plan* pl)
      : in_(in), depth_(depth), base_(base), limit_(limit), plan_(pl) {}

  struct result {
    std::vector<uint8_t> stream;
    bool changed = false;
    bool over = false;  // the stream passed the limit: the caller gives up
  };
  // With a plan that is still collecting, only asks its questions: the stream is not made.
  static result transform(std::span<const uint8_t> data, int depth, int64_t base, int64_t limit, plan* pl);

  // Record makers.
  void uvar(uint64_t v);
  void flushLit(size_t p);
  int64_t deflate(size_t pos, std::span<const int> preferred, int wbits);
  bool jpeg(size_t start, size_t end);
  void sub(size_t start, size_t end);

  // Scanners.
  void png();
  void zip(size_t start, size_t end);
  void pdf();
  void gzip();
  void tar();
  int64_t zlibStream(size_t pos);

 private:
  // False (and the whole transform given up) when n more bytes would pass the limit.
  bool room(size_t n);
  bool collecting() const { return plan_->collecting(); }
  // Once the cancel signal has fired, nothing more is made: the caller throws the stream away.
  bool stopped() const { return plan_->cancelled(); }
  // The answer for a deflate stream (raw, exactly its bytes, inflating to data): asked ahead,
  // or worked out here.
  question settle(std::span<const uint8_t> data, std::span<const uint8_t> raw, std::span<const int> preferred,
                  int wbits);
  void put(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::span<const uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t lit_ = 0;
  bool changed_ = false;
  bool over_ = false;
  int depth_;
  int64_t base_;
  int64_t limit_;
  plan* plan_;
};

bool zlibHeader(uint8_t cmf, uint8_t flg);
std::vector<int> zlibLevels(uint8_t flg);
std::optional<std::map<uint64_t, uint64_t>> zipSizes(std::span<const uint8_t> data);

}  // namespace morwend::recomp
