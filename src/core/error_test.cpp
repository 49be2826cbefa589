/*
 * Checks error identity through wrapping, message composition, typed lookups along the cause
 * chain, the texts of the typed errors, and Result values holding either a value or an error. The
 * cases rely on sentinels defined once and compared by node, not by text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace morwend::core {
namespace {

TEST(Error, IdentitySurvivesWrappingButSameDoesNot) {
  // The sentinel is wrapped twice, so it sits two causes deep, and each wrap adds its name and ":
  // " in front.
  Error w = wrap(wrap(ErrEncrypted, "inner.zip"), "outer.tar");
  EXPECT_EQ(w.message(), "outer.tar: inner.zip: archive is encrypted: a password is required (--password)");
  EXPECT_TRUE(is(w, ErrEncrypted));
  EXPECT_FALSE(is(w, ErrCancelled));
  // same does not look through wrapping, so only the innermost node matches the sentinel.
  EXPECT_FALSE(same(w, ErrEncrypted));
  EXPECT_TRUE(same(ErrStopWalk, ErrStopWalk));
  // A new error with the same text is a different value.
  EXPECT_FALSE(same(newError("stop walk"), ErrStopWalk));
  EXPECT_FALSE(is(newError("cancelled"), ErrCancelled));
  // Two cause steps undo the two wraps and reach the sentinel's own node.
  EXPECT_TRUE(same(w.cause().cause(), ErrEncrypted));
  EXPECT_FALSE(Error());
  EXPECT_FALSE(is(Error(), ErrCancelled));
}

TEST(Error, WrapMsgKeepsTheCauseInsideALongerText) {
  Error e = wrapMsg(ErrCancelled, "corrupt or unsupported TAR data (cancelled)");
  EXPECT_EQ(e.message(), "corrupt or unsupported TAR data (cancelled)");
  EXPECT_TRUE(is(e, ErrCancelled));
}

TEST(Error, TypedErrorsAreFoundThroughTheChain) {
  // With 5,000,000 bytes expanded from 1,000, the ratio is 5000; 5,000,000 / 1,048,576 rounds to
  // 4.8 MiB.
  Error e = wrap(typed(BombError{1000, 5'000'000}), "a.zip");
  const BombError* b = as<BombError>(e);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Expanded, 5'000'000);
  EXPECT_EQ(as<DiskFullError>(e), nullptr);
  EXPECT_EQ(e.message(),
            "a.zip: this archive expands to more than 5000 times its size (4.8 MiB from 1000 B); it may be a "
            "decompression bomb. Extraction was stopped");
}

TEST(Error, TypedMessages) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {typed(BombError{0, 2048}),
       "this archive expands to more than 2048 times its size (2.0 KiB from 0 B); it may "
       "be a decompression bomb. Extraction was stopped"},
      {typed(DiskFullError{3 << 20, 1536}), "not enough disk space: 3.0 MiB needed, 1.5 KiB free"},
      {typed(DiskFullError{0, 100}), "the disk is almost full (100 B free); extraction was stopped"},
      {typed(ExistsError{{"a/b.txt"}}), "a/b.txt is already in the archive"},
      {typed(ExistsError{{"a", "b", "c"}}), "3 items are already in the archive"},
      {osError("open", "/a/b", ENOENT), "open /a/b: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
  // isNotExist finds the OsError through the wrap, by its ENOENT code.
  EXPECT_TRUE(isNotExist(wrap(osError("open", "/x", ENOENT), "ctx")));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    // fail turns the sentinel into an unexpected value; the same node comes back out through
    // error().
    return fail(ErrNoKey);
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(same(f(false).error(), ErrNoKey));
}

}  // namespace
}  // namespace morwend::core
