#include "vantrel/api/offsite/s3_destination.hpp"

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/text/civil.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::api::offsite {

namespace {

crypto::ByteView view(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

}  // namespace

S3Keys::~S3Keys() {
  wipe_text(access_key_id);
  wipe_text(secret_access_key);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  auto digest = crypto::sha256(bytes);
  std::string out;
  out.reserve(64);
  append_hex(out, digest);
  return out;
}

std::string amz_date(std::uint64_t unix_secs) {
  const auto t = proto::civil::civil_time_of(static_cast<std::int64_t>(unix_secs));
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02u%02u%02uZ",
                static_cast<int>(t.date.year % 10000), t.date.month, t.date.day, t.hour, t.minute,
                t.second);
  return text;
}

SigV4Signed sigv4_sign(const SigV4Request& r, const S3Keys& keys) {
  SigV4Signed out;
  std::string& canonical = out.canonical_request;
  canonical.reserve(256 + r.path.size() + r.query.size() + r.host.size());
  canonical += r.method;
  canonical += '\n';
  canonical += r.path;
  canonical += '\n';
  canonical += r.query;
  canonical += "\nhost:";
  canonical += r.host;
  canonical += "\nx-amz-content-sha256:";
  canonical += r.payload_hash;
  canonical += "\nx-amz-date:";
  canonical += r.amz_date;
  canonical += "\n\n";
  canonical += kS3SignedHeaders;
  canonical += '\n';
  canonical += r.payload_hash;

  const std::string_view date_stamp = r.amz_date.substr(0, 8);
  std::string scope;
  scope += date_stamp;
  scope += '/';
  scope += r.region;
  scope += "/s3/aws4_request";

  std::string& to_sign = out.string_to_sign;
  to_sign = "AWS4-HMAC-SHA256\n";
  to_sign += r.amz_date;
  to_sign += '\n';
  to_sign += scope;
  to_sign += '\n';
  to_sign += sha256_hex(view(canonical));

  std::string first_key = "AWS4";
  first_key += keys.secret_access_key;
  crypto::Digest32 k = crypto::hmac_sha256(view(first_key), view(date_stamp));
  wipe_text(first_key);
  crypto::ScopedWipe wipe_k(k);
  k = crypto::hmac_sha256(k, view(r.region));
  k = crypto::hmac_sha256(k, view("s3"));
  k = crypto::hmac_sha256(k, view("aws4_request"));
  const auto signature = crypto::hmac_sha256(k, view(to_sign));
  append_hex(out.signature, signature);

  out.authorization = "AWS4-HMAC-SHA256 Credential=";
  out.authorization += keys.access_key_id;
  out.authorization += '/';
  out.authorization += scope;
  out.authorization += ", SignedHeaders=";
  out.authorization += kS3SignedHeaders;
  out.authorization += ", Signature=";
  out.authorization += out.signature;
  return out;
}

std::expected<std::shared_ptr<S3Destination>, DestinationError> s3_destination_new(
    std::string_view endpoint, std::string_view region, std::string_view bucket,
    std::string_view prefix, bool path_style, S3Keys keys,
    std::shared_ptr<const proto::Clock> clock, const OffsiteNet& net) {
  auto url = proto::Url::parse(endpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->hostname().empty())
    return std::unexpected(DestinationError::Rejected);
  if (!clock) clock = proto::system_clock_new();
  auto client = offsite_user_agent_client(net);
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<S3Destination>(
      new S3Destination(std::string(url->scheme()), std::string(url->host()), std::string(region),
                        std::string(bucket), std::string(prefix), path_style, std::move(keys),
                        std::move(clock), std::move(*client)));
}

S3Destination::Prepared S3Destination::prepare(std::string_view path,
                                               std::span<const std::uint8_t> body) const {
  Prepared p;
  std::string request_path;
  if (path_style_) {
    p.host = host_;
    request_path = "/" + percent_encode(bucket_) + encode_url_path(prefix_, path);
  } else {
    p.host = bucket_ + "." + host_;
    request_path = encode_url_path(prefix_, path);
  }
  if (request_path.empty()) request_path = "/";
  p.amz_date = amz_date(clock_->now_unix_secs());
  p.payload_hash = sha256_hex(body);
  p.signed_parts =
      sigv4_sign({"PUT", request_path, {}, p.host, p.payload_hash, p.amz_date, region_}, keys_);
  p.url = scheme_ + "://" + p.host + request_path;
  return p;
}

rt::awaitable<PutResult> S3Destination::put(std::string path, std::vector<std::uint8_t> body) {
  auto p = prepare(path, body);
  const std::size_t length = body.size();
  net::HttpRequest request;
  request.method = "PUT";
  request.url = std::move(p.url);
  request.headers.push_back({"x-amz-date", std::move(p.amz_date)});
  request.headers.push_back({"x-amz-content-sha256", std::move(p.payload_hash)});
  request.headers.push_back({"authorization", std::move(p.signed_parts.authorization)});
  request.body = std::move(body);
  with_timeout(request, upload_time_limit(length));
  auto sending = send_and_check(client_, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  co_return PutResult{};
}

}  // namespace vantrel::api::offsite
