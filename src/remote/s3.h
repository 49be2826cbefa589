// Objects in S3 and S3-compatible stores: credentials, region and endpoint from the
// environment, ~/.aws and the address, and every try signed with AWS Signature
// Version 4 on its way through the HTTP fetcher.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "remote/http.h"
#include "remote/url.h"

namespace morwend::remote {

// The domain of the AWS service's own endpoints.
inline constexpr std::string_view kAWSDomain = "amazonaws.com";

struct s3Creds {
  std::string key{};
  std::string secret{};
  std::string token{};
  std::string region{};
  std::string endpoint{};
  bool pathStyle = false;
};

core::Result<s3Creds> s3Config(const URL& address);
// The key-value lines of one section of an INI file; empty when it can't be read.
std::unordered_map<std::string, std::string> iniSection(const std::string& path, const std::string& section);
core::Result<std::string> s3URL(const std::string& bucket, const std::string& key, const s3Creds& c);
std::string escapePath(std::string_view s);
std::string escapeQ(std::string_view s);
std::string canonicalQuery(const std::multimap<std::string, std::string>& query);
std::array<uint8_t, 32> hmacSHA256(std::span<const uint8_t> key, std::string_view message);
// Signs the request for the time t with the settings' key, secret, token and region.
core::Error signV4(httpRequest& req, std::chrono::system_clock::time_point t, const s3Creds& c);
// The region the service names for the fetcher's bucket; empty when it names none.
std::string regionHint(httpFetcher& f);
core::Result<Opening> openS3(const URL& address, std::stop_token cancel = {});

}  // namespace morwend::remote
