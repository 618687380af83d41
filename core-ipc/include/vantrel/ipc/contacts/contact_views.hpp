/*
 * Gives the contact screens their reply values and describes how those become JSON. A caller fills
 * one of the structs, and its Json specialisation maps the fields to snake_case keys; larger views
 * such as ContactDetailView, ContactsOverviewView and NearbyView hold smaller ones, whose own
 * descriptions are then used. ContactRelation and IntroductionView come from contacts.hpp, so a
 * relation has the same names on these screens as there. The reply to a pasted contact text
 * differs in form: it is a variant with a tag rather than one record. The specialisations of
 * nested types come before those of the types holding them, because C++ requires a specialisation
 * to be declared before a use that would instantiate the general template.
 */
#pragma once
// The contact screens' replies the interface reads as they are: the invite made, the invite
// screen, a contact's details, the overview of contacts and requests, an introduction sent, the
// safety number, the check of a message's recipients and the nearby session. Every member is
// written, an absent optional one as null.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/shared_records.hpp"

namespace vantrel::ipc {

struct InviteCreatedView {
  std::string url;
  std::string app_url;
  std::uint64_t expires_at = 0;
  QrCodeView qr;
  friend bool operator==(const InviteCreatedView&, const InviteCreatedView&) = default;
};

struct InviteScreenView {
  std::string user_id;
  std::uint64_t expires_at = 0;
  // A view whose status was not filled in reads as New, the same as a real New relation, so set it
  // explicitly for a contact that is already known, blocked or expired.
  ContactRelation status = ContactRelation::New;
  std::string fingerprint;
  friend bool operator==(const InviteScreenView&, const InviteScreenView&) = default;
};

// The key change held by ContactDetailView::key_change. was_verified tells whether the contact had
// been verified before the change and is separate from the contact's own verified flag.
struct KeyChangeView {
  std::string new_user_id;
  bool was_verified = false;
  friend bool operator==(const KeyChangeView&, const KeyChangeView&) = default;
};

// The order of the enumerators has to match the name table in Json<KeyHistoryKind>: DeviceRemoved
// has the value 1 and its name is at index 1.
enum class KeyHistoryKind : std::uint8_t { DeviceAdded, DeviceRemoved, RootKeyChanged };

struct KeyHistoryView {
  KeyHistoryKind kind = KeyHistoryKind::DeviceAdded;
  std::uint64_t version = 0;
  friend bool operator==(const KeyHistoryView&, const KeyHistoryView&) = default;
};

// The full form of a contact. It holds the pending key change and the deletion time themselves,
// where ContactSummaryView has only the flags key_changed and deleted.
struct ContactDetailView {
  std::string user_id;
  // A second id beside user_id. The two are stored and written separately, and nothing in this
  // type makes them equal.
  std::string pinned_user_id;
  std::string display_name;
  bool verified = false;
  std::uint32_t devices = 0;
  std::optional<KeyChangeView> key_change;  // none pending
  std::vector<KeyHistoryView> history;      // in the stored order
  std::optional<std::uint64_t> deleted_at;  // not deleted
  bool blocked = false;
  bool disabled = false;
  friend bool operator==(const ContactDetailView&, const ContactDetailView&) = default;
};

// The short form of a contact for the list in ContactsOverviewView. The five flags are
// independent, so one contact can be both verified and key_changed, or deleted and blocked.
struct ContactSummaryView {
  std::string user_id;
  std::string display_name;
  bool verified = false;
  bool key_changed = false;
  bool deleted = false;
  bool blocked = false;
  bool disabled = false;
  friend bool operator==(const ContactSummaryView&, const ContactSummaryView&) = default;
};

struct IncomingRequestView {
  std::string user_id;
  std::string display_name;
  std::string note;
  std::uint64_t received_at = 0;
  bool via_invite = false;
  // The introducer's id and name are two separate optionals, so the id may be present without a
  // name. Code that shows the name has to handle that case, and a request with no introducer
  // leaves both without a value.
  std::optional<std::string> introduced_by;
  std::optional<std::string> introduced_by_name;
  friend bool operator==(const IncomingRequestView&, const IncomingRequestView&) = default;
};

// The names in Json<OutgoingStatus> follow this order, from Sending at index 0 to Expired at index
// 4. Inserting a value in the middle without moving the names would shift the later ones.
enum class OutgoingStatus : std::uint8_t { Sending, Waiting, Delivered, Failed, Expired };

struct OutgoingRequestView {
  std::string user_id;
  std::uint64_t sent_at = 0;
  // Kept optional because Sending has the value 0: a plain zero-initialised enum would make a
  // request without a status look as if it were being sent.
  std::optional<OutgoingStatus> status;  // the request has no status
  friend bool operator==(const OutgoingRequestView&, const OutgoingRequestView&) = default;
};

struct BlockedPersonView {
  std::string user_id;
  std::string display_name;
  bool contact = false;  // also a contact
  friend bool operator==(const BlockedPersonView&, const BlockedPersonView&) = default;
};

// The whole contact overview in one value. People can be in more than one list, for instance a
// blocked contact under both contacts and blocked_people, and the type does nothing to keep the
// lists in step; whoever fills it has to take them from the same state.
struct ContactsOverviewView {
  std::string own_user_id;
  std::vector<ContactSummaryView> contacts;
  std::vector<IncomingRequestView> requests;
  std::vector<OutgoingRequestView> outgoing;
  // Plain user ids, while blocked_people adds the display name and whether the person is also a
  // contact. Both are written, under "blocked" and "blocked_people", so a change to the blocked
  // set has to reach both lists.
  std::vector<std::string> blocked;
  std::vector<BlockedPersonView> blocked_people;
  std::vector<IntroductionView> introductions;
  friend bool operator==(const ContactsOverviewView&, const ContactsOverviewView&) = default;
};

struct IntroductionSentView {
  std::string user_id;  // the contact introduced
  std::string to;       // the contact it was introduced to
  std::uint64_t expires_at = 0;
  std::string text;  // the encoded introduction
  friend bool operator==(const IntroductionSentView&, const IntroductionSentView&) = default;
};

// The reply of a contact exchange acceptance.
struct ExchangeAcceptView {
  std::string user_id;
  std::string text;  // this account's reply contact text
  // Optional here, unlike the safety_number of exchange_receive::ContactAdded, which is a plain
  // string: an acceptance can be answered without one.
  std::optional<std::string> safety_number;
  bool network = false;
  friend bool operator==(const ExchangeAcceptView&, const ExchangeAcceptView&) = default;
};

// The reply of a pasted contact text, tagged by "result".
namespace exchange_receive {
// The first alternative of ExchangeReceiveView, so a default-constructed reply is a Pending with
// an empty user id. Assign the real outcome before using the reply.
struct Pending {
  std::string user_id;
  friend bool operator==(const Pending&, const Pending&) = default;
};
// Has the same single field as Pending, but it is a type of its own: the variant compares the
// alternative before the content, so the two are unequal even for the same user id.
struct AlreadyContact {
  std::string user_id;
  friend bool operator==(const AlreadyContact&, const AlreadyContact&) = default;
};
// The one outcome that carries a safety number along with the user id.
struct ContactAdded {
  std::string user_id;
  std::string safety_number;
  friend bool operator==(const ContactAdded&, const ContactAdded&) = default;
};
// Carries no user id, so the tag alone tells the interface what happened. With no members to list,
// it has no Json specialisation below.
struct Dropped {
  friend bool operator==(const Dropped&, const Dropped&) = default;
};
}  // namespace exchange_receive
using ExchangeReceiveView =
    std::variant<exchange_receive::Pending, exchange_receive::AlreadyContact,
                 exchange_receive::ContactAdded, exchange_receive::Dropped>;

struct SafetyNumberView {
  std::string user_id;
  std::string display_name;
  // The order of the groups is part of the value: the defaulted comparison goes through them in
  // sequence, so the same groups in another order make a different view.
  std::vector<std::string> groups;
  QrCodeView qr;
  bool verified = false;
  bool key_changed = false;
  friend bool operator==(const SafetyNumberView&, const SafetyNumberView&) = default;
};

struct PausedRecipientView {
  std::string user_id;
  std::string display_name;
  friend bool operator==(const PausedRecipientView&, const PausedRecipientView&) = default;
};

// The result of checking recipients, with the people concerned sorted by reason. Paused recipients
// come with a display name; the other three lists hold bare user ids.
struct SendCheckView {
  // Starts as false, so a view that was never filled in does not read as permission to send. The
  // flag is not computed from the lists below; whoever fills the view sets both, and they have to
  // agree.
  bool ok = false;
  std::vector<PausedRecipientView> paused;
  std::vector<std::string> not_contacts;
  std::vector<std::string> deleted;
  std::vector<std::string> disabled;
  friend bool operator==(const SendCheckView&, const SendCheckView&) = default;
};

struct NearbyPeerView {
  // The token is a value apart from the user id, and both are written for a peer.
  std::string token;
  std::string user_id;
  ContactRelation status = ContactRelation::New;
  friend bool operator==(const NearbyPeerView&, const NearbyPeerView&) = default;
};

struct NearbyView {
  bool active = false;
  // Unlike deleted_at in ContactDetailView, this is no optional: a default-constructed view is
  // written with active false, ends_at 0 and an empty peers list. Read active first, since 0 is
  // not an end time.
  std::uint64_t ends_at = 0;  // always a number
  std::vector<NearbyPeerView> peers;
  friend bool operator==(const NearbyView&, const NearbyView&) = default;
};

// ---- descriptions

template <>
struct Json<InviteCreatedView> : Record<InviteCreatedView> {
  using R = InviteCreatedView;
  static constexpr std::string_view name = "InviteCreatedView";
  static const auto& members() {
    // Constant and static, so the tuple exists once and the reference returned from members()
    // outlives the call. The same pattern is repeated in the record descriptions below; returning
    // a reference to a non-static local would dangle.
    static constexpr auto m = std::tuple{
        member("url", &R::url),
        member("app_url", &R::app_url),
        member("expires_at", &R::expires_at),
        member("qr", &R::qr),
    };
    return m;
  }
};

template <>
struct Json<InviteScreenView> : Record<InviteScreenView> {
  using R = InviteScreenView;
  static constexpr std::string_view name = "InviteScreenView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("expires_at", &R::expires_at),
        member("status", &R::status),
        member("fingerprint", &R::fingerprint),
    };
    return m;
  }
};

template <>
struct Json<KeyChangeView> : Record<KeyChangeView> {
  using R = KeyChangeView;
  static constexpr std::string_view name = "KeyChangeView";
  static const auto& members() {
    // These are the keys inside the object under "key_change" of a contact's details, not keys of
    // the contact itself.
    static constexpr auto m = std::tuple{
        member("new_user_id", &R::new_user_id),
        member("was_verified", &R::was_verified),
    };
    return m;
  }
};

template <>
struct Json<KeyHistoryKind> : Enum<KeyHistoryKind> {
  static constexpr std::string_view name = "KeyHistoryKind";
  // The array size is spelled out, so the compiler rejects a fourth name but accepts too few: with
  // size 4 and three names, the last entry would be an empty string. Change the enum, the size and
  // the names together.
  static constexpr std::array<std::string_view, 3> table = {"device_added", "device_removed",
                                                            "root_key_changed"};
  // The span points into the static table, so it stays valid for as long as the program runs.
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<KeyHistoryView> : Record<KeyHistoryView> {
  using R = KeyHistoryView;
  static constexpr std::string_view name = "KeyHistoryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("kind", &R::kind),
        member("version", &R::version),
    };
    return m;
  }
};

template <>
struct Json<ContactDetailView> : Record<ContactDetailView> {
  using R = ContactDetailView;
  static constexpr std::string_view name = "ContactDetailView";
  static const auto& members() {
    // The ten keys cover the ten fields of the struct. The compiler does not check this: a field
    // left out here would still compile and would simply be missing from the JSON.
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),           member("pinned_user_id", &R::pinned_user_id),
        member("display_name", &R::display_name), member("verified", &R::verified),
        member("devices", &R::devices),           member("key_change", &R::key_change),
        member("history", &R::history),           member("deleted_at", &R::deleted_at),
        member("blocked", &R::blocked),           member("disabled", &R::disabled),
    };
    return m;
  }
};

template <>
struct Json<ContactSummaryView> : Record<ContactSummaryView> {
  using R = ContactSummaryView;
  static constexpr std::string_view name = "ContactSummaryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),   member("display_name", &R::display_name),
        member("verified", &R::verified), member("key_changed", &R::key_changed),
        member("deleted", &R::deleted),   member("blocked", &R::blocked),
        member("disabled", &R::disabled),
    };
    return m;
  }
};

template <>
struct Json<IncomingRequestView> : Record<IncomingRequestView> {
  using R = IncomingRequestView;
  static constexpr std::string_view name = "IncomingRequestView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("display_name", &R::display_name),
        member("note", &R::note),
        member("received_at", &R::received_at),
        member("via_invite", &R::via_invite),
        member("introduced_by", &R::introduced_by),
        member("introduced_by_name", &R::introduced_by_name),
    };
    return m;
  }
};

template <>
struct Json<OutgoingStatus> : Enum<OutgoingStatus> {
  static constexpr std::string_view name = "OutgoingStatus";
  // Index and enumerator value match, for example Delivered has the value 2 and "delivered" is the
  // third name. OutgoingRequestView uses these names when its status has a value.
  static constexpr std::array<std::string_view, 5> table = {"sending", "waiting", "delivered",
                                                            "failed", "expired"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<OutgoingRequestView> : Record<OutgoingRequestView> {
  using R = OutgoingRequestView;
  static constexpr std::string_view name = "OutgoingRequestView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("sent_at", &R::sent_at),
        member("status", &R::status),
    };
    return m;
  }
};

template <>
struct Json<BlockedPersonView> : Record<BlockedPersonView> {
  using R = BlockedPersonView;
  static constexpr std::string_view name = "BlockedPersonView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("display_name", &R::display_name),
        member("contact", &R::contact),
    };
    return m;
  }
};

template <>
struct Json<ContactsOverviewView> : Record<ContactsOverviewView> {
  using R = ContactsOverviewView;
  static constexpr std::string_view name = "ContactsOverviewView";
  static const auto& members() {
    // "introductions" reuses the description of IntroductionView in contacts.hpp, so a key changed
    // there changes in this overview too.
    static constexpr auto m = std::tuple{
        member("own_user_id", &R::own_user_id),
        member("contacts", &R::contacts),
        member("requests", &R::requests),
        member("outgoing", &R::outgoing),
        member("blocked", &R::blocked),
        member("blocked_people", &R::blocked_people),
        member("introductions", &R::introductions),
    };
    return m;
  }
};

template <>
struct Json<IntroductionSentView> : Record<IntroductionSentView> {
  using R = IntroductionSentView;
  static constexpr std::string_view name = "IntroductionSentView";
  static const auto& members() {
    // "user_id" is the person introduced and "to" the one who is told about them; both are plain
    // strings, so swapping the pointers would compile without a warning.
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("to", &R::to),
        member("expires_at", &R::expires_at),
        member("text", &R::text),
    };
    return m;
  }
};

template <>
struct Json<ExchangeAcceptView> : Record<ExchangeAcceptView> {
  using R = ExchangeAcceptView;
  static constexpr std::string_view name = "ExchangeAcceptView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("text", &R::text),
        member("safety_number", &R::safety_number),
        member("network", &R::network),
    };
    return m;
  }
};

// `name` is only the record's own name. The value the interface sees under "result" comes from the
// variants table of Json<ExchangeReceiveView>, where this alternative is "pending".
template <>
struct Json<exchange_receive::Pending> : Record<exchange_receive::Pending> {
  static constexpr std::string_view name = "Pending";
  static const auto& members() {
    static constexpr auto m = std::tuple{member("user_id", &exchange_receive::Pending::user_id)};
    return m;
  }
};

template <>
struct Json<exchange_receive::AlreadyContact> : Record<exchange_receive::AlreadyContact> {
  static constexpr std::string_view name = "AlreadyContact";
  static const auto& members() {
    static constexpr auto m =
        std::tuple{member("user_id", &exchange_receive::AlreadyContact::user_id)};
    return m;
  }
};

template <>
struct Json<exchange_receive::ContactAdded> : Record<exchange_receive::ContactAdded> {
  using R = exchange_receive::ContactAdded;
  static constexpr std::string_view name = "ContactAdded";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("safety_number", &R::safety_number),
    };
    return m;
  }
};

// ExchangeReceiveView is an alias for the std::variant, so this specialises Json for that exact
// list of alternatives. Changing the list changes the type described here.
template <>
struct Json<ExchangeReceiveView> : Tagged<ExchangeReceiveView> {
  static constexpr std::string_view name = "ExchangeReceiveView";
  static constexpr std::string_view tag = "result";
  // The tags are in the order of the variant's alternatives: ContactAdded is the third alternative
  // and "contact_added" the third tag. Reordering one list without the other would label an
  // outcome with the wrong tag.
  static constexpr std::array<std::string_view, 4> variants = {"pending", "already_contact",
                                                               "contact_added", "dropped"};
};

template <>
struct Json<SafetyNumberView> : Record<SafetyNumberView> {
  using R = SafetyNumberView;
  static constexpr std::string_view name = "SafetyNumberView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),   member("display_name", &R::display_name),
        member("groups", &R::groups),     member("qr", &R::qr),
        member("verified", &R::verified), member("key_changed", &R::key_changed),
    };
    return m;
  }
};

template <>
struct Json<PausedRecipientView> : Record<PausedRecipientView> {
  using R = PausedRecipientView;
  static constexpr std::string_view name = "PausedRecipientView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("user_id", &R::user_id),
        member("display_name", &R::display_name),
    };
    return m;
  }
};

template <>
struct Json<SendCheckView> : Record<SendCheckView> {
  using R = SendCheckView;
  static constexpr std::string_view name = "SendCheckView";
  static const auto& members() {
    // "ok" stands beside the lists rather than replacing them, so the interface can name the
    // people concerned when it is false.
    static constexpr auto m = std::tuple{
        member("ok", &R::ok),
        member("paused", &R::paused),
        member("not_contacts", &R::not_contacts),
        member("deleted", &R::deleted),
        member("disabled", &R::disabled),
    };
    return m;
  }
};

template <>
struct Json<NearbyPeerView> : Record<NearbyPeerView> {
  using R = NearbyPeerView;
  static constexpr std::string_view name = "NearbyPeerView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("token", &R::token),
        member("user_id", &R::user_id),
        member("status", &R::status),
    };
    return m;
  }
};

template <>
struct Json<NearbyView> : Record<NearbyView> {
  using R = NearbyView;
  static constexpr std::string_view name = "NearbyView";
  static const auto& members() {
    // "peers" holds objects with the keys token, user_id and status, where status uses the
    // relation names such as "already_contact" from contacts.hpp.
    static constexpr auto m = std::tuple{
        member("active", &R::active),
        member("ends_at", &R::ends_at),
        member("peers", &R::peers),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
