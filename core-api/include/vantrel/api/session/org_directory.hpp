#pragma once
// The organisation's member directory as an administrator's session reads it from the policy
// service: fetched with this device's signed request and the policy access value derived from
// the organisation's shared key, then opened with that key and checked as the organisation's
// own. The access value's copies are wiped when the call ends, on every path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::api {

// The sealed directory, none when the organisation has published none (the service's code 2);
// code 3 is sync_stale, the other failures policy_service_error_code's kinds; a body that does
// not decode verification_failed. not_initialized without a session.
rt::awaitable<KindResult<std::optional<proto::SealedOrgRecord>>> org_directory_fetch(
    SessionHandle session, net::PolicyClient client, proto::OrgId org_id, crypto::Key32 access);

// not_admin unless an administrator; the failures of opening the organisation keys and of the
// fetch; none when no directory is published; verification_failed when the directory is another
// organisation's or does not open or verify under the organisation's keys.
rt::awaitable<KindResult<std::optional<proto::SignedOrgDirectory>>> org_directory_entries(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store);

// What the member path found: whether the session holds organisation policy state, and then the
// published directory (none when nothing is published).
struct MemberDirectory {
  bool member = false;
  std::optional<proto::SignedOrgDirectory> directory;
};
// The member path: fetched with the policy state's organisation id and access key and opened
// with its organisation keys (verification_failed when it does not open or verify); not_found
// when the state went meanwhile; the fetch's failures. Logs "org_directory_opened".
rt::awaitable<KindResult<MemberDirectory>> member_org_directory(SessionHandle session,
                                                                net::PolicyClient client);

// The member's view of `directory`: the own entry (its user id the own address text) is_self and
// never is_contact; another entry is_contact when its user id reads as a user address the
// session's contacts hold.
rt::awaitable<ipc::OrgDirectoryView> directory_view_of(SessionHandle session,
                                                       const proto::OrgDirectory& directory);

// One row of the organisation roster.
struct RosterPair {
  std::string address;
  std::string user_id;
  friend bool operator==(const RosterPair&, const RosterPair&) = default;
};
// The roster, computed from the record: every active member with a user id and every
// administrator with an address, sorted by address then user id (bytes), the first of each
// address kept.
std::vector<RosterPair> org_roster(const proto::OrgRecord& record);

// The administrators' view: one row per roster pair, listed with its name when the directory has
// an entry of that address (the first such entry); version and time 0 without a directory.
ipc::DirectoryAdminView directory_admin_view(const proto::OrgRecord& record,
                                             const proto::OrgDirectory* directory, bool may_edit);

// The next directory from a listing: invalid_settings past 1,024 elements; each address trimmed
// and its ASCII letters lower-cased, matched byte for byte to a roster address (not_found); the
// name trimmed (invalid_settings for a control character or past 64 bytes; an address past 254
// bytes or a user id past 47 also); sorted by address, a repeated address invalid_settings; the
// organisation's name (past 64 bytes invalid_settings) and every domain (past 16
// invalid_settings); the record's id, `version` and `now`.
KindResult<proto::OrgDirectory> directory_from_listing(const proto::OrgRecord& record,
                                                       std::span<const ipc::ListingInput> listing,
                                                       std::uint64_t version, std::uint64_t now);

// The administrators' view of the published directory: the failures of org_directory_entries
// (not_admin without an organisation record); may_edit for an owner or seat administrator.
rt::awaitable<KindResult<ipc::DirectoryAdminView>> org_directory_admin(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store);

// Publishes the listing as the next version: not_admin unless an owner or seat administrator
// (before anything is fetched); the current directory read (none: version 1; one that does not
// decode or open verification_failed); directory_from_listing's refusals with nothing uploaded;
// signed with the organisation key (invalid_settings when it does not pass the directory check),
// sealed and PUT under the administrator's statement (the service's refusals as
// org_directory_error_code maps them). Logs "org_directory_published" with the version and
// answers the administrators' view of the new directory.
rt::awaitable<KindResult<ipc::DirectoryAdminView>> publish_org_directory_listing(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store, std::vector<ipc::ListingInput> listing, std::uint64_t now);

}  // namespace vantrel::api
