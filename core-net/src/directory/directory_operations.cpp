/*
 * Maps each directory operation to a method, a path and typed records. Operations that need a
 * record go through record_call, those that only need an acknowledgement through ack_call, and
 * both hand over to directory_request. Path builders put addresses and ids into the URL text, and
 * organisation paths are checked before a request starts. A few operations reinterpret the result,
 * for instance turning absence into an empty value, while the others pass it on as it came.
 */
#include "vantrel/net/directory_operations.hpp"

#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/proto/text/protocol_text.hpp"

namespace vantrel::net {
namespace {

using Kind = DirectoryError::Kind;

// Every coroutine here is first bound to a local and then awaited: g++ 12 destroys class
// temporaries of a co_await expression (by-value arguments among them) incorrectly.

DirectoryError bad_answer() { return DirectoryError::of(Kind::BadAnswer); }

// A call whose answer is a record: an empty answer is BadAnswer.
template <class Answer, class Body = NoBody>
Task<DirectoryResult<Answer>> record_call(DirectoryClient client, std::string method,
                                          std::string path, std::optional<Body> body = std::nullopt,
                                          std::optional<SigningIdentity> signer = std::nullopt) {
  // The client, strings and body are moved into the request task, while the signer is copied. The
  // task is then awaited separately.
  auto answer_task = directory_request<Answer, Body>(std::move(client), std::move(method),
                                                     std::move(path), std::move(body), signer);
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return DirectoryResult<Answer>(std::unexpected(answer.error()));
  // The result has two layers: the outer one tells whether the exchange succeeded, the inner one
  // whether there was a body. Only when both hold may the value be unwrapped twice as below.
  if (!*answer) co_return DirectoryResult<Answer>(std::unexpected(bad_answer()));
  co_return DirectoryResult<Answer>(std::move(**answer));
}

// A call answered by an acknowledgement: the empty record or an empty body.
template <class Body>
Task<DirectoryResult<void>> ack_call(DirectoryClient client, std::string method, std::string path,
                                     std::optional<Body> body,
                                     std::optional<SigningIdentity> signer = std::nullopt) {
  auto answer_task = directory_request<proto::EmptyAnswer, Body>(
      std::move(client), std::move(method), std::move(path), std::move(body), signer);
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return DirectoryResult<void>(std::unexpected(answer.error()));
  // Whatever record came back is dropped, so success here says only that the exchange reported no
  // error.
  co_return DirectoryResult<void>();
}

// Turns a path that could not be built into an Encode error, which directory_error_kind later
// reports as ServerRejected even though nothing was sent.
DirectoryResult<std::string> org_path(std::optional<std::string> path) {
  if (!path) return std::unexpected(DirectoryError::of(Kind::Encode));
  return std::move(*path);
}

}  // namespace

// Expects an address that is already parsed, since the formatted text goes into the path without
// further escaping here.
std::string lookup_path(const proto::UserAddress& address) {
  return "/v1/lookup/" + proto::fmt_user_address(address);
}
std::string tombstone_path(const proto::UserAddress& address) {
  return "/v1/tombstone/" + proto::fmt_user_address(address);
}
std::string removal_path(const proto::UserAddress& address) {
  return "/v1/removal/" + proto::fmt_user_address(address);
}

// The whole request travels in the query string, so the call that uses this path needs no body.
std::string kt_changes_path(const KtChangesRequest& request) {
  return "/v1/kt/changes?" + proto::kt_changes_query(request.buckets, request.since);
}

// Without an org the path has no query at all, rather than an empty org parameter. With one, the
// digest is written in its prefixed text form.
std::string sponsorships_path(const proto::UserAddress& address,
                              const std::optional<proto::Digest32>& org) {
  std::string path = "/v1/sponsorships/" + proto::fmt_user_address(address);
  if (org) path += "?org=" + proto::prefixed_id_text(*org);
  return path;
}

// Reduces the configuration record to its pow_difficulty; other fields of the answer do not reach
// the caller.
Task<DirectoryResult<std::uint8_t>> fetch_config(DirectoryClient client) {
  auto answer_task = record_call<proto::ConfigAnswer>(std::move(client), "GET", "/v1/config");
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return DirectoryResult<std::uint8_t>(std::unexpected(answer.error()));
  co_return DirectoryResult<std::uint8_t>(answer->pow_difficulty);
}

// A support contact is optional, so a directory that has none is not a failure: both not found and
// an empty body give a contact with no fields set. This is why directory_request is called
// directly, as record_call would turn the empty body into BadAnswer.
Task<DirectoryResult<SupportContact>> directory_support_contact(DirectoryClient client) {
  auto answer_task = directory_request<proto::SupportContactAnswer>(std::move(client), "GET",
                                                                    "/v1/support-contact");
  auto answer = co_await std::move(answer_task);
  if (!answer) {
    // Uses directory_not_found, so a bare 404 counts as no contact just like a server record with
    // code 9. Other errors are passed on.
    if (directory_not_found(answer.error()))
      co_return DirectoryResult<SupportContact>(SupportContact{});
    co_return DirectoryResult<SupportContact>(std::unexpected(answer.error()));
  }
  SupportContact contact;
  if (!*answer) co_return DirectoryResult<SupportContact>(contact);
  // Each field is judged separately, and one that fails its check is left out instead of failing
  // the call. An answer with an invalid mail address and a valid user address yields a contact
  // with only the user set.
  if (const auto& email = (*answer)->mail_address; email && proto::is_valid_email(email->view())) {
    contact.email = email->str();
  }
  if (const auto& user = (*answer)->address) {
    if (auto parsed = proto::parse_user_address(user->view())) contact.user = std::move(*parsed);
  }
  co_return DirectoryResult<SupportContact>(std::move(contact));
}

// A false result means the directory answered that the handle is not available. A failed check is
// an error instead, so callers must test the result before reading the flag.
Task<DirectoryResult<bool>> check_handle(DirectoryClient client,
                                         proto::HandleCheckRequest request) {
  auto answer_task = record_call<proto::HandleCheckAnswer>(
      std::move(client), "POST", "/v1/handle-check", std::optional(std::move(request)));
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return DirectoryResult<bool>(std::unexpected(answer.error()));
  co_return DirectoryResult<bool>(answer->available);
}

// Hands back reserved_until exactly as the directory sent it, with no conversion and no comparison
// against the local clock.
Task<DirectoryResult<std::uint64_t>> reserve_handle(DirectoryClient client,
                                                    proto::HandleReservationRequest request) {
  auto answer_task = record_call<proto::HandleReservationAnswer>(
      std::move(client), "POST", "/v1/handle-reservation", std::optional(std::move(request)));
  auto answer = co_await std::move(answer_task);
  if (!answer) co_return DirectoryResult<std::uint64_t>(std::unexpected(answer.error()));
  co_return DirectoryResult<std::uint64_t>(answer->reserved_until);
}

// The signer is a required argument rather than an optional one, so a registration cannot be
// started without an identity.
Task<DirectoryResult<proto::RegisterAnswer>> send_registration(DirectoryClient client,
                                                               proto::RegisterRequest request,
                                                               SigningIdentity signer) {
  auto task = record_call<proto::RegisterAnswer>(std::move(client), "POST", "/v1/register",
                                                 std::optional(std::move(request)), signer);
  co_return co_await std::move(task);
}

// Wrapping the list in std::optional lets ack_call deduce its Body type; a bare DeviceList would
// not match the template parameter. The other ack_call users depend on the same wrapping.
Task<DirectoryResult<void>> publish_device_list(DirectoryClient client, proto::DeviceList list,
                                                SigningIdentity signer) {
  auto task =
      ack_call(std::move(client), "PUT", "/v1/device-list", std::optional(std::move(list)), signer);
  co_return co_await std::move(task);
}

// Sends one bundle for each call and returns no record, so a caller with several bundles must call
// it again and handle each failure on its own.
Task<DirectoryResult<void>> upload_prekeys(DirectoryClient client, proto::PreKeyBundle bundle,
                                           SigningIdentity signer) {
  auto task =
      ack_call(std::move(client), "PUT", "/v1/prekeys", std::optional(std::move(bundle)), signer);
  co_return co_await std::move(task);
}

// Returns the receipt as decoded, without comparing it to the statement. An empty success body is
// BadAnswer, so a caller never takes a missing receipt for a completed deletion.
Task<DirectoryResult<proto::AccountDeleteReceipt>> send_account_deletion(
    DirectoryClient client, proto::AccountDeleteStatement statement, SigningIdentity signer) {
  auto task = record_call<proto::AccountDeleteReceipt>(
      std::move(client), "POST", "/v1/account/delete", std::optional(std::move(statement)), signer);
  co_return co_await std::move(task);
}

// Returns the raw answer without verifying it, and signs only if a signer is given.
Task<DirectoryResult<proto::LookupAnswer>> fetch_lookup_answer(
    DirectoryClient client, proto::UserAddress address, std::optional<SigningIdentity> signer) {
  // NoBody has to be spelled out because Body cannot be deduced from std::nullopt. Calls that
  // leave the body argument out altogether get NoBody from the template default.
  auto task = record_call<proto::LookupAnswer, NoBody>(std::move(client), "GET",
                                                       lookup_path(address), std::nullopt, signer);
  co_return co_await std::move(task);
}

// Sends no signer. The path is built from the address before the task starts, so the running
// request does not refer to the parameter.
Task<DirectoryResult<proto::TombstoneAnswer>> fetch_tombstones(DirectoryClient client,
                                                               proto::UserAddress address) {
  auto task =
      record_call<proto::TombstoneAnswer>(std::move(client), "GET", tombstone_path(address));
  co_return co_await std::move(task);
}

// Separates three results: a removal record, nullopt when the directory says there is none, and an
// error when the question could not be answered. Callers must not read an error as "not removed".
Task<DirectoryResult<std::optional<proto::RemovalAnswer>>> fetch_operator_removal(
    DirectoryClient client, proto::UserAddress address) {
  using Result = DirectoryResult<std::optional<proto::RemovalAnswer>>;
  auto answer_task =
      record_call<proto::RemovalAnswer>(std::move(client), "GET", removal_path(address));
  auto answer = co_await std::move(answer_task);
  if (!answer) {
    // Only a server record with code 9 counts as no removal. A 404 without such a record stays an
    // error, which is stricter than directory_not_found.
    if (answer.error().kind == Kind::Server && answer.error().server.code == 9)
      co_return Result(std::nullopt);
    co_return Result(std::unexpected(answer.error()));
  }
  co_return Result(std::move(*answer));
}

// Gives back the directory's own claim about its key, unchecked. Whether that key may be trusted
// is for the caller to decide.
Task<DirectoryResult<proto::KtKeyAnswer>> fetch_kt_key_answer(DirectoryClient client) {
  auto task = record_call<proto::KtKeyAnswer>(std::move(client), "GET", "/v1/kt/key");
  co_return co_await std::move(task);
}

// The statement is returned as decoded, and no verifier is consulted in this function.
Task<DirectoryResult<proto::KtEpoch>> fetch_kt_latest_statement(DirectoryClient client) {
  auto task = record_call<proto::KtEpoch>(std::move(client), "GET", "/v1/kt/latest");
  co_return co_await std::move(task);
}

// The request is only read, to build the query text, and is not sent as a body.
Task<DirectoryResult<proto::KtChangesAnswer>> fetch_kt_changes(DirectoryClient client,
                                                               KtChangesRequest request) {
  auto task =
      record_call<proto::KtChangesAnswer>(std::move(client), "GET", kt_changes_path(request));
  co_return co_await std::move(task);
}

Task<DirectoryResult<proto::EnvironmentAnswer>> fetch_environment(DirectoryClient client) {
  auto task = record_call<proto::EnvironmentAnswer>(std::move(client), "GET", "/v1/environment");
  co_return co_await std::move(task);
}

// The organisation is named in the path and only the key goes into the body, so the two must
// belong together when the caller supplies them.
Task<DirectoryResult<proto::DomainAnswer>> verify_org_domain(DirectoryClient client,
                                                             std::string org,
                                                             proto::HybridPublicKey key) {
  auto path = org_path(proto::org_verify_path(org));
  // Returning here means an organisation name that yields no path never reaches the directory.
  if (!path) co_return DirectoryResult<proto::DomainAnswer>(std::unexpected(path.error()));
  auto task =
      record_call<proto::DomainAnswer>(std::move(client), "POST", std::move(*path),
                                       std::optional(proto::OrgVerifyRequest{std::move(key)}));
  co_return co_await std::move(task);
}

// No signer is passed, so whatever the directory needs in order to judge the binding has to be
// inside the request record.
Task<DirectoryResult<void>> publish_org_binding(DirectoryClient client, std::string org,
                                                proto::BindingPublishRequest request) {
  auto path = org_path(proto::org_binding_path(org));
  if (!path) co_return DirectoryResult<void>(std::unexpected(path.error()));
  auto task =
      ack_call(std::move(client), "PUT", std::move(*path), std::optional(std::move(request)));
  co_return co_await std::move(task);
}

// Uses its own path builder, so an offer goes to a different endpoint from a published binding
// even though both are PUT calls for the same organisation.
Task<DirectoryResult<void>> offer_org_binding(DirectoryClient client, std::string org,
                                              proto::OrgBinding offer) {
  auto path = org_path(proto::org_binding_offer_path(org));
  if (!path) co_return DirectoryResult<void>(std::unexpected(path.error()));
  auto task = ack_call(std::move(client), "PUT", std::move(*path), std::optional(std::move(offer)));
  co_return co_await std::move(task);
}

// Revoking is a POST with its own record rather than a delete on the binding path, and success
// carries no data back.
Task<DirectoryResult<void>> revoke_org_binding(DirectoryClient client, std::string org,
                                               proto::OrgBindingRevoke revoke) {
  auto path = org_path(proto::org_binding_revoke_path(org));
  if (!path) co_return DirectoryResult<void>(std::unexpected(path.error()));
  auto task =
      ack_call(std::move(client), "POST", std::move(*path), std::optional(std::move(revoke)));
  co_return co_await std::move(task);
}

// The path names no account, so the signer is the only part of this call that tells whose offers
// are wanted. That makes it a required argument.
Task<DirectoryResult<proto::BindingOffersAnswer>> fetch_binding_offers(DirectoryClient client,
                                                                       SigningIdentity signer) {
  auto task = record_call<proto::BindingOffersAnswer, NoBody>(
      std::move(client), "GET", "/v1/binding-offers", std::nullopt, signer);
  co_return co_await std::move(task);
}

// Writes to the fixed collection path, so the parties appear only in the record, whereas reading
// puts the address in the path through sponsorships_path.
Task<DirectoryResult<void>> publish_sponsorship(DirectoryClient client,
                                                proto::SponsorshipPublishRequest request) {
  auto task =
      ack_call(std::move(client), "PUT", "/v1/sponsorships", std::optional(std::move(request)));
  co_return co_await std::move(task);
}

// Passing nullopt for org asks without that filter. An empty body is BadAnswer, so a user without
// sponsorships has to be reported by the directory as a record.
Task<DirectoryResult<proto::SponsorshipAnswer>> directory_sponsorships_call(
    DirectoryClient client, proto::UserAddress address, std::optional<proto::Digest32> org) {
  auto task = record_call<proto::SponsorshipAnswer>(std::move(client), "GET",
                                                    sponsorships_path(address, org));
  co_return co_await std::move(task);
}

// Posts to a fixed path below the collection, so the sponsorship concerned is identified by the
// upgrade record alone.
Task<DirectoryResult<void>> upgrade_sponsorship(DirectoryClient client,
                                                proto::SponsorUpgrade upgrade) {
  auto task = ack_call(std::move(client), "POST", "/v1/sponsorships/upgrade",
                       std::optional(std::move(upgrade)));
  co_return co_await std::move(task);
}

}  // namespace vantrel::net
