// The HTTP transport against an in-process server that answers each request with the
// exact bytes a test scripts: retries, statuses, short and long bodies, dropped and
// stalled connections, credentials, and the run's spill across opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/base64.h"
#include "core/errors.h"
#include "core/io.h"
#include "core/testutil.h"
#include "core/text.h"
#include "remote/faultserver_testutil.h"
#include "remote/http.h"
#include "remote/remote.h"
#include "remote/spill.h"

namespace morwend::remote {
namespace {

using testing::answer;
using testing::FaultServer;
using testing::object;
using testing::partial;
using testing::Reply;
using testing::Req;

// Reads the whole file with one ReadAt from offset 0 into a string sized by Size(); the string is
// then cut to the bytes actually read, so a failed read yields a shorter (often empty) string, and
// its error goes to *err when one is asked for.
std::string readAll(core::RemoteFile& f, core::Error* err = nullptr) {
  std::string out(static_cast<size_t>(f.Size()), '\0');
  auto r = f.ReadAt({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 0);
  if (err) *err = r.err;
  out.resize(static_cast<size_t>(r.n));
  return out;
}

// Builds the Authorization value exactly as request() does, "Basic " and the base64 of
// "user:pass", so a test can compare the header byte for byte.
std::string basic(const std::string& cred) {
  return "Basic " + core::base64Encode({reinterpret_cast<const uint8_t*>(cred.data()), cred.size()});
}

TEST(RemoteHTTP, OpensAndReadsRangesAsAsked) {
  // 300 * 1024 + 17 = 307217 bytes, so the read's range must be "bytes=0-307216".
  const std::string obj = object(300 * 1024 + 17);
  FaultServer srv([&](const Req& r, int) { return partial(obj, r); });
  auto f = Open(srv.url("/dir/a%2520b.zip?v=1", "Http"), {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Name(), "a b.zip");
  EXPECT_EQ((*f)->Size(), static_cast<int64_t>(obj.size()));
  core::Error err;
  EXPECT_EQ(readAll(**f, &err), obj);
  EXPECT_FALSE(err);
  // Two requests in all: the probe's one-byte range (start 0, count 1 gives "bytes=0-0"), then one
  // range covering the whole object.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["range"], "bytes=0-0");
  EXPECT_EQ(reqs[1].headers["range"], "bytes=0-" + std::to_string(obj.size() - 1));
  // Every request carries the fixed headers, and the target reaches the server as written, %2520
  // included.
  for (auto& r : reqs) {
    EXPECT_EQ(r.target, "/dir/a%2520b.zip?v=1");
    EXPECT_EQ(r.headers["user-agent"], "Morwend");
    EXPECT_EQ(r.headers["accept-encoding"], "identity");
    // The address has no user and the scheme is not webdav, so user and pass stay empty and no
    // Authorization header is added.
    EXPECT_FALSE(r.headers.contains("authorization"));
  }
}

// Each case scripts the single answer to the probe; the wanted message is what probe() or
// statusErr() builds for that answer.
TEST(RemoteHTTP, ProbeAnswers) {
  const std::string longText(300, 'e');
  struct Case {
    const char* name;
    Reply reply;
    // Text is trimmed and cut at 200 characters: " " + 300 'e' + "\n" trims to 300 characters and
    // shows 200 plus "...", while exactly 200 shows no dots.
    int64_t size;  // -1: an error is wanted
    std::string err;
  } cases[] = {
      {"total", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/1234\r\n"), 1234, ""},
      {"total unknown", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/*\r\n"), -1,
       "the server didn't say how large the file is"},
      {"negative total", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/-5\r\n"), -1,
       "the server didn't say how large the file is"},
      {"no range header", answer("206 Partial Content", "x"), -1, "the server didn't say how large the file is"},
      {"total beyond reason", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/9223372036854775807\r\n"),
       -1,
       "the server claims a size of 9223372036854775807 bytes, more than the 1125899906842624 bytes (1 PiB) a file "
       "read in place may have"},
      {"total beyond 64 bits", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/99999999999999999999\r\n"),
       -1,
       "the server claims a size of 99999999999999999999 bytes, more than the 1125899906842624 bytes (1 PiB) a file "
       "read in place may have"},
      {"largest total taken", answer("206 Partial Content", "x", "Content-Range: bytes 0-0/1125899906842624\r\n"),
       int64_t{1} << 50, ""},
      {"whole file", answer("200 OK", "whole"), -1,
       "this server sends only whole files (no byte ranges), so the archive can't be read in place; download it "
       "first"},
      {"empty object", answer("416 Range Not Satisfiable", ""), 0, ""},
      {"missing", answer("404 Not Found", "nope"), -1, "the server has no file at that address (404)"},
      {"S3 reason",
       answer("403 Forbidden", "<?xml?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>\n"),
       -1, "the server refused access (403 Forbidden); check the credentials or link: Access Denied"},
      {"no credentials", answer("401 Unauthorized", "  \n"), -1,
       "the server refused access (401 Unauthorized); check the credentials or link: "},
      {"long text cut", answer("418 I'm a teapot", " " + longText + "\n"), -1,
       "the server answered 418 I'm a teapot: " + std::string(200, 'e') + "..."},
      {"text of 200 kept", answer("400 Bad Request", std::string(200, 'e')), -1,
       "the server answered 400 Bad Request: " + std::string(200, 'e')},
  };
  // Totals too large for int64 still parse to their end with result_out_of_range, so they get the
  // size error naming the text as sent; 1 << 50 itself is not above the limit and is taken, while
  // -5 parses but is negative and counts as no size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so request counts start at zero.
    FaultServer srv([&](const Req&, int) { return c.reply; });
    auto f = Open(srv.url("/a.zip"), {});
    if (c.size >= 0) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ((*f)->Size(), c.size);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
    }
    // Only 5xx answers and fast connection failures are tried again and no case has either, so
    // each open makes exactly one request.
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

TEST(RemoteHTTP, HeaderLineBeyondTheLimitIsNamedAndNotTriedAgain) {
  // 10 MiB in one header line, far past libcurl's limit; with the headers still incomplete,
  // headerTooLong holds, the error names the limit (CURL_MAX_HTTP_HEADER / 1024, here 100) and no
  // second try is made.
  const std::string huge(10 << 20, 'h');
  FaultServer srv([&](const Req&, int) { return answer("206 Partial Content", "x", "X-Filler: " + huge + "\r\n"); });
  auto f = Open(srv.url("/a.zip"), {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "GET " + srv.url("/a.zip") + ": the server sent a header line longer than 100 KiB");
  EXPECT_EQ(srv.requests().size(), 1u);
}

// The server's second argument counts requests from 0, the probe being 0.
TEST(RemoteHTTP, ServerErrorsAreTriedThreeTimes) {
  const std::string obj = object(5000);
  {
    // The first read gets two 503s, then its third try succeeds after pauses of 500 and 1000 ms.
    FaultServer srv([&](const Req& r, int n) {
      return n == 1 || n == 2 ? answer("503 Service Unavailable", "busy") : partial(obj, r);
    });
    auto f = Open(srv.url("/a.zip"), {});
    ASSERT_TRUE(f) << f.error().message();
    core::Error err;
    EXPECT_EQ(readAll(**f, &err), obj);
    EXPECT_FALSE(err) << err.message();
    // The probe plus three tries of the one read.
    EXPECT_EQ(srv.requests().size(), 4u);
  }
  {
    // Every request after the probe answers 503; after kTries tries request() returns the last
    // response and fetch() turns it into statusErr, whose trimmed body is "busy".
    FaultServer srv(
        [&](const Req& r, int n) { return n >= 1 ? answer("503 Service Unavailable", " busy\n") : partial(obj, r); });
    auto f = Open(srv.url("/a.zip"), {});
    ASSERT_TRUE(f) << f.error().message();
    core::Error err;
    EXPECT_EQ(readAll(**f, &err), "");
    EXPECT_EQ(err.message(), "the server answered 503 Service Unavailable: busy");
    EXPECT_EQ(srv.requests().size(), 4u);
  }
}

// A fetch straight through the transport, so the error it gives is seen as it is: only
// the range asked for, whole, is taken, and a shortfall is the server's, not a damaged
// archive's.
TEST(RemoteHTTP, FetchTakesExactlyTheRange) {
  // Each case fetches 1000 bytes at offset 1000 of a 4000-byte object on a bare fetcher: size is
  // set by hand, and with no ETag or Last-Modified no condition is sent and a 200 is not read as a
  // change.
  const std::string obj = object(4000);
  const std::string another = "the server sent another part of the file than the one asked for (";
  // Answers a range other than the one asked for by moving both ends by the given amount, passing
  // the total text through to partial.
  auto shifted = [&](const Req& r, int64_t by, const std::string& total) {
    Req moved = r;
    moved.from += by;
    moved.to += by;
    return partial(obj, moved, total);
  };
  struct Case {
    const char* name;
    std::function<Reply(const Req&)> reply;
    std::string err;  // empty: the bytes must arrive
  } cases[] = {
      {"exact", [&](const Req& r) { return partial(obj, r); }, ""},
      {"longer body", [&](const Req& r) { return partial(obj, r, "", 500); }, ""},
      {"unknown total", [&](const Req& r) { return partial(obj, r, "*"); }, ""},
      {"shorter body", [&](const Req& r) { return partial(obj, r, "", -10); },
       "the server's answer ended early: 990 of the 1000 bytes from offset 1000 came"},
      {"empty body", [&](const Req& r) { return partial(obj, r, "", -1000); },
       "the server's answer ended early: 0 of the 1000 bytes from offset 1000 came"},
      {"another range", [&](const Req& r) { return shifted(r, 512, ""); },
       another + "bytes 1512-2511/4000 instead of bytes 1000-1999/4000); the server is at fault"},
      {"a range cut short", [&](const Req& r) { return shifted(r, 0, "1500"); }, "the file on the server changed"},
      {"no Content-Range",
       [&](const Req& r) { return answer("206 Partial Content", obj.substr(static_cast<size_t>(r.from), 1000)); },
       another + "no range instead of bytes 1000-1999/4000); the server is at fault"},
      {"whole file to a range", [&](const Req&) { return answer("200 OK", "ABC"); }, "the server answered 200 OK: ABC"},
  };
  // The cases trace fetch(): a longer body stops at the buffer's end and still succeeds; a body 10
  // short breaks off after complete 206 headers, libcurl reports a partial file, bodyErr stays
  // empty and the count message follows; a total of 1500 against the size 4000 is another object;
  // a missing Content-Range fails to parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer srv([&](const Req& r, int) { return c.reply(r); });
    // No probe is made, so etag and lastModified stay empty and only size is known.
    httpFetcher h;
    h.url = srv.url("/a.zip");
    h.size = static_cast<int64_t>(obj.size());
    std::string buf(1000, '\0');
    auto err = h.fetch(1000, {reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
    // Only the start of the message is checked, since some messages go on beyond the wanted text.
    if (!c.err.empty()) {
      EXPECT_TRUE(err.message().starts_with(c.err)) << err.message();
      // None of these errors may match ErrEOF or ErrUnexpectedEOF.
      EXPECT_FALSE(core::is(err, core::ErrEOF) || core::is(err, core::ErrUnexpectedEOF)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(buf, obj.substr(1000, 1000));
    }
  }
}

// After the open every range is asked of the version that was opened, and an answer
// from another version fails the read, whether the server honours the condition (412,
// or the whole new file for If-Range) or only names the version it sends.
TEST(RemoteHTTP, RangesAreAskedOfTheOpenedVersionOnly) {
  // 600,000 bytes, read after the probe in what the checks below expect to be a single range.
  const std::string obj = object(600'000);
  const std::string changed = "the file on the server changed while it was read";
  // Two Last-Modified values standing for the opened version and a newer one.
  const std::string lm1 = "Mon, 14 Dec 2026 10:00:00 GMT", lm2 = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string first;  // the validators of the opened version, as headers
    std::function<Reply(const Req&)> later;
    std::map<std::string, std::string> conditions;  // sent with each later range
  } cases[] = {
      {"ETag, 412",
       "ETag: \"1\"\r\n",
       [&](const Req&) { return answer("412 Precondition Failed", ""); },
       {{"if-match", "\"1\""}, {"if-range", "\"1\""}}},
      {"ETag, If-Range gives the whole new file",
       "ETag: \"1\"\r\n",
       [&](const Req&) { return answer("200 OK", obj, "ETag: \"2\"\r\n"); },
       {{"if-match", "\"1\""}, {"if-range", "\"1\""}}},
      {"ETag, conditions ignored",
       "ETag: \"1\"\r\n",
       [&](const Req& r) {
         // Inserting right after the status line's CRLF adds a header to an otherwise correct 206;
         // fetch() compares this ETag with the one the probe saw.
         Reply rep = partial(obj, r);
         rep.raw.insert(rep.raw.find("\r\n") + 2, "ETag: \"2\"\r\n");
         return rep;
       },
       {{"if-match", "\"1\""}, {"if-range", "\"1\""}}},
      {"Last-Modified, 412",
       "Last-Modified: " + lm1 + "\r\n",
       [&](const Req&) { return answer("412 Precondition Failed", ""); },
       {{"if-unmodified-since", lm1}, {"if-range", lm1}}},
      {"Last-Modified, conditions ignored",
       "Last-Modified: " + lm1 + "\r\n",
       [&](const Req& r) {
         // With no ETag, fetch() compares Last-Modified instead, and only when both are present.
         Reply rep = partial(obj, r);
         rep.raw.insert(rep.raw.find("\r\n") + 2, "Last-Modified: " + lm2 + "\r\n");
         return rep;
       },
       {{"if-unmodified-since", lm1}, {"if-range", lm1}}},
      // A weak ETag may not be asked for; the answer's is still compared.
      {"weak ETag",
       "ETag: W/\"1\"\r\n",
       [&](const Req& r) {
         // strongETag rejects "W/", and with no Last-Modified no condition is sent, yet the
         // answer's ETag is still compared with the opened one and differs.
         Reply rep = partial(obj, r);
         rep.raw.insert(rep.raw.find("\r\n") + 2, "ETag: W/\"2\"\r\n");
         return rep;
       },
       {}},
      {"no validator, another size", "", [&](const Req& r) { return partial(obj + "more", r); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe (n == 0) answers the opened version with its validators; every later request gets
    // the case's answer.
    FaultServer srv([&](const Req& r, int n) {
      if (n > 0) return c.later(r);
      Reply rep = partial(obj, r);
      rep.raw.insert(rep.raw.find("\r\n") + 2, c.first);
      return rep;
    });
    auto f = Open(srv.url("/a.tar"), {});
    ASSERT_TRUE(f) << f.error().message();
    core::Error err;
    // The first range already fails, so nothing is returned.
    EXPECT_EQ(readAll(**f, &err), "");
    EXPECT_TRUE(err.message().starts_with(changed)) << err.message();
    auto reqs = srv.requests();
    // The probe plus one read: 412 and 200 are below 500 and are not tried again.
    ASSERT_EQ(reqs.size(), 2u);
    // When the probe is sent, etag and lastModified are still empty, so it carries no condition.
    EXPECT_FALSE(reqs[0].headers.contains("if-range"));
    // Each condition header must be sent with the expected value, or be absent when none is
    // expected; an absent header compares as empty.
    for (const char* h : {"if-match", "if-range", "if-unmodified-since"}) {
      auto want = c.conditions.find(h);
      EXPECT_EQ(reqs[1].headers.contains(h) ? reqs[1].headers[h] : "", want == c.conditions.end() ? "" : want->second)
          << h;
    }
  }
}

TEST(RemoteHTTP, DroppedBodyFailsThatReadOnly) {
  const std::string obj = object(10000);
  // Only the first read (n == 1) loses the last 5000 bytes of its reply; later reads get the whole
  // answer.
  FaultServer srv([&](const Req& r, int n) {
    Reply rep = partial(obj, r);
    if (n == 1) {
      // Headers promise the whole range; half the body comes, then the connection ends.
      rep.raw.resize(rep.raw.size() - 5000);
    }
    return rep;
  });
  auto f = Open(srv.url("/a.zip"), {});
  ASSERT_TRUE(f) << f.error().message();
  core::Error err;
  // The 206 headers came complete, so request() returns the response with what arrived; libcurl
  // reports a partial file, which leaves bodyErr empty, and fetch() gives the count message.
  EXPECT_EQ(readAll(**f, &err), "");
  EXPECT_EQ(err.message(), "the server's answer ended early: 5000 of the 10000 bytes from offset 0 came");
  // The failure does not carry over: only a try ended below the progress floor makes later
  // requests fail at once.
  EXPECT_EQ(readAll(**f, &err), obj);
  EXPECT_FALSE(err);
  // Probe, broken read and good read; a 206 that broke off is not tried again.
  EXPECT_EQ(srv.requests().size(), 3u);
}

TEST(RemoteHTTP, TotalLargerThanTheObjectFailsCleanly) {
  const std::string obj = object(600);
  // The server claims a total of 1000 for 600 bytes; ranges starting at or past the real end get
  // 416.
  FaultServer srv([&](const Req& r, int) {
    if (r.from >= static_cast<int64_t>(obj.size())) return answer("416 Range Not Satisfiable", "");
    return partial(obj, r, "1000");
  });
  auto f = Open(srv.url("/a.zip"), {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Size(), 1000);
  core::Error err;
  // The read asks for 0-999; the answer's total matches the probed 1000, so it is not a change,
  // but its end 599 is not 999, so the server is blamed.
  EXPECT_EQ(readAll(**f, &err), "");
  EXPECT_EQ(err.message(),
            "the server sent another part of the file than the one asked for (bytes 0-599/1000 instead of bytes "
            "0-999/1000); the server is at fault");
}

TEST(RemoteHTTP, CredentialsFromTheAddressOrForWebDAVTheEnvironment) {
  struct Case {
    const char* name;
    // Percent-encoded in the address: "al%40ice:p%3Ass" must reach the header as "al@ice:p:ss".
    std::string user;  // written before the host
    const char* scheme;
    const char* envUser;
    const char* envPass;
    std::string want;  // the Authorization header, empty for none
  } cases[] = {
      {"address", "al%40ice:p%3Ass@", "http", nullptr, nullptr, basic("al@ice:p:ss")},
      {"no password", "bob@", "http", nullptr, nullptr, basic("bob:")},
      {"empty password", "bob:@", "http", nullptr, nullptr, basic("bob:")},
      {"http ignores the variables", "", "http", "dave", "pw", ""},
      {"dav takes the variables", "", "dav", "dave", "pw", basic("dave:pw")},
      {"webdav with only a password", "", "webdav", nullptr, "pw", basic(":pw")},
      {"dav with empty variables", "", "dav", "", "", ""},
      {"address before the variables", "carol:x@", "dav", "dave", "pw", basic("carol:x")},
  };
  const std::string obj = object(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or clears both variables, so no value leaks from one case into the next.
    c.envUser ? ::setenv("MORWEND_WEBDAV_USER", c.envUser, 1) : ::unsetenv("MORWEND_WEBDAV_USER");
    c.envPass ? ::setenv("MORWEND_WEBDAV_PASSWORD", c.envPass, 1) : ::unsetenv("MORWEND_WEBDAV_PASSWORD");
    FaultServer srv([&](const Req& r, int) { return partial(obj, r); });
    // Opening only probes, so each case makes one request whatever the credentials.
    auto f = Open(srv.url("/a.zip", c.scheme, c.user), {});
    ASSERT_TRUE(f) << f.error().message();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/a.zip");
    // With both user and password empty no header is sent, which "dav with empty variables"
    // expects.
    EXPECT_EQ(reqs[0].headers.contains("authorization") ? reqs[0].headers["authorization"] : "", c.want);
  }
  ::unsetenv("MORWEND_WEBDAV_USER");
  ::unsetenv("MORWEND_WEBDAV_PASSWORD");
}

// A server that answers nothing, or trickles its headers, is reported at the first
// try's limit, not after three; a cancelled open ends at once whatever the limit.
TEST(RemoteHTTP, SilentOrTricklingServerFailsAtTheFirstTry) {
  // The stall limit is read into each try at its start, so this 1 s applies to every try from here
  // on.
  remote::testing::setStallLimit(std::chrono::seconds(1));
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"silent", Reply{"", 0}, "nothing received for 1 s"},
      {"trickled headers",
       Reply{"HTTP/1.1 206 Partial Content\r\nX-Slow: " + std::string(10000, 's') + "\r\n\r\n", std::string::npos, 10,
             31},
       "the server sent no complete answer within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer srv([&](const Req&, int) { return c.reply; });
    auto f = Open(srv.url("/a.zip"), {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "GET " + srv.url("/a.zip") + ": " + c.err);
    // A stalled try and one whose headers trickled are not tried again, so each error comes from
    // the first try.
    EXPECT_EQ(srv.requests().size(), 1u);
  }
  // Back at 60 s, the cancel cases below can end only through the cancel, and later tests keep the
  // usual limit.
  remote::testing::setStallLimit(std::chrono::seconds(60));

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", cancelled");
    FaultServer srv([&](const Req&, int) { return c.reply; });
    std::stop_source stop;
    core::Options opts;
    opts.Cancel = stop.get_token();
    // Starts as a failure with an empty error, so a missed assignment cannot pass as success.
    core::Result<std::unique_ptr<core::RemoteFile>> f = core::fail(core::Error());
    std::thread opener([&] { f = Open(srv.url("/a.zip"), opts); });
    while (srv.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    opener.join();
    ASSERT_FALSE(f);
    // It must be the cancelled error itself, not a time-out with the cancel text.
    EXPECT_TRUE(core::same(f.error(), core::ErrCancelled)) << f.error().message();
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

// Refused connections are tried again; a cancel stops the waiting between tries.
TEST(RemoteHTTP, RefusedConnectionIsTriedAgainUnlessCancelled) {
  int port;
  {
    // The server is destroyed at the end of the block, so nothing listens on its port afterwards
    // and a connect there is refused.
    FaultServer gone([](const Req&, int) { return answer("500 x", ""); });
    std::string u = gone.url("/");
    port = std::stoi(u.substr(u.rfind(':') + 1));
  }
  httpFetcher h;
  h.url = "http://127.0.0.1:" + std::to_string(port) + "/a.zip";
  // A refused connect fails at once, within kFastFailure, so it is tried three times with pauses
  // of 500 and 1000 ms before the "GET url: ..." error is returned.
  auto r = h.probe();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("GET " + h.url + ": "), std::string::npos) << r.error().message();
  std::stop_source stop;
  // The stop is already requested, so request() returns the cancelled error at the top of its loop
  // before any connection.
  stop.request_stop();
  h.cancel = stop.get_token();
  r = h.probe();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::same(r.error(), core::ErrCancelled)) << r.error().message();
}

TEST(RemoteHTTP, ServerThatStopsSendingFailsAtTheStallLimit) {
  remote::testing::setStallLimit(std::chrono::seconds(1));
  const std::string obj = object(50000);
  FaultServer srv([&](const Req& r, int n) {
    Reply rep = partial(obj, r);
    // The first read's reply stops 30,000 bytes before its end, after its headers and part of its
    // body.
    if (n == 1) rep.stallAfter = rep.raw.size() - 30000;
    return rep;
  });
  auto f = Open(srv.url("/a.zip"), {});
  ASSERT_TRUE(f) << f.error().message();
  core::Error err;
  // The 206 headers were complete, so the stall comes back as the response's bodyErr (the end was
  // not a partial file), and fetch() returns it because fewer bytes than asked arrived.
  EXPECT_EQ(readAll(**f, &err), "");
  EXPECT_EQ(err.message(), "GET " + srv.url("/a.zip") + ": nothing received for 1 s");
  // Restores the default so later tests are not cut off at 1 s.
  remote::testing::setStallLimit(std::chrono::seconds(60));
}

// Opens of one address go to the network only for what the spill can't vouch for:
// the object's size and validator (ETag, else Last-Modified) pick its spilled bytes,
// so a file changed on the server is read again, and one without a validator always.
TEST(RemoteHTTP, SpillServesOnlyTheSameObject) {
  core::testing::TempDir dir;
  // The spill keeps its data under the temporary directory, which must be empty again after
  // stopSpill.
  startSpill(dir.path());
  struct Step {
    const char* name;
    std::string obj, headers;
    // More than one request for a step means ranges beyond the probe went out; the probe itself
    // always does.
    bool fetched;  // a range beyond the probe was asked for
  } steps[] = {
      {"first read", object(600'000), "ETag: \"1\"\r\n", true},
      {"same ETag", object(600'000), "ETag: \"1\"\r\n", false},
      {"new ETag, same size", std::string(600'000, 'b'), "ETag: \"2\"\r\n", true},
      {"Last-Modified only", std::string(600'000, 'c'), "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n", true},
      {"same Last-Modified", std::string(600'000, 'c'), "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT\r\n", false},
      {"new Last-Modified", std::string(600'000, 'd'), "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n", true},
      {"no validator", std::string(600'000, 'e'), "", true},
      // Nothing vouches that the bytes are still the same: what one open spilled serves
      // no other.
      {"no validator, same size", std::string(600'000, 'e'), "", true},
      {"no validator, same size, new bytes", std::string(600'000, 'g'), "", true},
      {"no validator, new size", std::string(600'001, 'f'), "", true},
  };
  // The server reads the current step through this pointer, so moving it changes what the same
  // server answers.
  const Step* now = &steps[0];
  FaultServer srv([&](const Req& r, int) {
    Reply rep = partial(now->obj, r);
    // The step's validator headers go right after the status line of every answer.
    rep.raw.insert(rep.raw.find("\r\n") + 2, now->headers);
    return rep;
  });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now = &step;
    // Only this step's requests are counted.
    const size_t before = srv.requests().size();
    auto f = Open(srv.url("/a.tar"), {});
    ASSERT_TRUE(f) << f.error().message();
    core::Error err;
    EXPECT_TRUE(readAll(**f, &err) == step.obj);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE((*f)->Close());
    // "same ETag" and "same Last-Modified" must be served after the probe alone; every other step
    // reads the object again.
    EXPECT_EQ(srv.requests().size() - before > 1, step.fetched);
    // Across all ten opens of the one address, the spill must hold a single object.
    EXPECT_EQ(currentSpill()->objects(), 1u);
  }
  stopSpill();
  // Stopping the spill must leave nothing behind in its directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace morwend::remote
