/*
 * Declares the records that carry an organisation's sign-on, archiving, directory, signature and
 * address data to and from the interface, and below them the Json specialisations that give each
 * its JSON form. Free functions turn stored protocol records into views, or check an input and
 * turn it into a stored record, reporting refusals through std::expected. Time-dependent rules
 * take the current time as an argument and read no clock themselves. Most descriptions are plain
 * key tables over Record or Enum, while the identity provider variant has its own reader and
 * writer. Keys are snake_case except in the member details and signature records, which use
 * camelCase.
 */
#pragma once
// The organisation's services around its members as the interface reads and writes them:
// single sign-on set-up, gate and synchronisation; mail archiving settings, status and notices;
// the member directory and the member details it publishes; the organisation signature; and
// the resolution of organisation addresses. With the rules of the gate, overdue archive copies
// and the conversions to the stored signature section.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::ipc {

// ---- single sign-on

namespace idp {
// The first alternative of IdpInput, so it has index 0. Json<IdpInput> relies on that position in
// both directions.
struct Oidc {
  std::string issuer;
  std::string client_id;
  std::string user_claim;
  friend bool operator==(const Oidc&, const Oidc&) = default;
};
// The second alternative of IdpInput, index 1. The idp_ and sp_ prefixes keep the two entity ids
// apart, which are both plain strings and could be swapped without a compile error.
struct Saml {
  std::string idp_entity_id;
  std::string sso_url;
  std::string sp_entity_id;
  std::string certificate;
  std::string user_attribute;
  friend bool operator==(const Saml&, const Saml&) = default;
};
}  // namespace idp

using IdpInput = std::variant<idp::Oidc, idp::Saml>;

// The sign-on set-up as shown. Absence is modelled separately for the provider, the link and its
// code, so a view can exist with no provider chosen.
struct SsoConfigView {
  std::optional<IdpInput> idp;
  std::uint16_t loopback_port = 0;
  bool admin_sign_in = false;
  std::optional<std::string> link;
  std::vector<std::string> redirect_uris;
  // Says only whether a token is set; the token itself has no field in this view.
  bool scim_token_set = false;
  std::optional<QrCodeView> link_qr;  // the join link's code, when there is a link
  friend bool operator==(const SsoConfigView&, const SsoConfigView&) = default;
};

// The gate's answer in three parts. The three fields are independent in the type, so whoever fills
// the view must keep open consistent with required and expires_at.
struct SsoGateView {
  bool required = false;
  bool open = false;
  // Must be in the same unit and on the same clock as the now given to sso_gate_open, since the
  // two are compared.
  std::uint64_t expires_at = 0;  // 0 when no pass is recorded
  friend bool operator==(const SsoGateView&, const SsoGateView&) = default;
};

// Open when sign-on is not required; else only with a recorded pass for this account (its user
// name at the identity provider) that has not expired at `now`.
bool sso_gate_open(const proto::SsoGateState& state, std::optional<std::string_view> account_user,
                   std::uint64_t now) noexcept;
// Takes the same three arguments as sso_gate_open. The result is a snapshot for that now: a view
// kept past expires_at still carries the open value it was built with.
SsoGateView sso_gate_view(const proto::SsoGateState& state,
                          std::optional<std::string_view> account_user, std::uint64_t now);

// The gate is always present while sso is optional, so the screen can show whether sign-on is
// required even when there is no configuration to show.
struct SsoScreenView {
  std::optional<SsoConfigView> sso;
  SsoGateView gate;
  std::string scim_url;
  friend bool operator==(const SsoScreenView&, const SsoScreenView&) = default;
};

// One user with five separate flags. The type excludes no combination, so a reader should test
// each flag it needs and not infer one from another.
struct SsoUserView {
  std::string user_name;
  std::optional<std::string> display_name;
  bool active = false;
  bool deleted = false;
  bool claimed = false;
  bool invited = false;
  bool outside_domains = false;
  friend bool operator==(const SsoUserView&, const SsoUserView&) = default;
};

// The counts are fields of their own and are not tied by the type to the length of users, so they
// have to be filled along with the list.
struct SsoSyncResult {
  std::vector<SsoUserView> users;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  friend bool operator==(const SsoSyncResult&, const SsoSyncResult&) = default;
};

// ---- archiving

struct ArchiveSettings {
  bool enabled = false;
  std::optional<std::string> node;
  std::uint32_t keep_days = 0;
  // Counted in hours, while archive_copy_overdue takes its window in seconds. A caller going from
  // one to the other multiplies by 3600, so 24 becomes 86400; do it in 64 bits to match the
  // parameter.
  std::uint16_t confirm_within_hours = 0;
  friend bool operator==(const ArchiveSettings&, const ArchiveSettings&) = default;
};

// One archive copy still waiting for its confirmation. ArchiveStatusView holds a list of these.
struct UnconfirmedArchiveView {
  std::uint64_t seq = 0;
  std::string message_id;
  std::string direction;  // "sent" or "received"
  std::uint64_t queued_at = 0;
  // Fixed when the view is built. By the rule of archive_copy_overdue, a copy queued at 1000 with
  // a window of 3600 is still in time at 4600 and overdue from 4601; with no window it is not
  // overdue at all.
  bool overdue = false;
  friend bool operator==(const UnconfirmedArchiveView&, const UnconfirmedArchiveView&) = default;
};

// Only with a confirmation window: queued + window (saturating) lies before `now`.
bool archive_copy_overdue(std::uint64_t queued_at, std::optional<std::uint64_t> window_secs,
                          std::uint64_t now) noexcept;

// Archiving as seen by one account. The unconfirmed copies are listed one by one, while confirmed
// ones appear only as a count and the time of the last.
struct ArchiveStatusView {
  bool covered = false;
  bool key_held = false;
  // Null means not paused. The reason is a free string in the type, so a new reason needs no
  // change to the description below but does need the interface to know it.
  std::optional<std::string> paused;  // "key_missing" or "unconfirmed"
  std::optional<std::string> org_name;
  std::uint32_t keep_days = 0;
  std::vector<UnconfirmedArchiveView> unconfirmed;
  std::uint64_t confirmed = 0;
  std::optional<std::uint64_t> last_confirmed_at;
  friend bool operator==(const ArchiveStatusView&, const ArchiveStatusView&) = default;
};

// An archive notice joined with two facts passed in separately to archive_notice_view: the sender
// and the time of receipt.
struct ArchiveNoticeView {
  std::string from;
  std::string org_name;
  bool archived = false;
  std::uint32_t keep_days = 0;
  std::uint64_t received_at = 0;
  friend bool operator==(const ArchiveNoticeView&, const ArchiveNoticeView&) = default;
};

// `from` is the sender the notice was recorded under (never a text of the notice itself).
ArchiveNoticeView archive_notice_view(std::string from, const proto::ArchiveNotice& notice,
                                      std::uint64_t received_at);

// ---- the directory and the signature

enum class DirectoryStatus : std::uint8_t { NotMember, NonePublished, Listed };

// One listed member. Json<OrgDirectoryView> reaches it through entries.
struct OrgDirectoryEntryView {
  std::string address;
  std::string name;
  friend bool operator==(const OrgDirectoryEntryView&, const OrgDirectoryEntryView&) = default;
};

// A published directory with its version and issue time, so a reader can tell one edition from
// another.
struct OrgDirectoryView {
  std::string org_name;
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::vector<OrgDirectoryEntryView> entries;
  friend bool operator==(const OrgDirectoryView&, const OrgDirectoryView&) = default;
};

// The status says why a directory is or is not there. Status and directory are not tied by the
// type: the default is NotMember with no directory, and code that sets Listed has to fill the
// directory itself.
struct OrgDirectoryReply {
  DirectoryStatus status = DirectoryStatus::NotMember;
  std::optional<OrgDirectoryView> directory;
  friend bool operator==(const OrgDirectoryReply&, const OrgDirectoryReply&) = default;
};

// Has the same two fields as OrgDirectoryEntryView but is a distinct type, so one does not convert
// into the other.
struct ListingInput {
  std::string address;
  std::string name;
  friend bool operator==(const ListingInput&, const ListingInput&) = default;
};

// Used in both directions: member_details_view builds it from stored details, and
// member_details_of turns it back. The address does not survive that round trip, because the
// stored record has no place for it, so it must be supplied again when the view is next built.
struct MemberDetailsView {
  std::string user_id;
  std::string address;
  std::string name;
  std::string title;
  std::string department;
  std::string phone;
  std::string mobile;
  friend bool operator==(const MemberDetailsView&, const MemberDetailsView&) = default;
};

// The stored details hold no address: the view takes it from the organisation's member list.
MemberDetailsView member_details_view(const proto::MemberDetails& details, std::string address);
// A text past its stored bound is invalid_settings.
std::expected<proto::MemberDetails, proto::ErrorKind> member_details_of(
    const MemberDetailsView& view);

// The signature as the interface sends it. It becomes a stored section only through
// signature_section_of, which can refuse it, so a value of this type is not yet checked.
struct OrgSignatureInput {
  std::string template_html;
  bool locked = false;
  bool on_replies = false;
  std::string disclaimer;
  bool disclaimer_external_only = false;
  std::vector<NewImage> images;
  std::vector<MemberDetailsView> members;
  friend bool operator==(const OrgSignatureInput&, const OrgSignatureInput&) = default;
};

// The signature as the interface receives it: the fields of OrgSignatureInput plus variables.
// Because the input's description sets refuse_unknown, a view cannot be sent back as it is;
// variables has to be left out first.
struct OrgSignatureView {
  std::string template_html;
  bool locked = false;
  bool on_replies = false;
  std::string disclaimer;
  bool disclaimer_external_only = false;
  std::vector<NewImage> images;
  std::vector<std::string> variables;
  std::vector<MemberDetailsView> members;
  friend bool operator==(const OrgSignatureView&, const OrgSignatureView&) = default;
};

// The stored section: an empty template or disclaimer is none; images come as data URLs (a text
// that is no base64 data URL, or a part past its bound, is invalid_settings).
std::expected<proto::SignatureTemplateSection, proto::ErrorKind> signature_section_of(
    const OrgSignatureInput& input);

// ---- organisation addresses

enum class AddressBindOutcome : std::uint8_t { FirstUse, Unchanged, RebindPending };
// Here and in the enumerations beside it, the JSON names are found by position in the table of the
// matching Json specialisation. Reordering or inserting an enumerator without the same change
// there would give values the wrong names.
enum class AddressHosting : std::uint8_t { Hosted, Federated };
enum class DnssecState : std::uint8_t { Secure, Insecure, Unchecked };

// Describes a changed binding: the user id pinned earlier against the one found now. The two key
// flags are separate, so either, both or neither may be set.
struct OrgRebindWarning {
  std::string address;
  std::string pinned_user_id;
  // Optional, unlike the pinned id, so a warning can be raised with no new user id to name.
  std::optional<std::string> new_user_id;
  bool root_key_changed = false;
  bool org_key_changed = false;
  std::string message;
  friend bool operator==(const OrgRebindWarning&, const OrgRebindWarning&) = default;
};

// One resolved organisation address as the interface shows it: whom it is bound to, what the
// pins found, how it was served and proven, the change awaiting review, and the contact's name.
struct OrgAddressResolution {
  std::string address;
  std::string user_id;
  // The default is FirstUse, so code that finds an existing pin has to set the outcome explicitly.
  AddressBindOutcome outcome = AddressBindOutcome::FirstUse;
  AddressHosting hosting = AddressHosting::Hosted;
  // The default is Insecure, which is not the first enumerator. Zeroing the value instead of using
  // this initialiser would claim Secure.
  DnssecState dnssec = DnssecState::Insecure;
  // The type does not link this to outcome; code that sets RebindPending fills the warning itself.
  std::optional<OrgRebindWarning> warning;
  bool contact = false;
  std::optional<std::string> display_name;
  friend bool operator==(const OrgAddressResolution&, const OrgAddressResolution&) = default;
};

// The JSON object of the resolution, members in the order above.
std::string org_address_result_ser(const OrgAddressResolution& resolution);

// ---- descriptions

template <>
struct Json<idp::Oidc> : Record<idp::Oidc> {
  static constexpr std::string_view name = "Oidc";
  static const auto& members() {
    // These keys match the field names letter for letter, but as string literals they do not
    // follow a rename of the field. Changing a literal changes the JSON that both sides exchange.
    static constexpr auto m = std::tuple{
        member("issuer", &idp::Oidc::issuer),
        member("client_id", &idp::Oidc::client_id),
        member("user_claim", &idp::Oidc::user_claim),
    };
    return m;
  }
};
template <>
struct Json<idp::Saml> : Record<idp::Saml> {
  using R = idp::Saml;
  static constexpr std::string_view name = "Saml";
  static const auto& members() {
    // The entries are laid out two to a row and read left to right, so the tuple order is still
    // the order in which the struct declares its fields.
    static constexpr auto m = std::tuple{
        member("idp_entity_id", &R::idp_entity_id),   member("sso_url", &R::sso_url),
        member("sp_entity_id", &R::sp_entity_id),     member("certificate", &R::certificate),
        member("user_attribute", &R::user_attribute),
    };
    return m;
  }
};
// One member whose key names the protocol and whose value holds that protocol's texts:
// {"oidc":{...}} or {"saml":{...}}. Inside, members come in any order, unknown ones are skipped,
// a repeated one is refused and each must be a string.
template <>
struct Json<IdpInput> {
  static constexpr std::string_view name = "IdpInput";
  // The order must match the alternatives of IdpInput: write looks the key up by v.index(), and
  // read takes position 0 as Oidc. Swapping the names alone would label Oidc data as saml.
  static constexpr std::array<std::string_view, 2> variants = {"oidc", "saml"};
  static std::string expecting() { return "enum IdpInput"; }
  // Writes the outer object with its single key, then the alternative's own object as the value.
  // An Oidc value has index 0, so the result is {"oidc":{...}}.
  static void write(JsonWriter& w, const IdpInput& v) {
    w.begin_object();
    w.key(variants[v.index()]);
    // The visitor gets the held alternative by its real type, and stripping const and reference
    // from that type picks the right codec. A new alternative therefore needs its own Json
    // description but no change here.
    std::visit(
        [&](const auto& alt) { JsonCodec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, v);
    w.end_object();
  }
  // Checks from the outside in: an object, exactly one member, a known key, then an object as its
  // value. Only after these does it touch out, so a refusal up to that point leaves the caller's
  // value as it was.
  static ReadResult read(JsonRef v, IdpInput& out, const ReadCtx& c) {
    if (v.type() != JsonType::Object)
      return std::unexpected(invalid_type(v, c.secret, expecting()));
    // Refuses {} with length 0 and {"oidc":{},"saml":{}} with length 2. It also guarantees that
    // the first child taken next exists.
    if (v.size() != 1) return std::unexpected(invalid_length(v.size(), "map with a single key"));
    const JsonRef key = v.first_child();
    // Gives the position of the key in variants, or nothing for an unknown name, which is then
    // reported together with the accepted ones.
    const auto index = proto::name_index(variants, key.as_string());
    if (!index) return std::unexpected(unknown_variant(key.as_string(), variants));
    // The member's value is the node that follows its key.
    const JsonRef body = key.next();
    // The context arrives as const and belongs to the caller, so a copy is changed. The refusal of
    // repeated members then applies to the provider's body and not to whatever the caller reads
    // next.
    ReadCtx inner = c;
    inner.refuses_repeats = true;
    if (*index == 0) {
      if (body.type() != JsonType::Object)
        return std::unexpected(invalid_type(body, c.secret, "struct variant IdpInput::oidc"));
      // emplace switches out to a fresh Oidc and returns a reference that read_object fills in
      // place. If a member inside is refused, out already holds the new, possibly half-filled
      // record, so callers must not use it after an error.
      return Json<idp::Oidc>::read_object(body, out.emplace<idp::Oidc>(), inner);
    }
    // Reached only for index 1, since variants has two names and 0 has returned above. A third
    // protocol would need its own branch before this one, or its body would be read as Saml.
    if (body.type() != JsonType::Object)
      return std::unexpected(invalid_type(body, c.secret, "struct variant IdpInput::saml"));
    return Json<idp::Saml>::read_object(body, out.emplace<idp::Saml>(), inner);
  }
};

// Nests the variant under idp, so a configured provider appears as {"idp":{"oidc":{...}},...} with
// the key naming the protocol inside the idp object.
template <>
struct Json<SsoConfigView> : Record<SsoConfigView> {
  using R = SsoConfigView;
  static constexpr std::string_view name = "SsoConfigView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("idp", &R::idp),
        member("loopback_port", &R::loopback_port),
        member("admin_sign_in", &R::admin_sign_in),
        member("link", &R::link),
        member("redirect_uris", &R::redirect_uris),
        member("scim_token_set", &R::scim_token_set),
        member("link_qr", &R::link_qr),
    };
    return m;
  }
};

template <>
struct Json<SsoGateView> : Record<SsoGateView> {
  static constexpr std::string_view name = "SsoGateView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("required", &SsoGateView::required),
        member("open", &SsoGateView::open),
        member("expires_at", &SsoGateView::expires_at),
    };
    return m;
  }
};

// Combines two records described above, sso and gate, with one plain text. Their specialisations
// stand earlier so that they are declared before anything instantiates them through this one.
template <>
struct Json<SsoScreenView> : Record<SsoScreenView> {
  static constexpr std::string_view name = "SsoScreenView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("sso", &SsoScreenView::sso),
        member("gate", &SsoScreenView::gate),
        member("scim_url", &SsoScreenView::scim_url),
    };
    return m;
  }
};

template <>
struct Json<SsoUserView> : Record<SsoUserView> {
  using R = SsoUserView;
  static constexpr std::string_view name = "SsoUserView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_name", &R::user_name),
        member("display_name", &R::display_name),
        member("active", &R::active),
        member("deleted", &R::deleted),
        member("claimed", &R::claimed),
        member("invited", &R::invited),
        member("outside_domains", &R::outside_domains),
    };
    return m;
  }
};

// The users list is written through Json<SsoUserView>, so a change to that description shows here
// as well.
template <>
struct Json<SsoSyncResult> : Record<SsoSyncResult> {
  static constexpr std::string_view name = "SsoSyncResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("users", &SsoSyncResult::users),
        member("added", &SsoSyncResult::added),
        member("removed", &SsoSyncResult::removed),
    };
    return m;
  }
};

template <>
struct Json<ArchiveSettings> : Record<ArchiveSettings> {
  using R = ArchiveSettings;
  static constexpr std::string_view name = "ArchiveSettings";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("enabled", &R::enabled),
        member("node", &R::node),
        member("keep_days", &R::keep_days),
        member("confirm_within_hours", &R::confirm_within_hours),
    };
    return m;
  }
};

template <>
struct Json<UnconfirmedArchiveView> : Record<UnconfirmedArchiveView> {
  using R = UnconfirmedArchiveView;
  static constexpr std::string_view name = "UnconfirmedArchiveView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("seq", &R::seq),
        member("message_id", &R::message_id),
        member("direction", &R::direction),
        member("queued_at", &R::queued_at),
        member("overdue", &R::overdue),
    };
    return m;
  }
};

// The row layout again gives the struct's field order: covered, key_held, paused, org_name and so
// on.
template <>
struct Json<ArchiveStatusView> : Record<ArchiveStatusView> {
  using R = ArchiveStatusView;
  static constexpr std::string_view name = "ArchiveStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("covered", &R::covered),     member("key_held", &R::key_held),
        member("paused", &R::paused),       member("org_name", &R::org_name),
        member("keep_days", &R::keep_days), member("unconfirmed", &R::unconfirmed),
        member("confirmed", &R::confirmed), member("last_confirmed_at", &R::last_confirmed_at),
    };
    return m;
  }
};

template <>
struct Json<ArchiveNoticeView> : Record<ArchiveNoticeView> {
  using R = ArchiveNoticeView;
  static constexpr std::string_view name = "ArchiveNoticeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("from", &R::from),
        member("org_name", &R::org_name),
        member("archived", &R::archived),
        member("keep_days", &R::keep_days),
        member("received_at", &R::received_at),
    };
    return m;
  }
};

template <>
struct Json<DirectoryStatus> : Enum<DirectoryStatus> {
  static constexpr std::string_view name = "DirectoryStatus";
  // Position is the enumerator's value: NotMember is 0, NonePublished 1 and Listed 2. The array
  // size is written out, so a name too many fails to compile, but a name too few leaves an empty
  // string at the end.
  static constexpr std::array<std::string_view, 3> table = {"not_member", "none_published",
                                                            "listed"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<OrgDirectoryEntryView> : Record<OrgDirectoryEntryView> {
  static constexpr std::string_view name = "OrgDirectoryEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &OrgDirectoryEntryView::address),
        member("name", &OrgDirectoryEntryView::name),
    };
    return m;
  }
};

template <>
struct Json<OrgDirectoryView> : Record<OrgDirectoryView> {
  using R = OrgDirectoryView;
  static constexpr std::string_view name = "OrgDirectoryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("org_name", &R::org_name),
        member("version", &R::version),
        member("issued_at", &R::issued_at),
        member("entries", &R::entries),
    };
    return m;
  }
};

// The status is written by name and the directory through its own description, so a default reply
// carries "not_member" and no directory.
template <>
struct Json<OrgDirectoryReply> : Record<OrgDirectoryReply> {
  static constexpr std::string_view name = "OrgDirectoryReply";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("status", &OrgDirectoryReply::status),
        member("directory", &OrgDirectoryReply::directory),
    };
    return m;
  }
};

template <>
struct Json<ListingInput> : Record<ListingInput> {
  static constexpr std::string_view name = "ListingInput";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &ListingInput::address),
        member("name", &ListingInput::name),
    };
    return m;
  }
};

// Unlike the sign-on records above, the keys are camelCase, so user_id is userId in the JSON.
template <>
struct Json<MemberDetailsView> : Record<MemberDetailsView> {
  using R = MemberDetailsView;
  static constexpr std::string_view name = "MemberDetailsView";
  // An object with a member outside the table is refused rather than read without it, so a
  // mistyped key such as "user_id" is reported instead of silently lost.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Only userId lacks a default and must be present: {"userId":"u1"} is accepted and leaves the
    // other texts empty. A field added without defaulted() would make older senders' objects fail
    // to read.
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("address", &R::address).defaulted(),
        member("name", &R::name).defaulted(),
        member("title", &R::title).defaulted(),
        member("department", &R::department).defaulted(),
        member("phone", &R::phone).defaulted(),
        member("mobile", &R::mobile).defaulted(),
    };
    return m;
  }
};

template <>
struct Json<OrgSignatureInput> : Record<OrgSignatureInput> {
  using R = OrgSignatureInput;
  static constexpr std::string_view name = "OrgSignatureInput";
  // Applies to the signature object itself; the entries of members are guarded by the same setting
  // in Json<MemberDetailsView>.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // Each member has a default, so {} reads as an unlocked signature with empty template,
    // disclaimer and lists. By the rule of signature_section_of, the empty template and disclaimer
    // then become none. The key template maps to template_html because template is a reserved word
    // in C++.
    static constexpr auto m = std::tuple{
        member("template", &R::template_html).defaulted(),
        member("locked", &R::locked).defaulted(false),
        member("onReplies", &R::on_replies).defaulted(false),
        member("disclaimer", &R::disclaimer).defaulted(),
        member("disclaimerExternalOnly", &R::disclaimer_external_only).defaulted(false),
        member("images", &R::images).defaulted(),
        member("members", &R::members).defaulted(),
    };
    return m;
  }
};

// Uses the same keys as the input for the fields they share, and adds variables. It sets neither
// defaults nor refuse_unknown, so the leniency and strictness of the input do not carry over.
template <>
struct Json<OrgSignatureView> : Record<OrgSignatureView> {
  using R = OrgSignatureView;
  static constexpr std::string_view name = "OrgSignatureView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("template", &R::template_html),
        member("locked", &R::locked),
        member("onReplies", &R::on_replies),
        member("disclaimer", &R::disclaimer),
        member("disclaimerExternalOnly", &R::disclaimer_external_only),
        member("images", &R::images),
        member("variables", &R::variables),
        member("members", &R::members),
    };
    return m;
  }
};

template <>
struct Json<AddressBindOutcome> : Enum<AddressBindOutcome> {
  static constexpr std::string_view name = "AddressBindOutcome";
  // Follows the enumerators FirstUse, Unchanged and RebindPending, so value 2 is written as
  // "rebind_pending".
  static constexpr std::array<std::string_view, 3> table = {"first_use", "unchanged",
                                                            "rebind_pending"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<AddressHosting> : Enum<AddressHosting> {
  static constexpr std::string_view name = "AddressHosting";
  static constexpr std::array<std::string_view, 2> table = {"hosted", "federated"};
  static std::span<const std::string_view> names() { return table; }
};
template <>
struct Json<DnssecState> : Enum<DnssecState> {
  static constexpr std::string_view name = "DnssecState";
  // The same positional rule holds here: Unchecked is a state of its own with value 2, distinct
  // from Insecure with value 1.
  static constexpr std::array<std::string_view, 3> table = {"secure", "insecure", "unchecked"};
  static std::span<const std::string_view> names() { return table; }
};

// Reached through the warning member of OrgAddressResolution, where null stands for no change to
// report.
template <>
struct Json<OrgRebindWarning> : Record<OrgRebindWarning> {
  using R = OrgRebindWarning;
  static constexpr std::string_view name = "OrgRebindWarning";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("pinned_user_id", &R::pinned_user_id),
        member("new_user_id", &R::new_user_id),
        member("root_key_changed", &R::root_key_changed),
        member("org_key_changed", &R::org_key_changed),
        member("message", &R::message),
    };
    return m;
  }
};

template <>
struct Json<OrgAddressResolution> : Record<OrgAddressResolution> {
  using R = OrgAddressResolution;
  static constexpr std::string_view name = "OrgAddressResolution";
  static const auto& members() {
    // Read across each row, the entries give the struct's declared order, which is the order
    // promised for org_address_result_ser. Reading down the columns, or sorting the entries, would
    // break that promise.
    static constexpr auto m = std::tuple{
        member("address", &R::address), member("user_id", &R::user_id),
        member("outcome", &R::outcome), member("hosting", &R::hosting),
        member("dnssec", &R::dnssec),   member("warning", &R::warning),
        member("contact", &R::contact), member("display_name", &R::display_name),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
