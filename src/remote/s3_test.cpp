// The S3 transport: signatures against AWS's published example and botocore, the
// settings from the environment, ~/.aws and the address, the object's address, and
// the second pass in the region the service names.
#include "remote/s3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/testutil.h"
#include "remote/env_testutil.h"
#include "remote/faultserver_testutil.h"

namespace morwend::remote {
namespace {

using testing::answer;
using testing::FaultServer;
using testing::partial;
using testing::Req;

using testing::kS3Vars;

// Every variable the settings read, cleared for the test and restored after it.
class S3Env : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  void aws(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(home_ / ".aws");
    core::testing::put(home_ / ".aws/" + file, text);
  }
  testing::ClearedEnv env_{kS3Vars};
  core::testing::TempDir home_;
};

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string header(const httpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(S3Sign, PublishedExample) {
  s3Creds c{.key = "AKIAIOSFODNN7EXAMPLE", .secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", .region = "us-east-1"};
  httpRequest r{"GET",
                "https://examplebucket.s3.amazonaws.com/test.txt",
                {{"Range", "bytes=0-9"}, {"User-Agent", "Morwend"}, {"Accept-Encoding", "identity"}}};
  ASSERT_FALSE(signV4(r, at(2013, 5, 24, 0, 0, 0), c));
  EXPECT_EQ(header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(header(r, "X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(header(r, "Host"), "examplebucket.s3.amazonaws.com");
  EXPECT_EQ(header(r, "X-Amz-Security-Token"), "<none>");

  // A second signing (a retry) replaces the first, with a token this time.
  c.token = "tok/en+=";
  ASSERT_FALSE(signV4(r, at(2013, 5, 24, 0, 0, 1), c));
  size_t auths = 0;
  for (const auto& h : r.headers) auths += h.first == "Authorization";
  EXPECT_EQ(auths, 1u);
  EXPECT_NE(header(r, "Authorization")
                .find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date;"
                      "x-amz-security-token,"),
            std::string::npos);
}

TEST(S3Sign, MatchesBotocore) {
  const std::string script = std::string(MORWEND_SOURCE_DIR) + "/tests/python/s3sig_oracle.py";
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "python3 with botocore is not installed (run scripts/setup)";
  }
  struct Case {
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string token, region;
    std::chrono::system_clock::time_point t;
  } cases[] = {
      {"GET",
       "https://bkt.s3.eu-west-1.amazonaws.com" + escapePath("/dir/a b/\xC3\xA9t\xC3\xA9 #1.zip"),
       {{"Range", "bytes=262144-524287"}},
       "",
       "eu-west-1",
       at(2024, 2, 29, 23, 59, 59)},
      {"GET",
       "https://s3.us-east-1.amazonaws.com/bkt/a/b/c.tar",
       {{"Range", "bytes=0-0"}},
       "FQoGZXIvYXdz//token==",
       "us-east-1",
       at(2025, 1, 1, 0, 0, 0)},
      {"HEAD", "https://bkt.s3.us-west-2.amazonaws.com/k", {}, "", "us-west-2", at(2020, 7, 1, 12, 30, 5)},
      {"GET",
       "http://127.0.0.1:9000/bucket/key.zip?x=2&a=&x=1&b&" + escapeQ("k/ é") + "=" + escapeQ("v/1"),
       {{"Range", "bytes=10-19"}, {"x-amz-meta-note", "  padded  "}},
       "",
       "auto",
       at(2026, 12, 15, 1, 2, 3)},
  };
  nlohmann::json in = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    s3Creds cr{.key = "AKIDEXAMPLE", .secret = "wJalr/XUtnF+EMI=", .token = c.token, .region = c.region};
    httpRequest r{c.method, c.url, c.headers};
    r.headers.emplace_back("User-Agent", "Morwend");
    ASSERT_FALSE(signV4(r, c.t, cr));
    ours.push_back(header(r, "Authorization"));
    std::time_t secs = std::chrono::system_clock::to_time_t(c.t);
    char when[17];
    std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", std::gmtime(&secs));
    in.push_back({{"method", c.method},
                  {"url", c.url},
                  {"headers", c.headers},
                  {"key", cr.key},
                  {"secret", cr.secret},
                  {"token", c.token},
                  {"region", c.region},
                  {"time", when}});
  }
  core::testing::TempDir d;
  core::testing::put(d / "in.json", in.dump());
  ASSERT_EQ(std::system(("python3 " + script + " <" + d / "in.json" + " >" + d / "out.json").c_str()), 0);
  auto want = nlohmann::json::parse(core::testing::slurp(d / "out.json"));
  ASSERT_EQ(want.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(ours[i], want[i].get<std::string>()) << cases[i].url;
}

TEST(S3Sign, Escapes) {
  EXPECT_EQ(escapePath("/a b/\xC3\xA9-_.~+=&?%"), "/a%20b/%C3%A9-_.~%2B%3D%26%3F%25");
  EXPECT_EQ(escapeQ("a/b c"), "a%2Fb%20c");
  std::multimap<std::string, std::string> q{{"b", "2"}, {"a", "z"}, {"b", "1"}, {"a/", ""}, {"B", "x y"}};
  EXPECT_EQ(canonicalQuery(q), "B=x%20y&a=z&a%2F=&b=1&b=2");
  EXPECT_EQ(canonicalQuery({}), "");
}

TEST_F(S3Env, Settings) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string credentials, config, address;
    s3Creds want;
    std::string err{};
  } cases[] = {
      {"environment only",
       {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}},
       "",
       "",
       "s3://b/k",
       {"K", "S", "T", "us-east-1", "", false}},
      {"file replaces the environment's secret, even with nothing",
       {{"AWS_SECRET_ACCESS_KEY", "S"}},
       "[default]\naws_access_key_id = FK\n",
       "",
       "s3://b/k",
       {},
       "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (or ~/.aws/credentials); for R2, B2, "
       "MinIO and others also AWS_ENDPOINT_URL"},
      {"profile sections",
       {{"AWS_PROFILE", "work"}},
       "[default]\naws_access_key_id=D\naws_secret_access_key=D\n[ work ]\naws_access_key_id = WK\n"
       "aws_secret_access_key = WS # kept\n; note\nregion=cred-region\n",
       "[work]\nregion=wrong\n[profile work]\nregion = eu-north-1\nendpoint_url = https://minio.test:9000\n",
       "s3://b/k",
       {"WK", "WS # kept", "", "eu-north-1", "https://minio.test:9000", true}},
      {"credentials' region when config has none",
       {},
       "[default]\naws_access_key_id=K\naws_secret_access_key=S\nregion=ap-south-1\nendpoint_url=x.amazonaws.com\n",
       "[default]\n",
       "s3://b/k",
       {"K", "S", "", "ap-south-1", "x.amazonaws.com", false}},
      {"the address wins",
       {{"AWS_ACCESS_KEY_ID", "K"},
        {"AWS_SECRET_ACCESS_KEY", "S"},
        {"AWS_REGION", "us-west-1"},
        {"AWS_ENDPOINT_URL_S3", "https://s3.example"},
        {"AWS_ENDPOINT_URL", "https://other"}},
       "",
       "",
       "s3://b/k?region=eu-west-3&endpoint=http%3A%2F%2F127.0.0.1%3A9000&region=ignored",
       {"K", "S", "", "eu-west-3", "http://127.0.0.1:9000", true}},
      {"path-style even when false, region auto",
       {{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"MORWEND_S3_ENDPOINT", "r2.example"}},
       "",
       "",
       "s3://b/k?path-style=false",
       {"K", "S", "", "auto", "r2.example", true}},
      {"path-style from the environment",
       {{"AWS_ACCESS_KEY_ID", "K"},
        {"AWS_SECRET_ACCESS_KEY", "S"},
        {"MORWEND_S3_PATH_STYLE", "1"},
        {"AWS_DEFAULT_REGION", "sa-east-1"}},
       "",
       "",
       "s3://b/k",
       {"K", "S", "", "sa-east-1", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kS3Vars) {
      if (std::string(v) != "HOME") ::unsetenv(v);
    }
    std::filesystem::remove_all(home_ / ".aws");
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    if (!c.credentials.empty()) aws("credentials", c.credentials);
    if (!c.config.empty()) aws("config", c.config);
    auto u = parseURL(c.address);
    ASSERT_TRUE(u);
    auto got = s3Config(*u);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->key, c.want.key);
    EXPECT_EQ(got->secret, c.want.secret);
    EXPECT_EQ(got->token, c.want.token);
    EXPECT_EQ(got->region, c.want.region);
    EXPECT_EQ(got->endpoint, c.want.endpoint);
    EXPECT_EQ(got->pathStyle, c.want.pathStyle);
  }
}

TEST(S3Address, ObjectAddresses) {
  struct Case {
    s3Creds c;
    std::string want;
  } cases[] = {
      {{.region = "us-east-1"}, "https://bkt.s3.us-east-1.amazonaws.com/dir/a%20b%C3%A9.zip"},
      {{.region = "eu-west-1", .pathStyle = true}, "https://s3.eu-west-1.amazonaws.com/bkt/dir/a%20b%C3%A9.zip"},
      {{.region = "auto", .endpoint = "minio.test:9000//", .pathStyle = true},
       "https://minio.test:9000/bkt/dir/a%20b%C3%A9.zip"},
      {{.region = "auto", .endpoint = "http://h:9000/base/", .pathStyle = true},
       "http://h:9000/base/bkt/dir/a%20b%C3%A9.zip"},
      {{.region = "x", .endpoint = "https://s3.custom.amazonaws.com/base"},
       "https://bkt.s3.custom.amazonaws.com/dir/a%20b%C3%A9.zip"},
  };
  for (const auto& c : cases) {
    auto u = s3URL("bkt", "dir/a b\xC3\xA9.zip", c.c);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
  }
}

TEST(S3Address, IniSectionRules) {
  core::testing::TempDir d;
  std::string text =
      "a=outside\n[s]\n  key1 = v1 ; kept\n#c=1\n;c=2\n=novalue\nnoequals\nkey1=later\n"
      "k2=a=b\n[S]\nk3=other case\n[ s ]\nk4=again\n" +
      std::string(70 * 1024, 'x') + "\n[s]\nk5=after the long line\n";
  core::testing::put(d / "ini", text);
  auto m = iniSection(d / "ini", "s");
  EXPECT_EQ(m, (std::unordered_map<std::string, std::string>{{"key1", "later"}, {"k2", "a=b"}, {"k4", "again"}}));
  EXPECT_TRUE(iniSection(d / "missing", "s").empty());
}

TEST_F(S3Env, RegionHintGivesASecondPass) {
  ::setenv("AWS_ACCESS_KEY_ID", "K", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S", 1);
  const std::string obj = testing::object(3000);
  FaultServer srv([&](const Req& r, int) -> testing::Reply {
    const std::string& auth = r.headers.contains("authorization") ? r.headers.at("authorization") : "";
    if (auth.find("/eu-west-1/s3/aws4_request") != std::string::npos) return partial(obj, r);
    return answer("400 Bad Request", "<Error><Message>wrong region</Message></Error>",
                  "X-Amz-Bucket-Region: eu-west-1\r\n");
  });
  const std::string endpoint = "http%3A%2F%2F127.0.0.1%3A" + srv.url("").substr(srv.url("").rfind(':') + 1);
  auto f = Open("s3://bkt/dir/a%20b.zip?region=us-west-2&endpoint=" + endpoint, {});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Size(), 3000);
  EXPECT_EQ((*f)->Name(), "a b.zip");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/bkt/dir/a%20b.zip");
  EXPECT_NE(reqs[0].headers["authorization"].find("/us-west-2/s3/"), std::string::npos);
  EXPECT_FALSE(reqs[1].headers.contains("range"));  // the HEAD asking for the region
  EXPECT_NE(reqs[2].headers["authorization"].find("/eu-west-1/s3/"), std::string::npos);
  EXPECT_EQ(reqs[2].headers["host"], srv.url("").substr(7));
  EXPECT_EQ(reqs[2].headers["x-amz-content-sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The hint names the region already used: the probe's own error stands.
  FaultServer same([&](const Req&, int) {
    return answer("403 Forbidden", "<Error><Message>Access Denied</Message></Error>",
                  "X-Amz-Bucket-Region: us-west-2\r\n");
  });
  const std::string e2 = "http://127.0.0.1:" + same.url("").substr(same.url("").rfind(':') + 1);
  f = Open("s3://bkt/k?region=us-west-2&endpoint=" + escapeQ(e2), {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "the server refused access (403 Forbidden); check the credentials or link: Access Denied");
  EXPECT_EQ(same.requests().size(), 2u);

  auto bad = Open("s3://bkt/", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "an S3 address is s3://bucket/path/to/archive");
}

}  // namespace
}  // namespace morwend::remote
