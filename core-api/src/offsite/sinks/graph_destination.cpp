#include "vantrel/api/offsite/graph_destination.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/proto/text/url.hpp"

namespace vantrel::api::offsite {

namespace {

std::string_view text_of(std::span<const std::uint8_t> body) noexcept {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The answer as a JSON object, or Malformed.
std::expected<ipc::Value, DestinationError> json_object(std::span<const std::uint8_t> body) {
  auto doc = ipc::parse_payload(text_of(body));
  if (!doc || doc->root().type() != ipc::JsonType::Object)
    return std::unexpected(DestinationError::Malformed);
  return std::move(*doc);
}

// The string member `key` of an object, or none.
std::optional<std::string_view> string_member(ipc::JsonRef object, std::string_view key) {
  auto v = object.find(key);
  if (!v.valid() || v.type() != ipc::JsonType::String) return std::nullopt;
  return v.as_string();
}

// The `id` of an IdDoc that follows the identifier rule, or Malformed.
std::expected<std::string, DestinationError> id_doc(std::span<const std::uint8_t> body) {
  auto doc = json_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto id = string_member(doc->root(), "id");
  if (!id || !graph_id_ok(*id)) return std::unexpected(DestinationError::Malformed);
  return std::string(*id);
}

std::string bearer(std::string_view token) {
  std::string out = "Bearer ";
  out += token;
  return out;
}

}  // namespace

bool graph_id_ok(std::string_view id) noexcept {
  if (id.empty() || id.size() > 4096) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '!' || c == ',' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, DestinationError> find_library_drive(std::span<const std::uint8_t> body,
                                                                std::string_view library) {
  auto doc = json_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto list = doc->root().find("value");
  if (!list.valid() || list.type() != ipc::JsonType::Array)
    return std::unexpected(DestinationError::Malformed);
  struct Drive {
    std::string_view id;
    std::string_view name;
  };
  std::vector<Drive> drives;
  for (auto e = list.first_child(); drives.size() < list.size(); e = e.next()) {
    if (e.type() != ipc::JsonType::Object) return std::unexpected(DestinationError::Malformed);
    auto id = string_member(e, "id");
    auto name = string_member(e, "name");
    if (!id || !name) return std::unexpected(DestinationError::Malformed);
    drives.push_back({*id, *name});
  }
  const Drive* found = nullptr;
  for (const auto& d : drives) {
    if (proto::ascii_iequal(d.name, library)) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) {
    const std::string want = mail::unicode_lower(library);
    for (const auto& d : drives) {
      if (mail::unicode_lower(d.name) == want) {
        found = &d;
        break;
      }
    }
  }
  if (found == nullptr || !graph_id_ok(found->id))
    return std::unexpected(DestinationError::Rejected);
  return std::string(found->id);
}

std::expected<std::string, DestinationError> parse_upload_session(
    std::span<const std::uint8_t> body) {
  auto doc = json_object(body);
  if (!doc) return std::unexpected(doc.error());
  auto url_text = string_member(doc->root(), "uploadUrl");
  if (!url_text || url_text->size() > kGraphUploadUrlMax)
    return std::unexpected(DestinationError::Malformed);
  auto url = proto::Url::parse(*url_text);
  if (!url) return std::unexpected(DestinationError::Malformed);
  const bool ok = url->scheme() == "https" ||
                  (url->scheme() == "http" &&
                   (url->hostname() == "localhost" || url->hostname() == "127.0.0.1"));
  if (!ok) return std::unexpected(DestinationError::Malformed);
  return std::string(*url_text);
}

std::expected<std::shared_ptr<GraphDestination>, DestinationError> graph_destination_new(
    std::string_view root, std::optional<GraphSite> site, std::string_view folder,
    std::shared_ptr<TokenSource> tokens, const OffsiteNet& net) {
  if (!tokens) return std::unexpected(DestinationError::Auth);
  auto client = offsite_user_agent_client(net);
  if (!client) return std::unexpected(client.error());
  std::string trimmed(root);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return std::shared_ptr<GraphDestination>(
      new GraphDestination(std::move(trimmed), std::move(site), std::string(folder),
                           std::move(tokens), std::move(*client)));
}

rt::awaitable<std::expected<net::Bytes, DestinationError>> GraphDestination::graph_get(
    std::string url) const {
  auto token = co_await tokens_->token();
  if (!token) co_return std::unexpected(token.error());
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"authorization", bearer(*token)});
  wipe_text(*token);
  with_timeout(request, kLookupTimeLimit);
  co_return co_await send_and_check(client_, std::move(request));
}

rt::awaitable<std::expected<std::string, DestinationError>> GraphDestination::resolve_drive()
    const {
  if (!site_) co_return std::string("/me/drive");
  auto url = proto::Url::parse(site_->site_url);
  if (!url || url->hostname().empty()) co_return std::unexpected(DestinationError::Rejected);
  std::string site_path(url->pathname());
  while (!site_path.empty() && site_path.back() == '/') site_path.pop_back();
  auto site_doc =
      co_await graph_get(root_ + "/sites/" + std::string(url->host()) + ":" + site_path);
  if (!site_doc) co_return std::unexpected(site_doc.error());
  auto site_id = id_doc(*site_doc);
  if (!site_id) co_return std::unexpected(site_id.error());
  std::expected<std::string, DestinationError> drive_id;
  if (!site_->library.empty()) {
    auto drives = co_await graph_get(root_ + "/sites/" + *site_id + "/drives");
    if (!drives) co_return std::unexpected(drives.error());
    drive_id = find_library_drive(*drives, site_->library);
  } else {
    auto drive = co_await graph_get(root_ + "/sites/" + *site_id + "/drive");
    if (!drive) co_return std::unexpected(drive.error());
    drive_id = id_doc(*drive);
  }
  if (!drive_id) co_return std::unexpected(drive_id.error());
  co_return "/drives/" + *drive_id;
}

rt::awaitable<std::expected<std::string, DestinationError>> GraphDestination::drive_path() {
  {
    std::lock_guard lock(mutex_);
    if (drive_path_) co_return *drive_path_;
  }
  auto resolved = co_await resolve_drive();
  if (!resolved) co_return resolved;
  std::lock_guard lock(mutex_);
  drive_path_ = *resolved;
  co_return resolved;
}

rt::awaitable<PutResult> GraphDestination::upload_session(
    const std::string& item_url, const std::vector<std::uint8_t>& body) const {
  auto token = co_await tokens_->token();
  if (!token) co_return std::unexpected(token.error());
  net::HttpRequest create;
  create.method = "POST";
  create.url = item_url + ":/createUploadSession";
  create.headers.push_back({"authorization", bearer(*token)});
  wipe_text(*token);
  create.body = net::Bytes(kGraphSessionBody.begin(), kGraphSessionBody.end());
  create.content_type = "application/json";
  with_timeout(create, kLookupTimeLimit);
  auto session = co_await send_and_check(client_, std::move(create));
  if (!session) co_return std::unexpected(session.error());
  auto upload_url = parse_upload_session(*session);
  if (!upload_url) co_return std::unexpected(upload_url.error());
  const std::string total = std::to_string(body.size());
  for (std::size_t start = 0; start < body.size();) {
    const std::size_t n = std::min(kGraphPiece, body.size() - start);
    net::HttpRequest piece;
    piece.method = "PUT";
    piece.url = *upload_url;
    piece.headers.push_back({"content-range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(start + n - 1) + "/" + total});
    piece.body = net::Bytes(body.begin() + static_cast<std::ptrdiff_t>(start),
                            body.begin() + static_cast<std::ptrdiff_t>(start + n));
    with_timeout(piece, upload_time_limit(n));
    auto answer = co_await send_and_read(client_, std::move(piece));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
      co_return std::unexpected(status_outcome(answer->status));
    start += n;
  }
  co_return PutResult{};
}

rt::awaitable<PutResult> GraphDestination::put(std::string path, std::vector<std::uint8_t> body) {
  auto drive = co_await drive_path();
  if (!drive) co_return std::unexpected(drive.error());
  const std::string item_url = root_ + *drive + "/root:" + encode_url_path(folder_, path);
  if (body.size() > kGraphSimpleMax) co_return co_await upload_session(item_url, body);
  auto token = co_await tokens_->token();
  if (!token) co_return std::unexpected(token.error());
  const std::size_t length = body.size();
  net::HttpRequest request;
  request.method = "PUT";
  request.url = item_url + ":/content";
  request.headers.push_back({"authorization", bearer(*token)});
  wipe_text(*token);
  request.body = std::move(body);
  request.content_type = "application/octet-stream";
  with_timeout(request, upload_time_limit(length));
  auto answer = co_await send_and_check(client_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return PutResult{};
}

}  // namespace vantrel::api::offsite
