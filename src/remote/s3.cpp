#include "remote/s3.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "core/text.h"
#include "keys/crypto.h"
#include "remote/env.h"

namespace morwend::remote {

namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kMaxIniLine = 64 * 1024;

std::string firstOf(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::string v = env(n); !v.empty()) return v;
  }
  return {};
}

std::string hex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string firstValue(const std::multimap<std::string, std::string>& q, const std::string& name) {
  auto it = q.lower_bound(name);
  return it != q.end() && it->first == name ? it->second : std::string();
}

std::string valueIn(const std::unordered_map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

void setHeader(httpRequest& req, const std::string& name, const std::string& value) {
  std::erase_if(req.headers, [&](const auto& h) { return core::lowerAscii(h.first) == core::lowerAscii(name); });
  if (!value.empty()) req.headers.emplace_back(name, value);
}

}  // namespace

std::unordered_map<std::string, std::string> iniSection(const std::string& path, const std::string& section) {
  std::unordered_map<std::string, std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxIniLine) break;
    std::string_view l = trimSpace(line);
    if (l.size() >= 2 && l.front() == '[' && l.back() == ']') {
      inside = trimSpace(l.substr(1, l.size() - 2)) == section;
      continue;
    }
    if (!inside || l.empty() || l.front() == '#' || l.front() == ';') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(trimSpace(l.substr(0, eq)))] = std::string(trimSpace(l.substr(eq + 1)));
  }
  return out;
}

core::Result<s3Creds> s3Config(const URL& address) {
  s3Creds c;
  c.key = env("AWS_ACCESS_KEY_ID");
  c.secret = env("AWS_SECRET_ACCESS_KEY");
  c.token = env("AWS_SESSION_TOKEN");
  c.region = firstOf({"AWS_REGION", "AWS_DEFAULT_REGION"});
  c.endpoint = firstOf({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "MORWEND_S3_ENDPOINT"});
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  if (std::string home = homeFolder(); !home.empty()) {
    auto creds = iniSection(home + "/.aws/credentials", profile);
    auto conf = iniSection(home + "/.aws/config", profile == "default" ? profile : "profile " + profile);
    if (c.key.empty()) {
      c.key = valueIn(creds, "aws_access_key_id");
      c.secret = valueIn(creds, "aws_secret_access_key");
      c.token = valueIn(creds, "aws_session_token");
    }
    if (c.region.empty()) c.region = valueIn(conf, "region");
    if (c.region.empty()) c.region = valueIn(creds, "region");
    if (c.endpoint.empty()) c.endpoint = valueIn(conf, "endpoint_url");
    if (c.endpoint.empty()) c.endpoint = valueIn(creds, "endpoint_url");
  }
  if (std::string e = firstValue(address.Query, "endpoint"); !e.empty()) c.endpoint = e;
  if (std::string r = firstValue(address.Query, "region"); !r.empty()) c.region = r;
  c.pathStyle = address.Query.contains("path-style") || !env("MORWEND_S3_PATH_STYLE").empty();
  if (!c.endpoint.empty() && c.endpoint.find(kAWSDomain) == std::string::npos) c.pathStyle = true;
  if (c.region.empty()) c.region = c.endpoint.empty() ? "us-east-1" : "auto";
  if (c.key.empty() || c.secret.empty()) {
    return core::fail(core::newError(
        "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (or ~/.aws/credentials); for R2, B2, "
        "MinIO and others also AWS_ENDPOINT_URL"));
  }
  return c;
}

std::string escapePath(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string escapeQ(std::string_view s) {
  std::string out;
  for (char c : escapePath(s)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string canonicalQuery(const std::multimap<std::string, std::string>& query) {
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [k, v] : query) sorted[k].push_back(v);
  std::string out;
  for (auto& [k, vs] : sorted) {
    std::sort(vs.begin(), vs.end());
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += escapeQ(k) + "=" + escapeQ(v);
    }
  }
  return out;
}

core::Result<std::string> s3URL(const std::string& bucket, const std::string& key, const s3Creds& c) {
  const std::string p = escapePath("/" + key);
  if (c.endpoint.empty()) {
    std::string host = fmt::format("s3.{}.{}", c.region, kAWSDomain);
    return c.pathStyle ? fmt::format("https://{}/{}{}", host, bucket, p)
                       : fmt::format("https://{}.{}{}", bucket, host, p);
  }
  std::string e = c.endpoint;
  while (e.ends_with('/')) e.pop_back();
  if (e.find("://") == std::string::npos) e = "https://" + e;
  if (c.pathStyle) return e + "/" + bucket + p;
  auto u = parseURL(e);
  if (!u) return core::fail(core::wrap(u.error(), "bad S3 endpoint"));
  return fmt::format("{}://{}.{}{}", u->Scheme, bucket, u->hostPort(), p);
}

std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::string_view message) {
  return keys::hmacSHA256(key, bytes(message));
}

core::Error signV4(httpRequest& req, std::chrono::system_clock::time_point t, const s3Creds& c) {
  auto u = parseURL(req.url);
  if (!u) return u.error();
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char longDate[17], shortDate[9];
  std::strftime(longDate, sizeof longDate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(shortDate, sizeof shortDate, "%Y%m%d", &tm);

  setHeader(req, "X-Amz-Date", longDate);
  setHeader(req, "X-Amz-Content-Sha256", std::string(kEmptyHash));
  setHeader(req, "X-Amz-Security-Token", c.token);
  setHeader(req, "Authorization", "");
  // The Host that goes out is the one signed, whatever the client would make of a port.
  const std::string host = u->hostPort();
  setHeader(req, "Host", host);

  std::map<std::string, std::string> signedHeaders{{"host", host}};
  for (const auto& [name, value] : req.headers) {
    std::string n = core::lowerAscii(name);
    if (n != "range" && !n.starts_with("x-amz-")) continue;
    std::string& v = signedHeaders[n];
    v = v.empty() ? std::string(trimSpace(value)) : v + "," + std::string(trimSpace(value));
  }
  std::string block, list;
  for (const auto& [n, v] : signedHeaders) {
    block += n + ":" + v + "\n";
    list += (list.empty() ? "" : ";") + n;
  }
  const std::string path = u->RawPath.empty() ? "/" : u->RawPath;
  const std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, path, canonicalQuery(u->Query), block, list, kEmptyHash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", shortDate, c.region);
  const std::string toSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", longDate, scope, hex(keys::sha256(bytes(canonical))));
  auto k = hmacSHA256(bytes("AWS4" + c.secret), shortDate);
  k = hmacSHA256(k, c.region);
  k = hmacSHA256(k, "s3");
  k = hmacSHA256(k, "aws4_request");
  setHeader(req, "Authorization",
            fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", c.key, scope, list,
                        hex(hmacSHA256(k, toSign))));
  return {};
}

std::string regionHint(httpFetcher& f) {
  auto r = f.request("HEAD", 0, 0);
  return r ? r->bucketRegion : std::string();
}

core::Result<Opening> openS3(const URL& address, std::stop_token cancel) {
  auto c = s3Config(address);
  if (!c) return core::fail(c.error());
  const std::string bucket = address.hostPort();
  std::string key = address.Path;
  if (key.starts_with('/')) key.erase(0, 1);
  if (bucket.empty() || key.empty()) return core::fail(core::newError("an S3 address is s3://bucket/path/to/archive"));
  for (int pass = 1;; pass++) {
    auto url = s3URL(bucket, key, *c);
    if (!url) return core::fail(url.error());
    auto f = std::make_shared<httpFetcher>();
    f->url = *url;
    f->cancel = cancel;
    f->sign = [creds = *c](httpRequest& r) { return signV4(r, std::chrono::system_clock::now(), creds); };
    auto size = f->probe();
    if (size) return Opening{f, *size, f->validator};
    std::string hint = regionHint(*f);
    if (pass == 2 || hint.empty() || hint == c->region) return core::fail(size.error());
    c->region = hint;
  }
}

}  // namespace morwend::remote
