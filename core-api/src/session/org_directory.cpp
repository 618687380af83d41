/*
 * Fetches, opens, displays and publishes an organisation's signed directory. org_directory_fetch
 * gets the sealed record, which org_directory_entries opens with the administrator's shared key
 * and member_org_directory with the identity in the session's policy state. The administrator's
 * view and the check of a new listing both rest on org_roster, so a listing can name only
 * addresses found in the organisation's record. Publishing reads the current version first, then
 * builds, signs, seals and sends the next one.
 */
#include "vantrel/api/session/org_directory.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

// The server error code that org_directory_fetch turns into an empty answer instead of an error.
constexpr std::uint8_t kNothingPublished = 2;
constexpr std::string_view kDirectoryTarget = "vantrel::api::session::directory";

// A control character: U+0000 to U+001F, U+007F to U+009F (C1 controls are 0xC2 0x80..0x9F).
bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8 a C1 control takes two bytes: U+0085 is 0xC2 0x85 and is caught, while U+00A0 is
    // 0xC2 0xA0 and passes. The length check keeps a 0xC2 at the very end from reading past the
    // text.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Only the bytes A to Z change, so multi-byte UTF-8 characters stay intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The bounded type decides whether it takes the text, and a refusal becomes InvalidSettings, the
// error the listing code uses for unusable input.
template <class Bounded>
KindResult<Bounded> bounded_text(std::string_view text) {
  auto copied = Bounded::copy(text);
  if (!copied) return std::unexpected(ErrorKind::InvalidSettings);
  return std::move(*copied);
}

}  // namespace

// The result has three outcomes: an error, an empty optional when nothing is published, or a
// record that is decoded but still sealed. Opening it is left to the caller, since administrators
// and members use different keys.
rt::awaitable<KindResult<std::optional<proto::SealedOrgRecord>>> org_directory_fetch(
    SessionHandle session, net::PolicyClient client, proto::OrgId org_id, crypto::Key32 access) {
  using R = KindResult<std::optional<proto::SealedOrgRecord>>;
  if (session == nullptr) co_return R(std::unexpect, ErrorKind::NotInitialized);
  net::PolicyCredential credential;
  // The credential gets its own shared copy of the identity key, not a pointer into the session.
  credential.identity =
      std::make_shared<const crypto::IdentityKey>(session->identity->device_secrets.identity);
  credential.device_id = crypto::device_id(session->identity->device_secrets);
  std::copy(access.view().begin(), access.view().end(), credential.policy_access.begin());
  auto call = net::fetch_org_directory(std::move(client), org_id, credential);
  auto answer = co_await std::move(call);
  // The wipe waits for the call to end, since the call may still read the credential while it
  // runs. It stands before the error check so that a failed answer passes through it too.
  proto::wipe_bytes(credential.policy_access);
  if (!answer) {
    // The code counts only together with the Server kind; the same number under another kind
    // remains an error.
    if (answer.error().kind == net::PolicyError::Kind::Server &&
        answer.error().code == kNothingPublished)
      co_return R(std::nullopt);
    co_return R(std::unexpect, net::org_directory_error_code(answer.error()));
  }
  auto sealed = crypto::org_directory_decode(answer->sealed.view());
  if (!sealed) co_return R(std::unexpect, ErrorKind::VerificationFailed);
  co_return R(std::move(*sealed));
}

rt::awaitable<KindResult<std::optional<proto::SignedOrgDirectory>>> org_directory_entries(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store) {
  using R = KindResult<std::optional<proto::SignedOrgDirectory>>;
  auto admin = business::ensure_org_admin(business);
  if (!admin) co_return R(std::unexpect, admin.error());
  // Copied out, because the id is needed again after the fetch to open the record.
  const proto::OrgId org_id = (*admin)->org.org_id;
  // Only the shared key is kept past the opening; the rest of the key set goes at once.
  std::optional<crypto::Key32> shared;
  {
    auto keys = platform::admin_signing_key(business, key_store);
    if (!keys) co_return R(std::unexpect, keys.error());
    shared.emplace(keys->shared_key.view());
  }
  // The fetch gets only an access key derived from the shared key and the organisation id. The
  // shared key itself stays here for the opening.
  auto fetch = org_directory_fetch(std::move(session), std::move(client), org_id,
                                   crypto::policy_access_key(shared->view(), org_id));
  auto sealed = co_await std::move(fetch);
  if (!sealed) co_return R(std::unexpect, sealed.error());
  if (!*sealed) co_return R(std::nullopt);
  auto opened = crypto::open_org_directory(shared->view(), org_id, **sealed);
  if (!opened) co_return R(std::unexpect, ErrorKind::VerificationFailed);
  co_return R(std::move(*opened));
}

rt::awaitable<KindResult<MemberDirectory>> member_org_directory(SessionHandle session,
                                                                net::PolicyClient client) {
  using R = KindResult<MemberDirectory>;
  if (session == nullptr) co_return R(std::unexpect, ErrorKind::NotInitialized);
  OrgPolicySlot slot(*session);
  auto access = slot.org_access_context();
  // Having no organisation access is a normal answer, given as a default MemberDirectory. An
  // organisation that has published nothing gives true with an empty directory instead.
  if (!access) co_return MemberDirectory{};
  auto fetch = org_directory_fetch(session, std::move(client), access->org_id,
                                   std::move(access->access_key));
  auto sealed = co_await std::move(fetch);
  if (!sealed) co_return R(std::unexpect, sealed.error());
  if (!*sealed) co_return MemberDirectory{true, std::nullopt};
  // The state is read after the wait, so the opening uses the identity held now and not an earlier
  // one. If the slot no longer holds a state, the result is NotFound.
  auto state = slot.state_copy();
  if (!state) co_return R(std::unexpect, ErrorKind::NotFound);
  auto opened = crypto::open_org_directory_with(state->identity, **sealed);
  if (!opened) co_return R(std::unexpect, ErrorKind::VerificationFailed);
  VANTREL_EVENT(rt::log::Level::Info, kDirectoryTarget, "org_directory_opened");
  co_return MemberDirectory{true, std::move(*opened)};
}

rt::awaitable<ipc::OrgDirectoryView> directory_view_of(SessionHandle session,
                                                       const proto::OrgDirectory& directory) {
  ipc::OrgDirectoryView view{
      std::string(directory.org_name.view()), directory.version, directory.issued_at, {}};
  const std::string own = proto::fmt_user_address(session->own_address);
  // Read once and kept for the whole loop, so each row is checked against the same contacts.
  auto contacts = co_await session->contact_records->state.read();
  for (const proto::DirectoryEntry& e : directory.entries) {
    ipc::OrgDirectoryEntryView row{std::string(e.mail_address.view()),
                                   std::string(e.user_address.view()),
                                   std::string(e.display_name.view()), false, false};
    row.is_self = row.user_id == own;
    if (!row.is_self) {
      // Parsing and formatting again brings the address into the form used as the contact key. An
      // entry that does not parse is still shown, just not marked as a contact, and the user's own
      // entry is not looked up at all.
      auto address = proto::parse_user_address(row.user_id);
      row.is_contact = address && contacts->contacts.contains(proto::fmt_user_address(*address));
    }
    view.entries.push_back(std::move(row));
  }
  co_return view;
}

// Gives one row per address, sorted by address, which the binary search in directory_from_listing
// depends on. Removed members, members without a user id and administrators without an address are
// left out.
std::vector<RosterPair> org_roster(const proto::OrgRecord& record) {
  std::vector<RosterPair> pairs;
  for (const proto::OrgMember& m : record.members) {
    if (m.removed_at == 0 && m.user_id)
      pairs.push_back({std::string(m.address.view()), std::string(m.user_id->view())});
  }
  for (const proto::OrgAdmin& a : record.admins) {
    if (a.address) pairs.push_back({std::string(a.address->view()), std::string(a.user_id.view())});
  }
  std::ranges::sort(pairs, [](const RosterPair& x, const RosterPair& y) {
    return std::tie(x.address, x.user_id) < std::tie(y.address, y.user_id);
  });
  // The first row of each address stays, and the sort has put the smallest user id first. If one
  // address occurs with users u2 and u1, the row with u1 remains.
  const auto repeated = std::ranges::unique(
      pairs, [](const RosterPair& x, const RosterPair& y) { return x.address == y.address; });
  pairs.erase(repeated.begin(), repeated.end());
  return pairs;
}

// The rows come from the roster and the directory only adds to them, so a published entry whose
// address has left the roster does not appear. A null directory means nothing is published: all
// rows stay unlisted.
ipc::DirectoryAdminView directory_admin_view(const proto::OrgRecord& record,
                                             const proto::OrgDirectory* directory, bool may_edit) {
  ipc::DirectoryAdminView view;
  view.may_edit = may_edit;
  if (directory != nullptr) {
    view.version = directory->version;
    view.issued_at = directory->issued_at;
  }
  for (RosterPair& pair : org_roster(record)) {
    // The strings are moved out of pair here, so the search below has to compare with row.address.
    ipc::ListingEntryView row{std::move(pair.address), std::move(pair.user_id), false, {}};
    if (directory != nullptr) {
      const auto entry = std::ranges::find_if(
          directory->entries, [&](const auto& e) { return e.mail_address.view() == row.address; });
      if (entry != directory->entries.end()) {
        row.listed = true;
        row.name = std::string(entry->display_name.view());
      }
    }
    view.members.push_back(std::move(row));
  }
  return view;
}

// The first unusable item refuses the whole listing, and no partly built directory is returned.
// The version is taken as given, so the caller has to choose one that follows the published
// version.
KindResult<proto::OrgDirectory> directory_from_listing(const proto::OrgRecord& record,
                                                       std::span<const ipc::ListingInput> listing,
                                                       std::uint64_t version, std::uint64_t now) {
  using Entry = proto::DirectoryEntry;
  if (listing.size() > proto::kDirectoryEntriesMax)
    return std::unexpected(ErrorKind::InvalidSettings);
  const std::vector<RosterPair> roster = org_roster(record);
  std::vector<Entry> entries;
  entries.reserve(listing.size());
  for (const ipc::ListingInput& item : listing) {
    const std::string address = ascii_lower(proto::trim_white_space(item.address));
    // The roster is sorted by address, one row per address.
    const auto pair = std::ranges::lower_bound(roster, address, {}, &RosterPair::address);
    // The search gives the first row not below the address, which may be a different one: with a@x
    // and c@x in the roster, b@x lands on c@x and must be refused.
    if (pair == roster.end() || pair->address != address)
      return std::unexpected(ErrorKind::NotFound);
    const std::string_view name = proto::trim_white_space(item.name);
    if (has_control_character(name)) return std::unexpected(ErrorKind::InvalidSettings);
    Entry entry;
    auto mail = bounded_text<decltype(entry.mail_address)>(address);
    // The user id comes from the roster and not from the listing, which chooses only the address
    // and the shown name.
    auto user = bounded_text<decltype(entry.user_address)>(pair->user_id);
    auto shown = bounded_text<decltype(entry.display_name)>(name);
    if (!mail || !user || !shown) return std::unexpected(ErrorKind::InvalidSettings);
    entry.mail_address = std::move(*mail);
    entry.user_address = std::move(*user);
    entry.display_name = std::move(*shown);
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, [](const Entry& x, const Entry& y) {
    return x.mail_address.view() < y.mail_address.view();
  });
  if (std::ranges::adjacent_find(entries, [](const Entry& x, const Entry& y) {
        return x.mail_address.view() == y.mail_address.view();
      }) != entries.end())
    return std::unexpected(ErrorKind::InvalidSettings);

  proto::OrgDirectory out;
  auto name = bounded_text<decltype(out.org_name)>(record.name.view());
  if (!name) return std::unexpected(name.error());
  out.org_name = std::move(*name);
  if (record.domains.size() > proto::kDirectoryDomainsMax)
    return std::unexpected(ErrorKind::InvalidSettings);
  for (const proto::OrgDomain& d : record.domains) {
    auto domain = bounded_text<proto::BoundedString<proto::kDirectoryDomainMax>>(d.domain.view());
    if (!domain || !out.domains.push(std::move(*domain)))
      return std::unexpected(ErrorKind::InvalidSettings);
  }
  auto listed = decltype(out.entries)::from(std::move(entries));
  if (!listed) return std::unexpected(ErrorKind::InvalidSettings);
  out.entries = std::move(*listed);
  out.org_id = record.org_id;
  out.version = version;
  out.issued_at = now;
  return out;
}

rt::awaitable<KindResult<ipc::DirectoryAdminView>> org_directory_admin(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store) {
  using R = KindResult<ipc::DirectoryAdminView>;
  auto current =
      co_await org_directory_entries(std::move(session), std::move(client), business, key_store);
  if (!current) co_return R(std::unexpect, current.error());
  // A missing permission is not an error here. It only clears the edit flag, and the view is still
  // returned.
  const bool may_edit =
      business::require_admin(business, business::AdminPermission::Members).has_value();
  auto admin = business::ensure_org_admin(business);
  if (!admin) co_return R(std::unexpect, admin.error());
  co_return directory_admin_view((*admin)->org, *current ? &(*current)->body : nullptr, may_edit);
}

// business and key_store are used again after the first wait, so the caller must keep both alive
// until the coroutine ends.
rt::awaitable<KindResult<ipc::DirectoryAdminView>> publish_org_directory_listing(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store, std::vector<ipc::ListingInput> listing, std::uint64_t now) {
  using R = KindResult<ipc::DirectoryAdminView>;
  // Checked before any request goes out, so a caller without the permission causes no network
  // traffic.
  auto allowed = business::require_admin(business, business::AdminPermission::Members);
  if (!allowed) co_return R(std::unexpect, allowed.error());
  auto current = co_await org_directory_entries(session, client, business, key_store);
  // A current directory that cannot be fetched or opened stops the publishing, since the next
  // version number depends on it.
  if (!current) co_return R(std::unexpect, current.error());
  const std::uint64_t published = *current ? (*current)->body.version : 0;
  // Nothing published counts as version 0, so the first directory gets 1, and 7 is followed by 8.
  // At the maximum the number stays put, because adding one would wrap to 0.
  const std::uint64_t version = published == UINT64_MAX ? published : published + 1;
  auto admin = business::ensure_org_admin(business);
  if (!admin) co_return R(std::unexpect, admin.error());
  const proto::OrgRecord& record = (*admin)->org;
  auto body = directory_from_listing(record, listing, version, now);
  if (!body) co_return R(std::unexpect, body.error());
  auto keys = platform::admin_device_keys(business, key_store);
  if (!keys) co_return R(std::unexpect, keys.error());
  // The order is fixed, as each step takes the previous one's output: the organisation key signs
  // the body, the shared key seals the signed directory, and the device's own keys make the access
  // statement over the sealed form.
  auto signed_directory = crypto::sign_org_directory(keys->org.org_key, *body);
  if (!signed_directory) co_return R(std::unexpect, ErrorKind::InvalidSettings);
  auto sealed = crypto::seal_org_directory(keys->org.shared_key.view(), *signed_directory);
  if (!sealed) co_return R(std::unexpect, ErrorKind::Internal);
  auto statement = crypto::directory_access(keys->own, keys->org.shared_key.view(), *sealed, now);
  if (!statement) co_return R(std::unexpect, ErrorKind::Internal);
  auto put = co_await net::publish_org_directory(std::move(client), std::move(*statement));
  if (!put) co_return R(std::unexpect, net::org_directory_error_code(put.error()));
  VANTREL_EVENT(rt::log::Level::Info, kDirectoryTarget, "org_directory_published",
                rt::log::Field("version", version));
  // The view is made from the body just sent, without another fetch. The edit flag can be true
  // because the permission check above has passed.
  co_return directory_admin_view(record, &*body, true);
}

}  // namespace vantrel::api
