#pragma once
// Every call of the directory protocol. Each takes its client and arguments by value and returns
// a not-yet-started coroutine: nothing is sent until it is awaited, and dropping it before then
// sends nothing. Answers that carry a record are BadAnswer when empty; acknowledgements succeed
// on an empty body and on the empty record alone.
//
// The answers of the lookup, tombstone, removal and change calls are unchecked here: the
// key-transparency layer (key_transparency.hpp) checks them and has the checked calls, among
// them the key and latest-epoch calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/net/directory.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace vantrel::net {

template <class T>
using DirectoryResult = std::expected<T, DirectoryError>;

// What the service names as its support contact, each part kept only when it is well formed.
struct SupportContact {
  std::optional<std::string> email;
  std::optional<proto::UserAddress> user;
  friend bool operator==(const SupportContact&, const SupportContact&) = default;
};

struct KtChangesRequest {
  proto::BucketSet buckets{};
  std::uint64_t since = 0;
};

// Paths, as signed and appended to the base.
std::string lookup_path(const proto::UserAddress& address);
std::string tombstone_path(const proto::UserAddress& address);
std::string removal_path(const proto::UserAddress& address);
std::string kt_changes_path(const KtChangesRequest& request);
std::string sponsorships_path(const proto::UserAddress& address,
                              const std::optional<proto::Digest32>& org);

// The open calls.
Task<DirectoryResult<std::uint8_t>> fetch_config(DirectoryClient client);
Task<DirectoryResult<SupportContact>> directory_support_contact(DirectoryClient client);
Task<DirectoryResult<bool>> check_handle(DirectoryClient client, proto::HandleCheckRequest request);
Task<DirectoryResult<std::uint64_t>> reserve_handle(DirectoryClient client,
                                                    proto::HandleReservationRequest request);
Task<DirectoryResult<proto::RegisterAnswer>> send_registration(DirectoryClient client,
                                                               proto::RegisterRequest request,
                                                               SigningIdentity signer);

// The account's own records.
Task<DirectoryResult<void>> publish_device_list(DirectoryClient client, proto::DeviceList list,
                                                SigningIdentity signer);
Task<DirectoryResult<void>> upload_prekeys(DirectoryClient client, proto::PreKeyBundle bundle,
                                           SigningIdentity signer);
Task<DirectoryResult<proto::AccountDeleteReceipt>> send_account_deletion(
    DirectoryClient client, proto::AccountDeleteStatement statement, SigningIdentity signer);

// Lookups and key transparency (unchecked answers).
Task<DirectoryResult<proto::LookupAnswer>> fetch_lookup_answer(
    DirectoryClient client, proto::UserAddress address, std::optional<SigningIdentity> signer);
Task<DirectoryResult<proto::TombstoneAnswer>> fetch_tombstones(DirectoryClient client,
                                                               proto::UserAddress address);
// Absent when the directory publishes no removal for the address (its error code 9).
Task<DirectoryResult<std::optional<proto::RemovalAnswer>>> fetch_operator_removal(
    DirectoryClient client, proto::UserAddress address);
Task<DirectoryResult<proto::KtKeyAnswer>> fetch_kt_key_answer(DirectoryClient client);
Task<DirectoryResult<proto::KtEpoch>> fetch_kt_latest_statement(DirectoryClient client);
Task<DirectoryResult<proto::KtChangesAnswer>> fetch_kt_changes(DirectoryClient client,
                                                               KtChangesRequest request);
Task<DirectoryResult<proto::EnvironmentAnswer>> fetch_environment(DirectoryClient client);

// Organisation and sponsorship records, passed through unchecked. `org` is the organisation's
// identifier text, sent as one path segment (Encode when it cannot be one).
Task<DirectoryResult<proto::DomainAnswer>> verify_org_domain(DirectoryClient client,
                                                             std::string org,
                                                             proto::HybridPublicKey key);
Task<DirectoryResult<void>> publish_org_binding(DirectoryClient client, std::string org,
                                                proto::BindingPublishRequest request);
Task<DirectoryResult<void>> offer_org_binding(DirectoryClient client, std::string org,
                                              proto::OrgBinding offer);
Task<DirectoryResult<void>> revoke_org_binding(DirectoryClient client, std::string org,
                                               proto::OrgBindingRevoke revoke);
Task<DirectoryResult<proto::BindingOffersAnswer>> fetch_binding_offers(DirectoryClient client,
                                                                       SigningIdentity signer);
Task<DirectoryResult<void>> publish_sponsorship(DirectoryClient client,
                                                proto::SponsorshipPublishRequest request);
Task<DirectoryResult<proto::SponsorshipAnswer>> directory_sponsorships_call(
    DirectoryClient client, proto::UserAddress address, std::optional<proto::Digest32> org);
Task<DirectoryResult<void>> upgrade_sponsorship(DirectoryClient client,
                                                proto::SponsorUpgrade upgrade);

}  // namespace vantrel::net
