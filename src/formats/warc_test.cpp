/*
 * Tests the WARC reader, the writer and their helpers against hand-built archive text. record()
 * builds well-formed records whose Content-Length matches the body. readAll streams text through
 * readWARC and collects the members, so each test can check names, data, sizes and times, or the
 * exact error message. The writer tests write entries to memory and read them back, checking that
 * names survive escaping.
 */
#include "formats/warc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::Error;
using Got = testing::Member;

// The data is wrapped as a stream, so the reader is tested without seeking.
core::Input streamInput(std::string_view data) {
  return core::StreamInput(std::make_shared<core::BytesReader>(data), "in.warc", {});
}

testing::ReadResult readAll(std::string_view text) { return testing::readMembers(readWARC, streamInput(text)); }

// Appends the blank-line terminator after the body, as the writer does.
std::string record(std::string_view headers, std::string_view body) {
  return fmt::format("WARC/1.0\r\n{}Content-Length: {}\r\n\r\n{}\r\n\r\n", headers, body.size(), body);
}

// Covers brackets, ports, userinfo, query cut-off, index pages, file addresses with and without
// decoding, and fallback to the raw text when parsing fails.
TEST(Warc, Names) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"http://example.com", "example.com/index.html"},
      {"http://example.com/", "example.com/index.html"},
      {"http://127.0.0.1:8000/", "127.0.0.1:8000/index.html"},
      {"http://example.com/dir/", "example.com/dir/index.html"},
      {"http://example.com/a/b.html?q=1#frag", "example.com/a/b.html"},
      {"https://user:pw@example.com:8443/x%20y.txt", "example.com:8443/x y.txt"},
      {"<http://example.com/old>", "example.com/old"},
      {"file:///abs/50%2541.txt", "abs/50%41.txt"},
      {"file://rel/name", "rel/name"},
      {"file://bad%zz", "bad%zz"},
      {"FILE:/x/y", "x/y"},
      {"no scheme at all", "no scheme at all"},
      {"http://example.com/bad%zzescape", "http://example.com/bad%zzescape"},
      {"urn:isbn:123", "isbn:123"},
  };
  for (const auto& c : cases) EXPECT_EQ(warcName(c.target), c.want) << c.target;
}

TEST(Warc, UUIDIsVersion4) {
  // Requires the version digit 4 and a variant digit of 8, 9, a or b.
  std::regex form("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>");
  std::string a = warcUUID(), b = warcUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(Warc, RecordsAndTheirMembers) {
  std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  // Only the bracketed resource and the two targeted responses become members. The untargeted
  // resource, warcinfo, request and the capitalised "Resource" are skipped, and the blank lines
  // around them are ignored.
  std::string text =
      "\r\n" + record("WARC-Type: warcinfo\r\n", "software: x\r\n") +
      record("WARC-Type: resource\r\nWARC-Target-URI: <http://h/res>\r\nWARC-Date: 2024-03-01T10:20:30Z\r\n",
             "resource body") +
      record("WARC-Type: resource\r\n", "no target") +
      record(
          "warc-type: response\r\nWARC-Target-URI: http://h/page\r\ncontent-type:  application/http; msgtype=response"
          "\r\nLast-Modified: 2020-01-02T03:04:05Z\r\nWARC-Date: 2024-03-01T10:20:30Z\r\n",
          http + "entity") +
      record("WARC-Type: response\r\nWARC-Target-URI: http://h/raw\r\nContent-Type: text/plain\r\n", http) +
      record("WARC-Type: request\r\nWARC-Target-URI: http://h/req\r\n", "GET / HTTP/1.1\r\n\r\n") +
      record("WARC-Type: Resource\r\nWARC-Target-URI: http://h/case\r\n", "x") + "\n\n";
  auto r = readAll(text);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(r.got[0].Name, "h/res");
  EXPECT_EQ(r.got[0].Data, "resource body");
  EXPECT_EQ(r.got[0].Mode, 0644u);
  // 1709288430 is the record's WARC-Date, 2024-03-01T10:20:30Z.
  EXPECT_EQ(r.got[0].ModTime, core::Time::unix(1709288430));
  EXPECT_EQ(r.got[1].Name, "h/page");
  EXPECT_EQ(r.got[1].Data, "entity");
  // The HTTP head is removed, leaving just the six bytes of "entity".
  EXPECT_EQ(r.got[1].Size, 6);
  // Last-Modified, 2020-01-02T03:04:05Z, wins over WARC-Date.
  EXPECT_EQ(r.got[1].ModTime, core::Time::unix(1577934245));
  EXPECT_EQ(r.got[2].Name, "h/raw");
  // With a text/plain content type the HTTP head stays in the data.
  EXPECT_EQ(r.got[2].Data, http);
}

TEST(Warc, MalformedInput) {
  // Header text past 1 MiB, in one line or in many.
  const std::string longLine = std::string((1 << 20) + 1, 'A');
  std::string manyLines;
  // Roughly 66-byte lines are added until the total passes 1 MiB, so no single line is too long
  // but the block is.
  for (int i = 0; manyLines.size() <= (1 << 20); ++i) manyLines += fmt::format("X-{}: {}\r\n", i, std::string(60, 'v'));
  const std::string http = "application/http;msgtype=response";
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"empty", "", ""},
      {"overlong first line", "WARC/1.0" + longLine + "\r\n", "warc: record header too long"},
      {"overlong header line", "WARC/1.0\r\nX: " + longLine + "\r\nContent-Length: 0\r\n\r\n",
       "warc: record header too long"},
      {"too many header lines", "WARC/1.0\r\n" + manyLines + "Content-Length: 0\r\n\r\n",
       "warc: record header too long"},
      {"overlong HTTP head line",
       record("WARC-Type: response\r\nWARC-Target-URI: http://h/\r\nContent-Type: " + http + "\r\n",
              "HTTP/1.1 200 OK\r\nX: " + longLine + "\r\n\r\nbody"),
       "warc: HTTP head too long"},
      {"too many HTTP head lines",
       record("WARC-Type: response\r\nWARC-Target-URI: http://h/\r\nContent-Type: " + http + "\r\n",
              "HTTP/1.1 200 OK\r\n" + manyLines + "\r\nbody"),
       "warc: HTTP head too long"},
      {"blank lines only", "\r\n \n\t\n", ""},
      {"text between records", record("WARC-Type: warcinfo\r\n", "") + "junk\r\n",
       "warc: expected record header, got \"junk\""},
      {"missing length", "WARC/1.0\r\nWARC-Type: resource\r\n\r\n", "warc: bad Content-Length \"\""},
      {"negative length", "WARC/1.0\r\nContent-Length: -1\r\n\r\n", "warc: bad Content-Length \"-1\""},
      {"length too large", "WARC/1.0\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "warc: bad Content-Length \"9223372036854775808\""},
      {"end inside the headers", "WARC/1.0\r\nWARC-Type: resource\r\n", "unexpected EOF"},
      {"end inside the body", "WARC/1.0\r\nWARC-Type: x\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"end inside a member body",
       "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: http://h/\r\nContent-Length: 10\r\n\r\nabc",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected error means the input must read cleanly and yield no members.
    auto r = readAll(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(r.got.empty());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

core::SrcEntry src(std::string name, std::string data, int64_t size = -1) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Mode = 0644;
  e.ModTime = core::Time::unix(1700000000);
  // An explicit size declares a length that differs from the data, to simulate a file changing
  // between listing and copying.
  e.Size = size >= 0 ? size : static_cast<int64_t>(data.size());
  e.Open = bytesOpener(core::testing::bytes(data));
  return e;
}

TEST(Warc, WriterRoundTripKeepsNamesExactly) {
  std::vector<core::SrcEntry> items = {
      src("50%41.txt", "percent"),
      src("dir/with space #1?.txt", "spaces"),
      src("caf\xc3\xa9/\xe6\x97\xa5.txt", "utf-8"),
      src("empty", ""),
  };
  core::SrcEntry dir;
  dir.Name = "dir";
  dir.Type = core::EntryType::Dir;
  // The directory goes in front and is not written, so got[i] pairs with items[i + 1].
  items.insert(items.begin(), dir);
  core::VectorWriter out;
  ASSERT_FALSE(writeWARC(out, items, {}));
  std::string text(out.data.begin(), out.data.end());
  EXPECT_TRUE(text.starts_with("WARC/1.0\r\nWARC-Type: warcinfo\r\n")) << text;
  EXPECT_NE(text.find("Content-Type: application/warc-fields\r\nContent-Length: 49\r\n\r\n"
                      "software: Morwend\r\nformat: WARC File Format 1.0\r\n\r\n\r\n"),
            std::string::npos);
  // The literal "%" is escaped as "%25", so decoding restores "50%41.txt" and does not read it as
  // "A".
  EXPECT_NE(text.find("WARC-Target-URI: file://50%2541.txt\r\n"), std::string::npos) << text;
  // Space, "#" and "?" are escaped, and "/" is kept.
  EXPECT_NE(text.find("WARC-Target-URI: file://dir/with%20space%20%231%3F.txt\r\n"), std::string::npos) << text;
  // Unix time 1700000000 written at second precision.
  EXPECT_NE(text.find("Last-Modified: 2023-11-14T22:13:20Z\r\n"), std::string::npos);
  auto r = readAll(text);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 4u);
  const char* contents[] = {"percent", "spaces", "utf-8", ""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.got[i].Name, items[i + 1].Name);
    EXPECT_EQ(r.got[i].Data, contents[i]);
    EXPECT_EQ(r.got[i].ModTime, core::Time::unix(1700000000));
  }
}

TEST(Warc, WriterFailsWhenASourceChangedSize) {
  // The data is ten bytes, so declaring 3 or 20 makes the copied count differ either way.
  for (int64_t declared : {3, 20}) {
    std::vector<core::SrcEntry> items = {src("f", "ten bytes!", declared)};
    core::VectorWriter out;
    Error err = writeWARC(out, items, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "warc: record body changed size");
  }
}

}  // namespace
}  // namespace morwend::formats
