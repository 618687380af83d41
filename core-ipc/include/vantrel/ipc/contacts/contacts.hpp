/*
 * Defines the values for contacts, invitations, limits, safety settings and scanned codes, and
 * maps them to JSON. The first half holds plain structs, enums and variants with a few conversion
 * functions, the second half the Json specialisations that give them their names. The variants
 * build on one another: a scanned code can yield a ContactRoute, which in turn names the screen to
 * open and its data. Safety settings make a round trip, from the stored section to a SafetyView
 * and back through with_safety_view. Key style differs between records, some camelCase and some
 * snake_case, so copy the style of the record being changed.
 */
#pragma once
// Contacts and reaching the user as the interface reads and writes them: relations, introductions,
// scanned codes and the screens they open, the personal code, own invitations, contact extras,
// presence, key-change events, receive limits and the safety settings, and vCard import; with the
// list of open invitations and the conversions between the safety view and the stored section.

#include <array>
#include <cstdint>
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
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/account/settings_sections.hpp"

namespace vantrel::ipc {

struct ContactExtrasView {
  std::string user_id;
  std::string display_name;
  // The nickname and the display name are kept apart, so a caller can show either without losing
  // the other.
  std::string nickname;
  std::string notes;
  std::optional<std::string> avatar;
  friend bool operator==(const ContactExtrasView&, const ContactExtrasView&) = default;
};

// One entry per noted contact, in user-id order, with the name the contact list gives it (empty
// for a user no longer among the contacts). The notes record holds no picture: `avatar` is null.
std::vector<ContactExtrasView> contact_extras(
    const proto::ContactNotes& notes, const std::map<std::string, std::string>& display_names);

// The result of a key update, sorted by what happened. The four lists hold strings that say which
// entries were concerned, while rejected is only a number: it tells how many were refused, not
// which.
struct ContactKeysChanged {
  std::vector<std::string> updated;
  std::vector<std::string> devices_changed;
  std::vector<std::string> key_changes;
  std::vector<std::string> deleted;
  std::uint32_t rejected = 0;
  friend bool operator==(const ContactKeysChanged&, const ContactKeysChanged&) = default;
};

// Unknown is the last enumerator, not the zero value, so PresenceState{} means Online.
// ContactPresence therefore initialises its state to Unknown explicitly; dropping that initialiser
// would let an unfilled entry pass for online.
enum class PresenceState : std::uint8_t { Online, Offline, Unknown };

struct ContactPresence {
  std::string user_id;
  PresenceState state = PresenceState::Unknown;
  // Separate from state: no value means there is no time to show, which is not the same as a time
  // of 0.
  std::optional<std::uint64_t> last_seen;
  friend bool operator==(const ContactPresence&, const ContactPresence&) = default;
};

struct PresenceView {
  bool sharing = false;
  std::vector<ContactPresence> contacts;
  friend bool operator==(const PresenceView&, const PresenceView&) = default;
};

// How a user stands to this account, shared by introductions here and by the invite and nearby
// screens in contact_views.hpp. New is the zero value and the default in those views. The name
// table in Json<ContactRelation> follows this order.
enum class ContactRelation : std::uint8_t {
  New,
  AlreadyContact,
  RequestSent,
  Blocked,
  Own,
  Expired
};

namespace route {
struct ContactAdd {
  std::string user_id;
  friend bool operator==(const ContactAdd&, const ContactAdd&) = default;
};
// Differs from ContactAdd by the expiry, so the screen for an invite can show how long it is
// valid. The two are separate alternatives of ContactRoute, and a default-constructed route is a
// ContactAdd with an empty user id.
struct ContactInvite {
  std::string user_id;
  std::uint64_t expires_at = 0;
  friend bool operator==(const ContactInvite&, const ContactInvite&) = default;
};
}  // namespace route

using ContactRoute = std::variant<route::ContactAdd, route::ContactInvite>;

enum class ExportFormat : std::uint8_t { Png, Svg, Pdf, Html };

struct IntroductionView {
  std::string user_id;
  std::string display_name;
  // Introducer fields name the person who made the introduction; user_id and display_name above
  // are the person being introduced.
  std::string introducer_id;
  std::string introducer_name;
  std::uint64_t expires_at = 0;
  ContactRelation status = ContactRelation::New;
  friend bool operator==(const IntroductionView&, const IntroductionView&) = default;
};

// ---- limits

namespace limit {
// First alternative of LimitChoice, so a default-constructed choice follows the default limit.
struct Default {
  friend bool operator==(const Default&, const Default&) = default;
};
// A limit of 0 is a real value here and does not stand for Unlimited or Default, which are
// alternatives of their own.
struct Custom {
  std::uint32_t limit = 0;
  friend bool operator==(const Custom&, const Custom&) = default;
};
struct Unlimited {
  friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
}  // namespace limit

// Tagged by `mode`, the value under `limit`: the keys in either order, others ignored; the array
// form [mode, limit] too.
using LimitChoice = std::variant<limit::Default, limit::Custom, limit::Unlimited>;

struct ReceiveLimitView {
  std::string user_id;
  LimitChoice choice;
  // The default limit is given whatever the choice is, so the interface can show it beside a
  // custom one. No value is a different state from 0; keep the two apart when reading it.
  std::optional<std::uint32_t> default_limit;  // "default"
  std::uint32_t received_last_hour = 0;
  friend bool operator==(const ReceiveLimitView&, const ReceiveLimitView&) = default;
};

// Input and output of open_invites. With now = 100 and expiries 300, 100 and 101, it gives 101 and
// then 300: the invite expiring exactly at now is already left out.
struct OwnInviteView {
  std::string id;  // 16 lower-case hex characters
  std::uint64_t expires_at = 0;
  friend bool operator==(const OwnInviteView&, const OwnInviteView&) = default;
};

// The invites still valid at `now` (those expiring later than now), soonest expiry first.
std::vector<OwnInviteView> open_invites(std::vector<OwnInviteView> invites, std::uint64_t now);

struct PersonalCodeView {
  std::string url;
  QrCodeView qr;
  std::uint32_t generation = 0;
  bool ask_first = false;
  friend bool operator==(const PersonalCodeView&, const PersonalCodeView&) = default;
};

// ---- safety

struct SafetyView {
  // No value and 0 are two different settings, here and in spam_purge_days, so do not fold them
  // together with value_or(0).
  std::optional<std::uint32_t> receive_default;
  bool spam_filter = false;
  std::optional<std::uint32_t> spam_purge_days;
  friend bool operator==(const SafetyView&, const SafetyView&) = default;
};

// The first half of a round trip: take the view, let the interface change it, then pass it with
// the stored section to with_safety_view. That function receives the section by value, so the
// caller's copy changes only when the result is assigned back.
SafetyView safety_view(const proto::SafetyPrefs& prefs);
// The stored section with the view's settings; the contacts' own limits stay as they are.
proto::SafetyPrefs with_safety_view(proto::SafetyPrefs prefs, const SafetyView& view);

struct SpamCountsView {
  std::uint32_t reported = 0;
  std::uint32_t not_spam = 0;
  std::uint32_t in_folder = 0;
  friend bool operator==(const SpamCountsView&, const SpamCountsView&) = default;
};

// The settings with the figures shown beside them. The spam counts are handed to
// safety_settings_view by its caller, while the settings and custom_limits are taken from the
// stored section.
struct SafetySettingsView {
  SafetyView settings;
  SpamCountsView spam;
  std::uint32_t custom_limits = 0;
  friend bool operator==(const SafetySettingsView&, const SafetySettingsView&) = default;
};

// The settings and the number of contacts with a limit of their own, from the stored section.
SafetySettingsView safety_settings_view(const proto::SafetyPrefs& prefs, SpamCountsView spam);

// ---- scanned codes

namespace scan_result {
// First alternative of ScanResult and so its default value; a result that was never assigned says
// nothing was found.
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
// Shares its shape with UserId below. Only the alternative tells whether the code held an invite
// or a user id, so the two compare unequal even with equal routes.
struct Invite {
  ContactRoute route;
  friend bool operator==(const Invite&, const Invite&) = default;
};
// Carries the user id directly instead of a route, so it names no screen to open.
struct Verified {
  std::string user_id;
  friend bool operator==(const Verified&, const Verified&) = default;
};
struct UserId {
  ContactRoute route;
  friend bool operator==(const UserId&, const UserId&) = default;
};
// No user id comes with a mismatch. Like Nothing and Unrecognized it has no members, so no Json
// specialisation is written for it.
struct Mismatch {
  friend bool operator==(const Mismatch&, const Mismatch&) = default;
};
struct Unrecognized {
  friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
};
}  // namespace scan_result

using ScanResult =
    std::variant<scan_result::Nothing, scan_result::Invite, scan_result::Verified,
                 scan_result::UserId, scan_result::Mismatch, scan_result::Unrecognized>;

// Three separate counters. The type does not tie them together, so do not derive one by
// subtracting the others.
struct VcardImportResult {
  std::uint32_t cards = 0;
  std::uint32_t updated = 0;
  std::uint32_t not_contacts = 0;
  friend bool operator==(const VcardImportResult&, const VcardImportResult&) = default;
};

// ---- descriptions

template <>
struct Json<ContactExtrasView> : Record<ContactExtrasView> {
  using R = ContactExtrasView;
  static constexpr std::string_view name = "ContactExtrasView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),    member("displayName", &R::display_name),
        member("nickname", &R::nickname), member("notes", &R::notes),
        member("avatar", &R::avatar),
    };
    return m;
  }
};

template <>
struct Json<ContactKeysChanged> : Record<ContactKeysChanged> {
  using R = ContactKeysChanged;
  static constexpr std::string_view name = "ContactKeysChanged";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("updated", &R::updated),        member("devicesChanged", &R::devices_changed),
        member("keyChanges", &R::key_changes), member("deleted", &R::deleted),
        member("rejected", &R::rejected),
    };
    return m;
  }
};

template <>
struct Json<PresenceState> : Enum<PresenceState> {
  static constexpr std::string_view name = "PresenceState";
  // "unknown" is the third name because Unknown has the value 2; the table follows the enum, not
  // the default of ContactPresence.
  static constexpr std::array<std::string_view, 3> table = {"online", "offline", "unknown"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<ContactPresence> : Record<ContactPresence> {
  using R = ContactPresence;
  static constexpr std::string_view name = "ContactPresence";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("state", &R::state),
        member("last_seen", &R::last_seen),
    };
    return m;
  }
};

template <>
struct Json<PresenceView> : Record<PresenceView> {
  static constexpr std::string_view name = "PresenceView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("sharing", &PresenceView::sharing),
        member("contacts", &PresenceView::contacts),
    };
    return m;
  }
};

template <>
struct Json<ContactRelation> : Enum<ContactRelation> {
  static constexpr std::string_view name = "ContactRelation";
  // Six names for six relations, in enum order: RequestSent has the value 2 and "request_sent" is
  // at index 2. The compiler does not compare the table with the enum, so a new relation needs a
  // change to both and to the array size.
  static constexpr std::array<std::string_view, 6> table = {
      "new", "already_contact", "request_sent", "blocked", "own", "expired"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<route::ContactAdd> : Record<route::ContactAdd> {
  static constexpr std::string_view name = "ContactAdd";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("user_id", &route::ContactAdd::user_id)};
    return m;
  }
};
template <>
struct Json<route::ContactInvite> : Record<route::ContactInvite> {
  static constexpr std::string_view name = "ContactInvite";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &route::ContactInvite::user_id),
        member("expires_at", &route::ContactInvite::expires_at),
    };
    return m;
  }
};

template <>
struct Json<ContactRoute> : Tagged<ContactRoute> {
  static constexpr std::string_view name = "ContactRoute";
  static constexpr std::string_view tag = "screen";
  // The order is that of the alternatives in ContactRoute, "contact_add" for the first and
  // "contact_invite" for the second. The chosen name is found under "screen".
  static constexpr std::array<std::string_view, 2> variants = {"contact_add", "contact_invite"};
};

template <>
struct Json<ExportFormat> : Enum<ExportFormat> {
  static constexpr std::string_view name = "ExportFormat";
  static constexpr std::array<std::string_view, 4> table = {"png", "svg", "pdf", "html"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<IntroductionView> : Record<IntroductionView> {
  using R = IntroductionView;
  static constexpr std::string_view name = "IntroductionView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("display_name", &R::display_name),
        member("introducer_id", &R::introducer_id),
        member("introducer_name", &R::introducer_name),
        member("expires_at", &R::expires_at),
        member("status", &R::status),
    };
    return m;
  }
};

// The value of "custom": the limit itself.
template <>
struct Json<limit::Custom> {
  // Writes a bare number rather than an object. Described as a Record, a limit of 20 would come
  // out as an object nested under "limit".
  static void write(JsonWriter& w, const limit::Custom& c) { w.unsigned_integer(c.limit); }
  // Hands the value to the std::uint32_t codec with out.limit as its target, so the range and the
  // errors are those of a plain 32-bit unsigned field, and its result is passed on unchanged.
  static ReadResult read(JsonRef v, limit::Custom& out, const ReadCtx& c) {
    return JsonCodec<std::uint32_t>::read(v, out.limit, c);
  }
  // Uses the integer's own wording, so what is said to be expected matches what read() accepts.
  static std::string expecting() { return JsonCodec<std::uint32_t>::expecting(); }
};

// The one variant here with a content key, which puts the value beside the tag: a custom limit of
// 20 is written as {"mode":"custom","limit":20}. "default" and "unlimited" belong to empty
// alternatives and have no number to carry.
template <>
struct Json<LimitChoice> : Tagged<LimitChoice> {
  static constexpr std::string_view name = "LimitChoice";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view content = "limit";
  static constexpr std::array<std::string_view, 3> variants = {"default", "custom", "unlimited"};
};

template <>
struct Json<ReceiveLimitView> : Record<ReceiveLimitView> {
  using R = ReceiveLimitView;
  static constexpr std::string_view name = "ReceiveLimitView";
  static const auto& members() {
    // The field behind "default" is called default_limit because default is a C++ keyword and
    // cannot name a member.
    static constexpr auto m = std::tuple{
        member("userId", &R::user_id),
        member("choice", &R::choice),
        member("default", &R::default_limit),
        member("receivedLastHour", &R::received_last_hour),
    };
    return m;
  }
};

template <>
struct Json<OwnInviteView> : Record<OwnInviteView> {
  static constexpr std::string_view name = "OwnInviteView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &OwnInviteView::id),
        member("expires_at", &OwnInviteView::expires_at),
    };
    return m;
  }
};

template <>
struct Json<PersonalCodeView> : Record<PersonalCodeView> {
  using R = PersonalCodeView;
  static constexpr std::string_view name = "PersonalCodeView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("url", &R::url),
        member("qr", &R::qr),
        member("generation", &R::generation),
        member("ask_first", &R::ask_first),
    };
    return m;
  }
};

template <>
struct Json<SafetyView> : Record<SafetyView> {
  using R = SafetyView;
  static constexpr std::string_view name = "SafetyView";
  // Set for this record alone in this header. SafetyView is the part of the safety data that is
  // turned back into stored settings, so a new setting needs its key below before the interface
  // sends it.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("receiveDefault", &R::receive_default),
        member("spamFilter", &R::spam_filter),
        member("spamPurgeDays", &R::spam_purge_days),
    };
    return m;
  }
};

template <>
struct Json<SpamCountsView> : Record<SpamCountsView> {
  using R = SpamCountsView;
  static constexpr std::string_view name = "SpamCountsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("reported", &R::reported),
        member("notSpam", &R::not_spam),
        member("inFolder", &R::in_folder),
    };
    return m;
  }
};

template <>
struct Json<SafetySettingsView> : Record<SafetySettingsView> {
  using R = SafetySettingsView;
  static constexpr std::string_view name = "SafetySettingsView";
  static const auto& members() {
    // The editable values sit one level down under "settings"; "spam" and "customLimits" are
    // figures beside them and no part of SafetyView.
    static constexpr auto m = std::tuple{
        member("settings", &R::settings),
        member("spam", &R::spam),
        member("customLimits", &R::custom_limits),
    };
    return m;
  }
};

// The route is nested under its own key, so the "screen" tag of the ContactRoute stays apart from
// the "kind" tag of the scan result around it.
template <>
struct Json<scan_result::Invite> : Record<scan_result::Invite> {
  static constexpr std::string_view name = "Invite";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("route", &scan_result::Invite::route)};
    return m;
  }
};
template <>
struct Json<scan_result::Verified> : Record<scan_result::Verified> {
  static constexpr std::string_view name = "Verified";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("user_id", &scan_result::Verified::user_id)};
    return m;
  }
};
template <>
struct Json<scan_result::UserId> : Record<scan_result::UserId> {
  static constexpr std::string_view name = "UserId";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("route", &scan_result::UserId::route)};
    return m;
  }
};

template <>
struct Json<ScanResult> : Tagged<ScanResult> {
  static constexpr std::string_view name = "ScanResult";
  static constexpr std::string_view tag = "kind";
  // One tag for each alternative of ScanResult, in the same order: Verified is third and so is
  // "verified". Note that "user_id" is a tag value here, while in other records of this header it
  // is a key.
  static constexpr std::array<std::string_view, 6> variants = {
      "nothing", "invite", "verified", "user_id", "mismatch", "unrecognized"};
};

template <>
struct Json<VcardImportResult> : Record<VcardImportResult> {
  using R = VcardImportResult;
  static constexpr std::string_view name = "VcardImportResult";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("cards", &R::cards),
        member("updated", &R::updated),
        member("notContacts", &R::not_contacts),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
