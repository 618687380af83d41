/*
 * Countersigns an organisation's address binding with the member's identity key and publishes it
 * to the directory. What is needed from the account is first copied into a BindingPublisher, so
 * the asynchronous work does not refer to the Account. The family and business variants share one
 * publishing path: the family one returns just the address, while the business one also builds a
 * record of the binding and its organisation. A binding is sent only after the countersignature
 * succeeds and its address parses.
 */
#include "vantrel/api/account/binding_publish.hpp"

#include <utility>

#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

constexpr std::string_view kBindingLogTarget = "vantrel::api::account::org_address";

}  // namespace

KindResult<BindingPublisher> binding_publisher(const Account& account) {
  BindingPublisher p;
  p.registered = account.registered;
  p.identity_key = account.identity_key;
  p.user_address = account.user_address;
  // The account's existing directory client is reused when there is one; otherwise a new one is
  // made from the server setting, and that can fail.
  if (account.directory_layer && account.directory_layer->client) {
    p.client.emplace(account.directory_layer->client->get());
  } else {
    auto made = net::directory_client_new(account.server);
    if (!made) return std::unexpected(net::directory_error_kind(made.error()));
    p.client.emplace(std::move(*made));
  }
  // The business field is not filled here. A caller that goes on to business_binding_publish has
  // to set it, because org_address_record refuses a publisher without an organisation.
  return p;
}

rt::awaitable<KindResult<PublishedBinding>> publish_countersigned_binding(
    BindingPublisher publisher, proto::OrgBinding binding) {
  using Result = KindResult<PublishedBinding>;
  if (!publisher.registered) co_return Result(std::unexpected(proto::ErrorKind::NotRegistered));
  if (!publisher.identity_key || !publisher.client)
    co_return Result(std::unexpected(proto::ErrorKind::Internal));
  // The countersignature checks the address, that the binding names this account and its key,
  // the window, and the organisation's signature before signing.
  auto signed_binding = crypto::countersign_org_binding(*publisher.identity_key,
                                                        publisher.user_address, std::move(binding));
  if (!signed_binding) {
    VANTREL_EVENT(rt::log::Level::Warn, kBindingLogTarget, "org_binding_refused",
                  rt::log::Field("code", "verification_failed"));
    co_return Result(std::unexpected(proto::ErrorKind::VerificationFailed));
  }
  // The address is parsed from the signed binding, and its domain part is what the publish request
  // is addressed by.
  auto address = proto::parse_mail_address(signed_binding->mail_address.view());
  if (!address) co_return Result(std::unexpected(proto::ErrorKind::InvalidAddress));
  proto::BindingPublishRequest request;
  // Copied, not moved, because the signed binding is also returned to the caller after the request
  // has been consumed.
  request.binding = *signed_binding;
  request.member_key = publisher.identity_key->public_key();
  auto sent = co_await net::publish_org_binding(std::move(*publisher.client), address->domain,
                                                std::move(request));
  if (!sent) {
    const proto::ErrorKind kind = net::directory_error_kind(sent.error());
    VANTREL_EVENT(rt::log::Level::Warn, kBindingLogTarget, "org_binding_publish_failed",
                  rt::log::Field("code", proto::error_code(kind)));
    co_return Result(std::unexpected(kind));
  }
  PublishedBinding published;
  published.address = address->local;
  published.address += '@';
  published.address += address->domain;
  published.binding = std::move(*signed_binding);
  VANTREL_EVENT(rt::log::Level::Info, kBindingLogTarget, "org_binding_published");
  co_return Result(std::move(published));
}

rt::awaitable<KindResult<std::string>> family_binding_publish(BindingPublisher publisher,
                                                              proto::OrgBinding binding) {
  auto published = co_await publish_countersigned_binding(std::move(publisher), std::move(binding));
  if (!published) co_return KindResult<std::string>(std::unexpected(published.error()));
  co_return KindResult<std::string>(std::move(published->address));
}

// Needs the identity key and an organisation in the publisher. A binding that cannot be encoded,
// or whose encoding is longer than kOrgAddressBindingMax, gives Internal; one of exactly that
// length is accepted.
KindResult<OrgAddressRecord> org_address_record(const BindingPublisher& publisher,
                                                const proto::OrgBinding& published) {
  if (!publisher.identity_key || !publisher.business || !publisher.business->org)
    return std::unexpected(proto::ErrorKind::Internal);
  auto bytes = proto::encode_versioned(published);
  if (!bytes || bytes->size() > kOrgAddressBindingMax)
    return std::unexpected(proto::ErrorKind::Internal);
  OrgAddressRecord record;
  record.binding = std::move(*bytes);
  record.org_key_digest = crypto::digest32(published.org_key.view());
  record.member_key = publisher.identity_key->public_key();
  if (const auto* admin = std::get_if<proto::AdminState>(&*publisher.business->org)) {
    record.org_id = admin->org.org_id;
    record.org_name = std::string(admin->org.name.view());
  } else {
    // Whatever is not AdminState must be MemberState, or std::get throws. The organisation's name
    // is taken only from an administrator's state, so a member's record leaves org_name unset.
    record.org_id = std::get<proto::MemberState>(*publisher.business->org).membership.org_id;
  }
  return record;
}

rt::awaitable<KindResult<PublishedBinding>> business_binding_publish(BindingPublisher publisher,
                                                                     proto::OrgBinding binding) {
  using Result = KindResult<PublishedBinding>;
  // Both are copied out first because the publisher is moved into the publish call, and the record
  // is built from them afterwards.
  std::optional<proto::BusinessState> business = publisher.business;
  std::optional<crypto::IdentityKey> key = publisher.identity_key;
  auto published = co_await publish_countersigned_binding(std::move(publisher), std::move(binding));
  if (!published) co_return std::move(published);
  BindingPublisher owner;
  owner.identity_key = std::move(key);
  owner.business = std::move(business);
  auto record = org_address_record(owner, published->binding);
  // By now the directory has accepted the binding, so an error from here does not mean that the
  // publish failed.
  if (!record) {
    VANTREL_EVENT(rt::log::Level::Warn, kBindingLogTarget, "org_address_record_failed",
                  rt::log::Field("code", proto::error_code(record.error())));
    co_return Result(std::unexpected(record.error()));
  }
  published->record = std::move(*record);
  co_return std::move(published);
}

}  // namespace vantrel::api
