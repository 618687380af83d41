/*
 * Turns billing, family and sponsorship records of the proto layer into plain values and gives
 * each its JSON form. plan_view, plan_state_view and sponsor_view take the record together with
 * `now`, so the phase or state they return is a snapshot to be worked out again as time passes.
 * The larger views nest the smaller ones: a plan screen holds offers and a PlanView, a sponsorship
 * screen holds priced seats and memberships. The Json specialisations pair keys with fields and
 * stand inner types first, because C++ wants an explicit specialisation declared before the first
 * use that would instantiate it.
 */
#pragma once
// Plans and payment as the interface reads and writes them: offers and prices, the account's
// plan and a paid plan's state, renewal and seats, checkout windows and their results, the
// family and its roles, invitations, and sponsored seats with their prices, billing and the
// account's own sponsorship. With the rules of a plan's phase and a sponsorship's state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/fixed_text.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"

namespace vantrel::ipc {

// `completed` starts false, so a result nobody filled in reads as not completed. Equality is
// defaulted here and in the other views, which means a field added later joins the comparison by
// itself.
struct CheckoutFinished {
  std::string kind;
  bool completed = false;
  friend bool operator==(const CheckoutFinished&, const CheckoutFinished&) = default;
};

struct CheckoutOpened {
  std::string provider;
  std::string session_id;
  // These two flags are not part of the session: checkout_opened takes them as arguments beside
  // it, so the caller has to know how the checkout is being shown.
  bool window = false;
  bool test_page = false;
  friend bool operator==(const CheckoutOpened&, const CheckoutOpened&) = default;
};

// The reply from the service's checkout session: never its client secret or address.
CheckoutOpened checkout_opened(const proto::CheckoutSession& session, bool window, bool test_page);

// The order counts twice. Json<FamilyRole> lists its names in this order, and a value-initialised
// FamilyRole is the enumerator with value 0, Organizer, so a field that should start as Member
// needs an initialiser that says so.
enum class FamilyRole : std::uint8_t { Organizer, Member };

// `role` is text because it has a third value, "none", that FamilyRole lacks. Its spellings are
// lower-case while Json<FamilyRole> writes "Organizer" and "Member", so neither can stand in for
// the other when values are compared.
struct FamilyView {
  std::string role;  // "none", "member" or "organizer"
  std::optional<std::string> domain;
  std::optional<std::string> address;
  bool bound = false;
  std::optional<std::string> organizer;
  std::vector<MemberInviteView> members;
  std::uint32_t max_users = 0;
  friend bool operator==(const FamilyView&, const FamilyView&) = default;
};

struct InviteView {
  std::string address;
  std::string invite;
  std::uint64_t expires_at = 0;
  friend bool operator==(const InviteView&, const InviteView&) = default;
};

inline constexpr std::uint64_t kMemberInviteSecs = 1'209'600;  // 14 days

// The prices are optional, so a plan without a price stays distinct from one that costs 0. Code
// that shows an offer has to test for the value first and not fall back to zero.
struct PlanOffer {
  std::string plan;
  std::optional<std::uint32_t> monthly_cents;
  std::optional<std::uint32_t> yearly_monthly_cents;
  bool per_seat = false;
  std::uint32_t min_seats = 0;
  std::uint32_t max_users = 0;
  bool quoted = false;
  std::string buy_in;
  std::string currency;
  bool tax_inclusive = false;
  // Optional on their own and separate from the cents fields above: one pair may be present
  // without the other, and a reader must not take an amount from one pair for an amount of the
  // other.
  std::optional<std::uint32_t> monthly_minor;
  std::optional<std::uint32_t> yearly_minor;
  friend bool operator==(const PlanOffer&, const PlanOffer&) = default;
};

PlanOffer plan_offer(const proto::PlanPriceEntry& entry);
// One price as the interface shows it: the entry's fields, the tier and currency texts, and how
// the plan is bought.
using PlanPriceView = PlanOffer;
// PlanPriceView is an alias, so both names mean one type with one JSON description, and this
// function gives the same result as plan_offer. A field added to PlanOffer shows up under both
// names.
inline PlanPriceView plan_price_view(const proto::PlanPriceEntry& entry) {
  return plan_offer(entry);
}

// What a command answers after a billing call: the status's state and times, and the user limit
// the caller gives (the subscription's for an organisation, 6 for a family).
struct PlanStatusView {
  // The default is written out, as in the other plan views, so an unfilled status says None
  // whatever enumerator of SubscriptionState has the value 0.
  proto::SubscriptionState state = proto::SubscriptionState::None;
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint64_t cancel_at = 0;
  std::uint64_t refundable_until = 0;
  std::uint32_t max_users = 0;
  friend bool operator==(const PlanStatusView&, const PlanStatusView&) = default;
};
// The limit to hand to plan_status_view for a family, where the number is fixed here and not taken
// from the subscription.
inline constexpr std::uint32_t kFamilyMaxUsers = 6;

// Gets no `now`, so the result carries the raw times and no phase. A caller that has to know
// whether the plan is in force needs plan_state_view or plan_phase.
PlanStatusView plan_status_view(const proto::SubscriptionStatus& status, std::uint32_t max_users);

// A phase is derived from the state and two times, and is not the same thing as the
// SubscriptionState. With `paid_until` 1,000 and `grace_until` 1,500, a subscription that is
// neither none nor refunded is Active at 999, Grace at 1,000 and at 1,499, and ReadOnly at 1,500.
// If `grace_until` is not later than `paid_until`, there is no grace and Active turns straight
// into ReadOnly.
enum class PlanPhase : std::uint8_t { Unpaid, Active, Grace, ReadOnly };

// The phase at `now`: none is unpaid, refunded read-only; otherwise active before `paid_until`,
// grace from it until before `grace_until`, read-only from then on.
PlanPhase plan_phase(proto::SubscriptionState state, std::uint64_t paid_until,
                     std::uint64_t grace_until, std::uint64_t now) noexcept;

// Adds to the times of PlanStatusView what follows from them at one moment: `mode` and `can_send`.
// Both go stale when `paid_until` or `grace_until` passes, so a view kept for long has to be built
// again.
struct PlanStateView {
  proto::SubscriptionState state = proto::SubscriptionState::None;
  PlanPhase mode = PlanPhase::Unpaid;
  // Starts false, in line with the Unpaid default of `mode`; the two must be set together. With
  // the times 1,000 and 1,500 it is true at 1,200, in grace, and false at 1,500, even if `state`
  // has not changed.
  bool can_send = false;  // active or grace
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint32_t max_users = 0;
  std::uint64_t cancel_at = 0;
  std::uint64_t refundable_until = 0;
  friend bool operator==(const PlanStateView&, const PlanStateView&) = default;
};

// `now` must be on the same clock and in the same unit as the times in the status, because the
// phase comes from comparing them.
PlanStateView plan_state_view(const proto::SubscriptionStatus& status, std::uint64_t now);

// The defaults already spell the answer for an account without a stored status: state None, mode
// Unpaid, no plan and no interval. Changing one of them changes what such an account may be shown
// as.
struct PlanView {
  bool has_account = false;
  std::optional<proto::PlanTier> plan;
  std::optional<proto::BillingInterval> interval;
  proto::SubscriptionState state = proto::SubscriptionState::None;
  PlanPhase mode = PlanPhase::Unpaid;
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint64_t refundable_until = 0;
  std::uint64_t cancel_at = 0;
  // Handed to plan_view as an argument of its own, apart from the status, so it can be present
  // while `plan` is empty. An empty plan with mode Unpaid therefore does not prove that nothing
  // covers the account.
  std::optional<std::string> covered_by;
  friend bool operator==(const PlanView&, const PlanView&) = default;
};

// No stored status: state "none", mode "unpaid", no plan or interval.
PlanView plan_view(bool has_account, const std::optional<proto::SubscriptionStatus>& status,
                   std::uint64_t now, std::optional<std::string> covered_by);

struct PlanScreenView {
  // An absent list differs from an empty one: without a value there are no offers to speak of,
  // while an empty vector says that the list is known and has no entries.
  std::optional<std::vector<PlanOffer>> offers;
  PlanView plan;
  bool offline = false;
  bool dev_checkout = false;
  // Starts as empty text, which is neither of the two values, so whoever builds the view has to
  // set it.
  std::string checkout_mode;  // "portal" or "embedded"
  friend bool operator==(const PlanScreenView&, const PlanScreenView&) = default;
};

struct RenewalView {
  std::uint64_t renews_at = 0;
  bool remind = false;
  // Optional like the fields of the same names in PlanView, so a renewal can be reported without a
  // known tier or interval.
  std::optional<proto::PlanTier> plan;
  std::optional<proto::BillingInterval> interval;
  std::uint32_t seats = 0;
  std::string cancel_in;  // "app-store", "google-play" or "app"
  friend bool operator==(const RenewalView&, const RenewalView&) = default;
};

// Is given the reply and no `now`, so its result holds no phase. A caller that needs one has to
// ask plan_view or plan_state_view.
RenewalView renewal_view(const proto::RenewalReply& reply);

// Nests a whole PlanStateView, so the phase and `can_send` reach the interface inside a "status"
// object and not beside the seat numbers. They age like any other PlanStateView.
struct SeatsView {
  PlanStateView status;
  std::uint32_t seats = 0;
  std::uint32_t seats_used = 0;
  std::uint32_t seat_cents = 0;
  std::uint32_t min_seats = 0;
  friend bool operator==(const SeatsView&, const SeatsView&) = default;
};

struct SponsorInviteView {
  std::string id;
  std::string scope;
  std::string invite;
  std::uint64_t expires_at = 0;
  friend bool operator==(const SponsorInviteView&, const SponsorInviteView&) = default;
};

struct SponsorRedeemed {
  std::string org_name;
  std::string scope;
  std::string contact_invite;
  friend bool operator==(const SponsorRedeemed&, const SponsorRedeemed&) = default;
};

// A list holds up to 1,024 seats, so a seat keeps its texts inside itself.
struct SponsorSeatView {
  // Room for 32 hexadecimal digits, which write 16 bytes. The text lies inside the seat, so
  // filling a long list needs no allocation for each id.
  FixedText<32> id;     // hexadecimal
  // The longer scope, "reply_only", has exactly ten characters and fills the field; a longer scope
  // name would need a larger size here.
  FixedText<10> scope;  // "two_way" or "reply_only"
  // Has a value only when the user who claimed the seat's invitation is known to this account; the
  // service's list alone does not supply it.
  std::optional<FixedText<47>> user_id;
  // Eight characters are just enough for "upgraded". The value follows the order of
  // sponsor_seat_state: removal and upgrade come before the plain end time, so a removed seat that
  // also has an end time says "removed" and not "ended". In the same way a seat in force says
  // "active" even though its invitation was claimed earlier.
  FixedText<8> state;  // "ended", "active", "invited", "claimed", "removed" or "upgraded"
  std::optional<FixedText<8>> end;
  std::uint64_t created_at = 0;
  std::uint64_t ended_at = 0;
  // The expiry of the grant issued to the seat's user. Empty says that no such expiry is known,
  // which a 0 could not tell apart from a time.
  std::optional<std::uint64_t> cert_expires_at;
  std::uint32_t monthly_cents = 0;
  friend bool operator==(const SponsorSeatView&, const SponsorSeatView&) = default;
};

// Makes an element without arguments by default-initialising it, so a seat added to the list is
// written once, by its writer, and never cleared first (a seat holds 160 bytes).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  // Keeps this allocator when a container asks for one of another element type. A rebind inherited
  // from a base class that has one would name the plain std::allocator, and the construct
  // functions below would be bypassed.
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  // The missing parentheses after U matter: `U()` would value-initialise, which for a seat means
  // zeroing its bytes before its constructor runs. Plain `U` runs the default constructor alone,
  // so fields with an initialiser still get it, but bytes that no constructor sets stay
  // indeterminate. An element made by resize must be written before it is read.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  // Builds an element from arguments in the usual way, as when a seat is copied or moved into the
  // list. A call without arguments matches this template too, but the overload above is more
  // specialised and wins.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct SponsorSeatPrices {
  // With up to 1,024 seats of 160 bytes, a resize would otherwise clear 163,840 bytes that are
  // written again at once. The allocator is part of the type, so this list cannot be assigned from
  // or swapped with an ordinary vector of seats.
  std::vector<SponsorSeatView, DefaultInitAllocator<SponsorSeatView>> seats;
  // The sum over the live seats. At 100 cents for reply-only and 300 for two-way, two live two-way
  // seats, one live reply-only seat and one ended seat give 300 + 300 + 100 + 0 = 700. With 1,024
  // seats the sum fits 32 bits as long as no price is above 4,194,303 cents.
  std::uint32_t monthly_cents = 0;
  std::uint32_t reply_only_cents = 0;
  std::uint32_t two_way_cents = 0;
  friend bool operator==(const SponsorSeatPrices&, const SponsorSeatPrices&) = default;
};

struct SponsorView {
  std::string org_name;
  std::string org_fp;  // the sponsor's key id in lower-case base32
  std::string scope;
  // For a certificate that expires at 1,000, the grant is "active" at 1,000, in "grace" from 1,001
  // to 2,593,000 and "ended" from 2,593,001. This differs from plan_phase, where the second named
  // by `paid_until` already belongs to the grace.
  std::string state;  // "upgraded", "pending", "active", "grace" or "ended"
  // Both times are optional, so a sponsorship without them is not mistaken for one that ran out at
  // time 0.
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> read_only_at;
  friend bool operator==(const SponsorView&, const SponsorView&) = default;
};

// From the stored sponsorship at `now`: the grant is active up to and including the second its
// certificate expires, in grace for 2,592,000 s more (the last included), then ended.
SponsorView sponsor_view(const proto::OwnSponsorship& own, std::uint64_t now);

// Carries the times of the billing but neither a state nor a phase, so it cannot say by itself
// whether the seats are paid for at a given moment.
struct SponsorBillingView {
  bool charged = false;
  std::uint32_t reply_only = 0;
  std::uint32_t two_way = 0;
  std::uint64_t paid_until = 0;
  std::uint64_t grace_until = 0;
  std::uint64_t cancel_at = 0;
  friend bool operator==(const SponsorBillingView&, const SponsorBillingView&) = default;
};

SponsorBillingView sponsor_billing_view(const proto::SponsorshipBillingReply& reply);

// A seat's state from the billing service's entry: ended by removal "removed", by an upgrade
// "upgraded"; otherwise "ended" once it has an end time, "active" while in force, "claimed" once
// its invitation was claimed, else "invited".
std::string_view sponsor_seat_state(const proto::SponsorshipEntry& entry) noexcept;

// The organisation's seats as the service lists them, with what this account knows of them:
// the user that claimed a seat's invitation (`known`'s stored invites, by id) and the expiry of
// the grant issued to that user. A live seat costs its scope's monthly price, an ended one
// nothing; `monthly_cents` is their sum.
SponsorSeatPrices sponsor_seat_prices(const proto::SponsorshipList& list,
                                      const proto::SponsorState& known,
                                      std::uint32_t reply_only_cents, std::uint32_t two_way_cents);

// The parts of another device's published membership record.
struct FamilyMembershipView {
  // Must be written out: without the initialiser, a value-initialised view would hold the
  // enumerator with value 0, Organizer, and claim the higher role.
  FamilyRole role = FamilyRole::Member;
  std::optional<std::string> domain;
  std::optional<std::string> address;
  bool bound = false;
  std::optional<std::string> organizer;
  friend bool operator==(const FamilyMembershipView&, const FamilyMembershipView&) = default;
};
struct OrgMembershipView {
  bool admin = false;
  // The texts are optional one by one, so a record that lacks some of them still gives a view.
  // `admin` is a flag of its own and has to be read even when no role text is present.
  std::optional<std::string> admin_role;
  std::optional<std::string> name;
  std::optional<std::string> org_fp;
  std::optional<std::string> address;
  bool bound = false;
  friend bool operator==(const OrgMembershipView&, const OrgMembershipView&) = default;
};
// The three parts are independent: any mix may be present, and a view with none of them is a valid
// value for a device that reports no membership.
struct MembershipView {
  std::optional<FamilyMembershipView> family;
  std::optional<OrgMembershipView> organization;
  std::optional<SponsorView> sponsorship;
  friend bool operator==(const MembershipView&, const MembershipView&) = default;
};
struct OwnElsewhereView {
  // Names the device the membership was published by, so the interface can tell it from the
  // memberships held on this one.
  std::string device;
  MembershipView membership;
  friend bool operator==(const OwnElsewhereView&, const OwnElsewhereView&) = default;
};

struct SponsorSeatsView {
  bool may_sponsor = false;
  // No value and a value with an empty `seats` list are different answers: the first gives no
  // prices at all, the second still carries both monthly prices.
  std::optional<SponsorSeatPrices> seats;
  std::optional<SponsorView> own;
  bool offline = false;
  std::optional<OwnElsewhereView> own_elsewhere;
  friend bool operator==(const SponsorSeatsView&, const SponsorSeatsView&) = default;
};

// ---- descriptions

template <>
struct Json<proto::CheckoutConsent> : Record<proto::CheckoutConsent> {
  using R = proto::CheckoutConsent;
  // The record belongs to the proto layer but its JSON form is given here, so code that reads or
  // writes a CheckoutConsent as JSON has to include this header.
  static constexpr std::string_view name = "CheckoutConsent";
  // Built at compile time and returned by reference to a static, so a call costs no construction.
  // The return type is deduced, which is why the body has to stand in the class. Renaming a field
  // breaks the build here, but changing a key compiles and silently changes the JSON the interface
  // sees. The other records follow the same pattern.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("kind", &R::kind),
        member("terms_version", &R::terms_version),
        member("immediate_start", &R::immediate_start),
        member("withdrawal_ack", &R::withdrawal_ack),
        member("at", &R::at),
    };
    return m;
  }
};

template <>
struct Json<CheckoutFinished> : Record<CheckoutFinished> {
  static constexpr std::string_view name = "CheckoutFinished";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("kind", &CheckoutFinished::kind),
        member("completed", &CheckoutFinished::completed),
    };
    return m;
  }
};

template <>
struct Json<CheckoutOpened> : Record<CheckoutOpened> {
  using R = CheckoutOpened;
  static constexpr std::string_view name = "CheckoutOpened";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("provider", &R::provider),
        member("session_id", &R::session_id),
        member("window", &R::window),
        member("test_page", &R::test_page),
    };
    return m;
  }
};

template <>
struct Json<FamilyRole> : Enum<FamilyRole> {
  static constexpr std::string_view name = "FamilyRole";
  // One name per enumerator, in the order of the enum. A third name would not compile, but a
  // missing one would leave an empty text at the end without an error.
  static constexpr std::array<std::string_view, 2> table = {"Organizer", "Member"};
  // The span only points at the names, so the table must be static; a local array would be gone
  // when the function returns.
  static std::span<const std::string_view> names() { return table; }
};

// The entries of "members" are MemberInviteView records, declared in an included header, so their
// JSON form is not decided here.
template <>
struct Json<FamilyView> : Record<FamilyView> {
  using R = FamilyView;
  static constexpr std::string_view name = "FamilyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("role", &R::role),           member("domain", &R::domain),
        member("address", &R::address),     member("bound", &R::bound),
        member("organizer", &R::organizer), member("members", &R::members),
        member("max_users", &R::max_users),
    };
    return m;
  }
};

template <>
struct Json<InviteView> : Record<InviteView> {
  static constexpr std::string_view name = "InviteView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &InviteView::address),
        member("invite", &InviteView::invite),
        member("expires_at", &InviteView::expires_at),
    };
    return m;
  }
};

// Also serves PlanPriceView, which is the same type; a second specialisation under that name would
// be a redefinition.
template <>
struct Json<PlanOffer> : Record<PlanOffer> {
  using R = PlanOffer;
  static constexpr std::string_view name = "PlanOffer";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("plan", &R::plan),
        member("monthly_cents", &R::monthly_cents),
        member("yearly_monthly_cents", &R::yearly_monthly_cents),
        member("per_seat", &R::per_seat),
        member("min_seats", &R::min_seats),
        member("max_users", &R::max_users),
        member("quoted", &R::quoted),
        member("buy_in", &R::buy_in),
        member("currency", &R::currency),
        member("tax_inclusive", &R::tax_inclusive),
        member("monthly_minor", &R::monthly_minor),
        member("yearly_minor", &R::yearly_minor),
    };
    return m;
  }
};

template <>
struct Json<PlanPhase> : Enum<PlanPhase> {
  static constexpr std::string_view name = "PlanPhase";
  // In the order of the PlanPhase enumerators; a phase inserted in the middle of the enum has to
  // be inserted at the same place here. The last name has an underscore, unlike the enumerator
  // ReadOnly.
  static constexpr std::array<std::string_view, 4> table = {"unpaid", "active", "grace",
                                                            "read_only"};
  static std::span<const std::string_view> names() { return table; }
};

template <>
struct Json<proto::SubscriptionState> : Enum<proto::SubscriptionState> {
  static constexpr std::string_view name = "SubscriptionState";
  // Taken from the proto layer, so the spelling of a state lives in one place and a change there
  // changes the interface's JSON as well. The tiers and intervals below work the same way.
  static std::span<const std::string_view> names() { return proto::subscription_state_names(); }
};

template <>
struct Json<proto::PlanTier> : Enum<proto::PlanTier> {
  static constexpr std::string_view name = "PlanTier";
  static std::span<const std::string_view> names() { return proto::plan_tier_names(); }
};

template <>
struct Json<proto::BillingInterval> : Enum<proto::BillingInterval> {
  static constexpr std::string_view name = "BillingInterval";
  static std::span<const std::string_view> names() { return proto::billing_interval_names(); }
};

template <>
struct Json<PlanStatusView> : Record<PlanStatusView> {
  using R = PlanStatusView;
  static constexpr std::string_view name = "PlanStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("state", &R::state),
        member("paid_until", &R::paid_until),
        member("grace_until", &R::grace_until),
        member("cancel_at", &R::cancel_at),
        member("refundable_until", &R::refundable_until),
        member("max_users", &R::max_users),
    };
    return m;
  }
};

// The phase travels under the key "mode", beside "state" for the subscription's own state; the two
// name sets overlap in meaning but are separate enums.
template <>
struct Json<PlanStateView> : Record<PlanStateView> {
  using R = PlanStateView;
  static constexpr std::string_view name = "PlanStateView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("state", &R::state),
        member("mode", &R::mode),
        member("can_send", &R::can_send),
        member("paid_until", &R::paid_until),
        member("grace_until", &R::grace_until),
        member("max_users", &R::max_users),
        member("cancel_at", &R::cancel_at),
        member("refundable_until", &R::refundable_until),
    };
    return m;
  }
};

template <>
struct Json<PlanView> : Record<PlanView> {
  using R = PlanView;
  static constexpr std::string_view name = "PlanView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("has_account", &R::has_account),
        member("plan", &R::plan),
        member("interval", &R::interval),
        member("state", &R::state),
        member("mode", &R::mode),
        member("paid_until", &R::paid_until),
        member("grace_until", &R::grace_until),
        member("refundable_until", &R::refundable_until),
        member("cancel_at", &R::cancel_at),
        member("covered_by", &R::covered_by),
    };
    return m;
  }
};

template <>
struct Json<PlanScreenView> : Record<PlanScreenView> {
  using R = PlanScreenView;
  static constexpr std::string_view name = "PlanScreenView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("offers", &R::offers),
        member("plan", &R::plan),
        member("offline", &R::offline),
        member("dev_checkout", &R::dev_checkout),
        member("checkout_mode", &R::checkout_mode),
    };
    return m;
  }
};

// The keys "renewsAt" and "cancelIn" are in camel case, while the other records in this header use
// underscores. Making them uniform would break a reader that looks them up by these names.
template <>
struct Json<RenewalView> : Record<RenewalView> {
  using R = RenewalView;
  static constexpr std::string_view name = "RenewalView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("renewsAt", &R::renews_at), member("remind", &R::remind),
        member("plan", &R::plan),          member("interval", &R::interval),
        member("seats", &R::seats),        member("cancelIn", &R::cancel_in),
    };
    return m;
  }
};

template <>
struct Json<SeatsView> : Record<SeatsView> {
  using R = SeatsView;
  static constexpr std::string_view name = "SeatsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("status", &R::status),         member("seats", &R::seats),
        member("seats_used", &R::seats_used), member("seat_cents", &R::seat_cents),
        member("min_seats", &R::min_seats),
    };
    return m;
  }
};

template <>
struct Json<SponsorInviteView> : Record<SponsorInviteView> {
  using R = SponsorInviteView;
  static constexpr std::string_view name = "SponsorInviteView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("scope", &R::scope),
        member("invite", &R::invite),
        member("expires_at", &R::expires_at),
    };
    return m;
  }
};

template <>
struct Json<SponsorRedeemed> : Record<SponsorRedeemed> {
  using R = SponsorRedeemed;
  static constexpr std::string_view name = "SponsorRedeemed";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("org_name", &R::org_name),
        member("scope", &R::scope),
        member("contact_invite", &R::contact_invite),
    };
    return m;
  }
};

// The fixed-size texts are listed like ordinary strings; how they are read and written is left to
// the description of FixedText from its own header.
template <>
struct Json<SponsorSeatView> : Record<SponsorSeatView> {
  using R = SponsorSeatView;
  static constexpr std::string_view name = "SponsorSeatView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("id", &R::id),
        member("scope", &R::scope),
        member("user_id", &R::user_id),
        member("state", &R::state),
        member("end", &R::end),
        member("created_at", &R::created_at),
        member("ended_at", &R::ended_at),
        member("cert_expires_at", &R::cert_expires_at),
        member("monthly_cents", &R::monthly_cents),
    };
    return m;
  }
};

// The allocator of `seats` is part of the member's type, so the JSON layer has to accept a vector
// with an allocator other than the standard one.
template <>
struct Json<SponsorSeatPrices> : Record<SponsorSeatPrices> {
  using R = SponsorSeatPrices;
  static constexpr std::string_view name = "SponsorSeatPrices";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("seats", &R::seats),
        member("monthly_cents", &R::monthly_cents),
        member("reply_only_cents", &R::reply_only_cents),
        member("two_way_cents", &R::two_way_cents),
    };
    return m;
  }
};

template <>
struct Json<SponsorView> : Record<SponsorView> {
  using R = SponsorView;
  static constexpr std::string_view name = "SponsorView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("org_name", &R::org_name),     member("org_fp", &R::org_fp),
        member("scope", &R::scope),           member("state", &R::state),
        member("expires_at", &R::expires_at), member("read_only_at", &R::read_only_at),
    };
    return m;
  }
};

template <>
struct Json<SponsorBillingView> : Record<SponsorBillingView> {
  using R = SponsorBillingView;
  static constexpr std::string_view name = "SponsorBillingView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("charged", &R::charged),         member("reply_only", &R::reply_only),
        member("two_way", &R::two_way),         member("paid_until", &R::paid_until),
        member("grace_until", &R::grace_until), member("cancel_at", &R::cancel_at),
    };
    return m;
  }
};

template <>
struct Json<FamilyMembershipView> : Record<FamilyMembershipView> {
  using R = FamilyMembershipView;
  static constexpr std::string_view name = "FamilyMembershipView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("role", &R::role),           member("domain", &R::domain),
        member("address", &R::address),     member("bound", &R::bound),
        member("organizer", &R::organizer),
    };
    return m;
  }
};

template <>
struct Json<OrgMembershipView> : Record<OrgMembershipView> {
  using R = OrgMembershipView;
  static constexpr std::string_view name = "OrgMembershipView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("admin", &R::admin),     member("admin_role", &R::admin_role),
        member("name", &R::name),       member("org_fp", &R::org_fp),
        member("address", &R::address), member("bound", &R::bound),
    };
    return m;
  }
};

// Stands after the three descriptions it relies on: family, organisation and sponsorship. A new
// part needs its description above this one.
template <>
struct Json<MembershipView> : Record<MembershipView> {
  static constexpr std::string_view name = "MembershipView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("family", &MembershipView::family),
        member("organization", &MembershipView::organization),
        member("sponsorship", &MembershipView::sponsorship),
    };
    return m;
  }
};

template <>
struct Json<OwnElsewhereView> : Record<OwnElsewhereView> {
  static constexpr std::string_view name = "OwnElsewhereView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device", &OwnElsewhereView::device),
        member("membership", &OwnElsewhereView::membership),
    };
    return m;
  }
};

// The outermost record, so it comes last. "own" describes this account's sponsorship, while
// "own_elsewhere" wraps a membership together with the device it came from, so the two have
// different shapes.
template <>
struct Json<SponsorSeatsView> : Record<SponsorSeatsView> {
  using R = SponsorSeatsView;
  static constexpr std::string_view name = "SponsorSeatsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("may_sponsor", &R::may_sponsor),
        member("seats", &R::seats),
        member("own", &R::own),
        member("offline", &R::offline),
        member("own_elsewhere", &R::own_elsewhere),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
