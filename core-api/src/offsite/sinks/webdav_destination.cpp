#include "vantrel/api/offsite/webdav_destination.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::api::offsite {

namespace {

// The URL's normalised text without trailing "/", or Rejected when it does not parse as http or
// https, has no host or carries a query.
std::expected<std::string, DestinationError> base_of(std::string_view text) {
  auto url = proto::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->hostname().empty() ||
      url->query().has_value()) {
    return std::unexpected(DestinationError::Rejected);
  }
  std::string base = url->href();
  if (url->fragment()) base.resize(base.size() - url->hash().size());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The non-empty "/"-segments of a path.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_success(std::uint16_t status) noexcept { return status >= 200 && status <= 299; }

// Where the path of `url` (without trailing "/") starts, or npos when it names the server's root.
std::size_t path_start(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  return url.find('/', scheme + 3);
}

// The collection holding `url` ("scheme://host/a/b" gives "scheme://host/a"), or none when that
// is the server's root, which is never made.
std::optional<std::string> parent_collection(std::string_view url) {
  const std::size_t path = path_start(url);
  if (path == std::string_view::npos) return std::nullopt;
  const std::size_t last = url.rfind('/');
  if (last <= path) return std::nullopt;
  return std::string(url.substr(0, last));
}

}  // namespace

WebDavDestination::~WebDavDestination() { wipe_text(authorization_); }

std::expected<std::shared_ptr<WebDavDestination>, DestinationError> webdav_destination_new(
    std::string_view url, std::string_view username, std::string password, const OffsiteNet& net) {
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_text(text); }
  } wipe_password{password};
  auto base = base_of(url);
  if (!base) return std::unexpected(base.error());
  auto client = offsite_user_agent_client(net);
  if (!client) return std::unexpected(client.error());
  std::string pair;
  pair.reserve(username.size() + 1 + password.size());
  pair += username;
  pair.push_back(':');
  pair += password;
  std::string encoded = proto::base64_encode(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
  wipe_text(pair);
  std::string authorization = "Basic ";
  authorization += encoded;
  wipe_text(encoded);
  return std::shared_ptr<WebDavDestination>(
      new WebDavDestination(std::move(*base), std::move(authorization), std::move(*client)));
}

std::uint64_t WebDavDestination::collections_made() const {
  std::lock_guard lock(mutex_);
  return mkcol_sent_;
}

rt::awaitable<std::expected<std::uint16_t, DestinationError>> WebDavDestination::put_once(
    const std::string& url, const std::vector<std::uint8_t>& body) const {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers.push_back({"authorization", authorization_});
  request.body = body;
  request.content_type = "application/octet-stream";
  with_timeout(request, upload_time_limit(body.size()));
  auto sending = send_and_read(client_, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  co_return answer->status;
}

bool WebDavDestination::known(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return collections_.contains(url);
}

rt::awaitable<std::expected<std::uint16_t, DestinationError>> WebDavDestination::mkcol(
    const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    ++mkcol_sent_;
  }
  net::HttpRequest request;
  request.method = "MKCOL";
  request.url = url + "/";
  request.headers.push_back({"authorization", authorization_});
  with_timeout(request, kLookupTimeLimit);
  auto sending = send_and_read(client_, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  co_return answer->status;
}

rt::awaitable<PutResult> WebDavDestination::make_collection(std::string url) {
  // `wanted` is a chain from the collection asked for up to the parent being made now.
  std::vector<std::string> wanted{std::move(url)};
  while (!wanted.empty()) {
    const std::string at = wanted.back();
    if (known(at)) {
      wanted.pop_back();
      continue;
    }
    auto status = co_await mkcol(at);
    if (!status) co_return std::unexpected(status.error());
    if (is_success(*status) || *status == 405) {
      std::lock_guard lock(mutex_);
      collections_.insert(at);
      wanted.pop_back();
      continue;
    }
    // 409: a parent is missing (the base folder itself, the first time). Made once; a second
    // 409 once it exists is the server's refusal.
    if (*status == 409) {
      auto parent = parent_collection(at);
      if (parent && !known(*parent)) {
        wanted.push_back(std::move(*parent));
        continue;
      }
    }
    co_return std::unexpected(status_outcome(*status));
  }
  co_return PutResult{};
}

rt::awaitable<PutResult> WebDavDestination::make_collections(
    const std::vector<std::string_view>& segments) {
  std::string url = base_url_;
  // A file right in the base folder needs the base folder.
  if (segments.size() < 2 && path_start(url) != std::string_view::npos) {
    auto made = co_await make_collection(url);
    co_return made;
  }
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    url.push_back('/');
    url += percent_encode(segments[i]);
    auto made = co_await make_collection(url);
    if (!made) co_return made;
  }
  co_return PutResult{};
}

rt::awaitable<PutResult> WebDavDestination::put(std::string path, std::vector<std::uint8_t> body) {
  const auto segments = segments_of(path);
  if (segments.empty()) co_return std::unexpected(DestinationError::Rejected);
  std::string url = base_url_ + encode_url_path({}, path);
  auto first = co_await put_once(url, body);
  if (!first) co_return std::unexpected(first.error());
  std::uint16_t status = *first;
  if (status == 404 || status == 409) {
    auto made = co_await make_collections(segments);
    if (!made) co_return made;
    auto second = co_await put_once(url, body);
    if (!second) co_return std::unexpected(second.error());
    status = *second;
  }
  if (!is_success(status)) co_return std::unexpected(status_outcome(status));
  co_return PutResult{};
}

AzureBlobDestination::~AzureBlobDestination() { wipe_text(sas_); }

std::expected<std::shared_ptr<AzureBlobDestination>, DestinationError> azure_blob_destination_new(
    std::string_view container_url, std::string_view prefix, AzureAuthSource auth,
    const OffsiteNet& net) {
  std::string sas;
  std::shared_ptr<TokenSource> tokens;
  const bool by_token = std::holds_alternative<std::shared_ptr<TokenSource>>(auth);
  if (auto* signature = std::get_if<AzureSas>(&auth)) {
    sas = std::move(signature->text);
    wipe_text(signature->text);
  } else {
    tokens = std::get<std::shared_ptr<TokenSource>>(std::move(auth));
  }
  struct Wipe {
    std::string& text;
    bool keep = false;
    ~Wipe() {
      if (!keep) wipe_text(text);
    }
  } wipe_sas{sas};
  auto base = base_of(container_url);
  if (!base) return std::unexpected(base.error());
  if (by_token) {
    if (!tokens) return std::unexpected(DestinationError::Auth);
  } else {
    if (sas.find_first_of("\r\n #") != std::string::npos)
      return std::unexpected(DestinationError::Auth);
    std::size_t lead = sas.find_first_not_of('?');
    if (lead == std::string::npos) return std::unexpected(DestinationError::Auth);
    sas.erase(0, lead);
  }
  auto client = offsite_user_agent_client(net);
  if (!client) return std::unexpected(client.error());
  wipe_sas.keep = true;
  return std::shared_ptr<AzureBlobDestination>(
      new AzureBlobDestination(std::move(*base), std::string(prefix), std::move(sas),
                               std::move(tokens), std::move(*client)));
}

rt::awaitable<PutResult> AzureBlobDestination::put(std::string path,
                                                   std::vector<std::uint8_t> body) {
  if (body.size() > kAzureBlobMax) co_return std::unexpected(DestinationError::TooLarge);
  const std::size_t length = body.size();
  net::HttpRequest request;
  request.method = "PUT";
  request.url = container_ + encode_url_path(prefix_, path);
  if (!tokens_) {
    request.url.push_back('?');
    request.url += sas_;
  }
  request.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  request.headers.push_back({"x-ms-version", "2023-11-03"});
  if (tokens_) {
    auto token = co_await tokens_->token();
    if (!token) co_return std::unexpected(token.error());
    std::string value = "Bearer ";
    value += *token;
    wipe_text(*token);
    request.headers.push_back({"authorization", std::move(value)});
  }
  request.body = std::move(body);
  request.content_type = "application/octet-stream";
  with_timeout(request, upload_time_limit(length));
  auto sending = send_and_check(client_, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  co_return PutResult{};
}

}  // namespace vantrel::api::offsite
