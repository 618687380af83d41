#pragma once
// The family status reply the family commands answer with (the screen, creating, joining,
// accepting a binding, publishing the own address, removing a member): the account's family as
// `FamilyView`, the family plan's state when it is known, the domain proof the organiser
// publishes, the organiser's member list, and the family membership another device of the
// account holds (its role written "Organizer" or "Member"). Beside it the yearly renewal view
// and the domain check's answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/org/membership.hpp"

namespace vantrel::ipc {

struct FamilyElsewhereView {
  std::string device;
  FamilyMembershipView membership;
  friend bool operator==(const FamilyElsewhereView&, const FamilyElsewhereView&) = default;
};

struct FamilyStatusView {
  FamilyView family;
  std::optional<PlanStateView> status;                   // null: not known
  std::optional<DomainProofView> dns;                    // the organiser's only
  std::optional<std::vector<MemberInviteView>> members;  // the organiser's only
  std::optional<FamilyElsewhereView> elsewhere;          // another device's family membership
  friend bool operator==(const FamilyStatusView&, const FamilyStatusView&) = default;
};

inline FamilyMembershipView family_membership_view(const proto::FamilyMembershipPart& part) {
  const auto text = [](const std::optional<proto::MembershipText>& t) {
    return t ? std::optional<std::string>(t->str()) : std::nullopt;
  };
  return FamilyMembershipView{
      part.role == proto::FamilyRole::Organizer ? FamilyRole::Organizer : FamilyRole::Member,
      text(part.domain), text(part.address), part.bound, text(part.organizer)};
}

// Another device's published sponsorship, as the sponsorship screens show one.
inline SponsorView sponsorship_membership_view(const proto::SponsorshipMembershipPart& part) {
  return SponsorView{
      part.org_name.str(), part.key_text.str(), std::string(proto::sponsor_scope_name(part.scope)),
      part.state.str(),    part.expires_at,     part.read_only_at};
}

struct FamilyRenewalMemberView {
  std::string address;
  std::uint64_t expires_at = 0;
  std::string draft;  // the renewal binding text for the member to accept
  friend bool operator==(const FamilyRenewalMemberView&, const FamilyRenewalMemberView&) = default;
};

struct FamilyRenewalsView {
  std::optional<std::uint64_t> own_expires_at;
  bool own_due = false;
  bool own_renewed = false;
  std::vector<FamilyRenewalMemberView> members;
  friend bool operator==(const FamilyRenewalsView&, const FamilyRenewalsView&) = default;
};

// The domain proof with whether the directory found it for the family's key.
struct FamilyVerifyView {
  DomainProofView dns;
  bool verified = false;
  friend bool operator==(const FamilyVerifyView&, const FamilyVerifyView&) = default;
};

template <>
struct Json<FamilyElsewhereView> : Record<FamilyElsewhereView> {
  static constexpr std::string_view name = "FamilyElsewhereView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device", &FamilyElsewhereView::device),
        member("membership", &FamilyElsewhereView::membership),
    };
    return m;
  }
};

template <>
struct Json<FamilyStatusView> : Record<FamilyStatusView> {
  using R = FamilyStatusView;
  static constexpr std::string_view name = "FamilyStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("family", &R::family),   member("status", &R::status),       member("dns", &R::dns),
        member("members", &R::members), member("elsewhere", &R::elsewhere),
    };
    return m;
  }
};

template <>
struct Json<FamilyRenewalMemberView> : Record<FamilyRenewalMemberView> {
  using R = FamilyRenewalMemberView;
  static constexpr std::string_view name = "FamilyRenewalMember";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("expiresAt", &R::expires_at),
        member("draft", &R::draft),
    };
    return m;
  }
};

template <>
struct Json<FamilyRenewalsView> : Record<FamilyRenewalsView> {
  using R = FamilyRenewalsView;
  static constexpr std::string_view name = "FamilyRenewalsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("ownExpiresAt", &R::own_expires_at),
        member("ownDue", &R::own_due),
        member("ownRenewed", &R::own_renewed),
        member("members", &R::members),
    };
    return m;
  }
};

template <>
struct Json<FamilyVerifyView> : Record<FamilyVerifyView> {
  static constexpr std::string_view name = "FamilyVerifyView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("dns", &FamilyVerifyView::dns),
        member("verified", &FamilyVerifyView::verified),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
