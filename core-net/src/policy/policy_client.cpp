/*
 * Builds, sends and decodes the calls to a policy service over HTTP. Calls made with a credential
 * are signed in policy_request and sent by policy_call, while administrator records go through
 * unsigned_call. Both ways meet in call_on, which turns every failed outcome into a PolicyError,
 * and the fetch functions then decode the body. A PolicyClient carries two HTTP clients that
 * differ in the answer size they accept; the second serves the receipt listing alone.
 */
#include "vantrel/net/policy/policy_client.hpp"

#include <algorithm>
#include "vantrel/crypto/directory/signed_request.hpp"

#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::net {

using Kind = PolicyError::Kind;

namespace {

template <class T>
using Result = std::expected<T, PolicyError>;

std::unexpected<PolicyError> fail(Kind kind) { return std::unexpected(PolicyError::of(kind)); }

// Sends on `http` and classifies the answer. The size checks come before the status: an answer
// over the client's bound, of any status, is BadAnswer, and so is an error answer over the
// service's record bound when the client's own bound is the listing's larger one.
Task<Result<Bytes>> call_on(HttpClient http, HttpRequest request, Millis timeout) {
  // Set for each request because a long poll needs more time than the kPolicyCallTimeout the HTTP
  // clients are built with.
  request.timeout = timeout;
  auto send = http.send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) {
    co_return Result<Bytes>(
        fail(answer.error().kind == HttpErrorKind::TooLarge ? Kind::BadAnswer : Kind::Transport));
  }
  if (answer->status >= 200 && answer->status <= 299)
    co_return Result<Bytes>(std::move(answer->body));
  // A redirect still answered after the ten the client follows: the service was not reached.
  if (answer->status >= 300 && answer->status <= 399)
    co_return Result<Bytes>(fail(Kind::Transport));
  if (answer->body.size() > kPolicyAnswerMax) co_return Result<Bytes>(fail(Kind::BadAnswer));
  // An error body that decodes as a policy reply gives a Server error with the service's own code.
  // Any other body is ignored and only the HTTP status is kept: a 502 with an HTML page becomes
  // Status 502.
  if (auto code = proto::decode_policy_reply(answer->body))
    co_return Result<Bytes>(std::unexpected(PolicyError::server(static_cast<std::uint8_t>(*code))));
  co_return Result<Bytes>(std::unexpected(PolicyError::http_status(answer->status)));
}

HttpRequest unsigned_request(const PolicyClient& client, std::string method, std::string path,
                             Bytes body) {
  HttpRequest request;
  request.method = std::move(method);
  // The base has lost its trailing slashes in policy_client_with, so the path has to bring its
  // leading one.
  request.url = client.base() + path;
  request.content_type = std::string(kPolicyMediaType);
  request.body = std::move(body);
  return request;
}

// A signed call whose answer is not read: any 2xx answer is success.
Task<Result<void>> signed_call(PolicyClient client, std::string method, std::string path,
                               Bytes body, PolicyCredential credential, Millis timeout) {
  // policy_request only borrows the client, so it must run before the client is moved into
  // policy_call. If signing fails, the call ends here and nothing is sent.
  auto request = policy_request(client, method, path, body, credential);
  if (!request) co_return Result<void>(std::unexpected(request.error()));
  auto call = policy_call(std::move(client), std::move(*request), timeout);
  auto answer = co_await std::move(call);
  if (!answer) co_return Result<void>(std::unexpected(answer.error()));
  co_return Result<void>();
}

// A signed GET whose answer is decoded by `decode`.
template <class Answer, class Decode>
Task<Result<Answer>> signed_fetch(PolicyClient client, std::string path,
                                  PolicyCredential credential, Millis timeout, Decode decode) {
  // The empty view is what gets signed, and it also makes policy_request leave out the body and
  // the content type.
  auto request = policy_request(client, "GET", path, ByteView{}, credential);
  if (!request) co_return Result<Answer>(std::unexpected(request.error()));
  auto call = policy_call(std::move(client), std::move(*request), timeout);
  auto answer = co_await std::move(call);
  if (!answer) co_return Result<Answer>(std::unexpected(answer.error()));
  // The decoder sees a view of bytes that die with this coroutine, so the record it returns must
  // own its data.
  auto decoded = decode(ByteView(*answer));
  if (!decoded) co_return Result<Answer>(fail(Kind::BadAnswer));
  co_return Result<Answer>(std::move(*decoded));
}

// An unsigned PUT or POST of an encoded administrator record, sent on `http` (the client's own,
// or its listing client).
Task<Result<Bytes>> unsigned_call(PolicyClient client, HttpClient http, std::string method,
                                  std::string path, std::expected<Bytes, proto::ProtoError> body) {
  // The encoder's result arrives unopened, which lets the publish functions pass it straight on; a
  // failed encoding becomes an Encode error here, before a request exists.
  if (!body) co_return Result<Bytes>(fail(Kind::Encode));
  auto request = unsigned_request(client, std::move(method), std::move(path), std::move(*body));
  auto call = call_on(std::move(http), std::move(request), kPolicyCallTimeout);
  co_return co_await std::move(call);
}

Task<Result<void>> publish(PolicyClient client, std::string path,
                           std::expected<Bytes, proto::ProtoError> body) {
  // The client is copied, not moved: the order in which arguments are evaluated is not fixed, so a
  // move could empty it before client.http() reads it. The copy costs little thought and keeps
  // both arguments valid.
  auto call = unsigned_call(client, client.http(), "PUT", std::move(path), std::move(body));
  auto answer = co_await std::move(call);
  if (!answer) co_return Result<void>(std::unexpected(answer.error()));
  co_return Result<void>();
}

}  // namespace

std::string_view policy_error_name(Kind kind) noexcept {
  // With no default label, a compiler can warn when a new kind lacks a case. The return after the
  // switch covers a value outside the enumerators.
  switch (kind) {
    case Kind::Transport:
      return "Transport";
    case Kind::Server:
      return "Server";
    case Kind::Status:
      return "Status";
    case Kind::BadAnswer:
      return "BadAnswer";
    case Kind::Encode:
      return "Encode";
  }
  return "Unknown";
}

// Folds the client's errors into the wider ErrorKind. Only a Server error carries a reason that
// can be told apart; a reason not listed becomes ServerRejected, as do Status and BadAnswer, where
// something did answer. Encode arises before sending, so it counts as Internal.
proto::ErrorKind policy_service_error_code(const PolicyError& error) noexcept {
  using proto::ErrorKind;
  switch (error.kind) {
    case Kind::Transport:
      return ErrorKind::ServerUnreachable;
    case Kind::Server:
      if (error.code == proto::kPolicyReasonNotFound) return ErrorKind::NotFound;
      if (error.code == proto::kPolicyReasonRateLimited) return ErrorKind::RateLimited;
      return ErrorKind::ServerRejected;
    case Kind::Status:
    case Kind::BadAnswer:
      return ErrorKind::ServerRejected;
    case Kind::Encode:
      return ErrorKind::Internal;
  }
  return ErrorKind::Internal;
}

proto::ErrorKind org_directory_error_code(const PolicyError& error) noexcept {
  // Code 3 gets its own meaning for directory calls alone and must be tested before the shared
  // mapping. The kind is tested too, because the code counts only in a Server error.
  if (error.kind == Kind::Server && error.code == 3) return proto::ErrorKind::SyncStale;
  return policy_service_error_code(error);
}

// Gives nullopt both for an address the deployment refuses and for an HTTP client that can't be
// built, so a caller can't tell the two apart. The address is checked before anything is built.
std::optional<PolicyClient> policy_client_with(std::string_view base_url,
                                               std::shared_ptr<const proto::Clock> clock,
                                               PolicyClientOptions options) {
  if (config::endpoint_refused(options.deployment, base_url)) return std::nullopt;
  // Takes a copy of the options, since the listing client below consumes them; swapping the two
  // calls without moving the std::move would build one client from emptied options.
  auto http = service_http_client(
      options, {kPolicyConnectTimeout, kPolicyCallTimeout, kPolicyAnswerMax, kPolicyRedirects});
  auto listing = service_http_client(std::move(options), {kPolicyConnectTimeout, kPolicyCallTimeout,
                                                          kReceiptListAnswerMax, kPolicyRedirects});
  if (!http || !listing) return std::nullopt;
  // Removes every trailing slash, so "base//" becomes "base" and appending "/x" gives "base/x"
  // with a single slash.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return PolicyClient(std::string(base), std::move(*http), std::move(*listing), std::move(clock));
}

std::optional<PolicyClient> policy_client_new(std::string_view base_url) {
  return policy_client_with(base_url, proto::system_clock_new());
}

std::expected<HttpRequest, PolicyError> policy_request(const PolicyClient& client,
                                                       std::string_view method,
                                                       std::string_view path, ByteView body,
                                                       const PolicyCredential& credential) {
  // A credential without an identity and a failed signature both give Encode: the request could
  // not be made, and the network was not touched.
  if (!credential.identity) return fail(Kind::Encode);
  const std::uint64_t ts = client.clock().now_unix_secs();
  // The signer gets the same method, path and body that go into the request below. A query must
  // therefore already be part of the path, as in fetch_policy_bundle; adding one to the URL
  // afterwards would leave it out of the signed path.
  auto header = crypto::sign_request_header(*credential.identity, credential.device_id, method,
                                            path, ts, body);
  if (!header) return fail(Kind::Encode);
  HttpRequest request;
  request.method = std::string(method);
  request.url = client.base();
  request.url += path;
  request.headers.push_back({std::string(proto::kAuthorizationHeader), std::move(*header)});
  const auto key = crypto::hybrid_public_key_to_bytes(credential.identity->public_key());
  request.headers.push_back({std::string(kDeviceKeyHeader), proto::base64url_encode(key)});
  request.headers.push_back(
      {std::string(kPolicyAccessHeader), proto::base64url_encode(credential.policy_access)});
  // A request without a body carries no content type either, which is the case for each signed
  // GET.
  if (!body.empty()) {
    request.content_type = std::string(kPolicyMediaType);
    request.body = Bytes(body.begin(), body.end());
  }
  return request;
}

Task<std::expected<Bytes, PolicyError>> policy_call(PolicyClient client, HttpRequest request,
                                                    Millis timeout) {
  auto call = call_on(client.http(), std::move(request), timeout);
  co_return co_await std::move(call);
}

std::pair<std::string, Millis> policy_bundle_query(std::uint64_t since, std::uint32_t wait) {
  // The wait is clamped before both uses, so the query and the time limit agree. A wait of 20, if
  // within kPolicyWaitMax, asks the service to hold the answer for 20 seconds and allows 20
  // seconds plus kPolicyCallTimeout for the call. Without that addition, a long wait could run
  // into the client's own timeout.
  const std::uint32_t w = std::min(wait, kPolicyWaitMax);
  return {proto::since_query(proto::LongPollCursor{since, w}),
          Millis(std::chrono::seconds(w)) + kPolicyCallTimeout};
}

Task<Result<proto::PolicyFetchReply>> fetch_policy_bundle(PolicyClient client, proto::Digest32 org,
                                                          std::uint64_t since, std::uint32_t wait,
                                                          PolicyCredential credential) {
  auto [query, limit] = policy_bundle_query(since, wait);
  // The query joins the path here, ahead of signed_fetch, so that the signature is made over both.
  std::string path = proto::policy_path(org);
  path += '?';
  path += query;
  auto fetch = signed_fetch<proto::PolicyFetchReply>(
      std::move(client), std::move(path), std::move(credential), limit,
      [](ByteView b) { return proto::decode_policy_fetch_reply(b); });
  co_return co_await std::move(fetch);
}

Task<Result<void>> send_policy_receipt(PolicyClient client, proto::Digest32 org,
                                       proto::PolicyReceiptUpload receipt,
                                       PolicyCredential credential) {
  // Encoded first because signed_call signs and sends plain bytes; a receipt that can't be encoded
  // ends the call with Encode.
  auto body = proto::encode_policy_receipt(receipt);
  if (!body) co_return Result<void>(fail(Kind::Encode));
  auto call = signed_call(std::move(client), "POST", proto::policy_path(org) + "/receipts",
                          std::move(*body), std::move(credential), kPolicyCallTimeout);
  co_return co_await std::move(call);
}

Task<Result<proto::AnchorRecord>> fetch_policy_anchor(PolicyClient client, proto::Digest32 org,
                                                      PolicyCredential credential) {
  auto fetch = signed_fetch<proto::AnchorRecord>(
      std::move(client), proto::policy_anchor_path(org), std::move(credential), kPolicyCallTimeout,
      [](ByteView b) { return proto::decode_enrolment_policy(b); });
  co_return co_await std::move(fetch);
}

Task<Result<proto::OrgDirectoryRecord>> fetch_org_directory(PolicyClient client,
                                                            proto::Digest32 org,
                                                            PolicyCredential credential) {
  auto fetch = signed_fetch<proto::OrgDirectoryRecord>(
      std::move(client), proto::org_directory_path(org), std::move(credential), kPolicyCallTimeout,
      [](ByteView b) { return proto::decode_org_directory(b); });
  co_return co_await std::move(fetch);
}

Task<Result<proto::RotationReply>> fetch_rekey(PolicyClient client, proto::Digest32 org,
                                               proto::Id16 rotation_id,
                                               PolicyCredential credential) {
  // Reads one slot, addressed by organisation and rotation id, whereas publish_rekey sends the
  // whole record to a path built from the organisation alone.
  auto fetch = signed_fetch<proto::RotationReply>(
      std::move(client), proto::rekey_slot_path(org, rotation_id), std::move(credential),
      kPolicyCallTimeout, [](ByteView b) { return proto::decode_rotation_record(b); });
  co_return co_await std::move(fetch);
}

Task<Result<void>> publish_policy_bundle(PolicyClient client, proto::PolicyPublication record) {
  // The path takes its organisation from the record being sent, so address and content can't name
  // different ones. The record is only read here, which is why it can serve both arguments in
  // either order.
  auto call = publish(std::move(client), proto::policy_path(record.authority.statement.org_id),
                      proto::encode_policy_publish_request(record));
  co_return co_await std::move(call);
}

Task<Result<void>> publish_policy_anchor(PolicyClient client, proto::PolicyPublication record) {
  // The body is encoded just as for a policy bundle; the path alone tells the service that this is
  // the anchor.
  auto call =
      publish(std::move(client), proto::policy_anchor_path(record.authority.statement.org_id),
              proto::encode_policy_publish_request(record));
  co_return co_await std::move(call);
}

Task<Result<void>> publish_org_directory(PolicyClient client, proto::PolicyPublication record) {
  auto call =
      publish(std::move(client), proto::org_directory_path(record.authority.statement.org_id),
              proto::encode_policy_publish_request(record));
  co_return co_await std::move(call);
}

Task<Result<void>> publish_rekey(PolicyClient client, proto::RotationPublication record) {
  auto call =
      publish(std::move(client), proto::policy_rekey_path(record.authority.statement.org_id),
              proto::encode_rotation_request(record));
  co_return co_await std::move(call);
}

Task<Result<proto::PolicyReceiptList>> list_policy_receipts(PolicyClient client,
                                                            proto::ReceiptsListRequest query) {
  // Uses the listing client, whose answer bound is kReceiptListAnswerMax; through client.http() a
  // long list would fail as BadAnswer. The client is copied for the same reason as in publish.
  auto call = unsigned_call(client, client.listing_http(), "POST",
                            proto::policy_path(query.statement.org_id) + "/receipts/list",
                            proto::encode_receipts_list_request(query));
  auto answer = co_await std::move(call);
  if (!answer) co_return Result<proto::PolicyReceiptList>(std::unexpected(answer.error()));
  // An answer with a 2xx status that doesn't decode is BadAnswer, as in signed_fetch.
  auto decoded = proto::decode_receipts_list_reply(*answer);
  if (!decoded) co_return Result<proto::PolicyReceiptList>(fail(Kind::BadAnswer));
  co_return Result<proto::PolicyReceiptList>(std::move(*decoded));
}

}  // namespace vantrel::net
