#pragma once
// The organisation screen's status: the account's organisation, whether this device can hold
// organisation keys, each domain's proof instructions, the seat's and the organisation's billing
// state with the members' seat states, another own device's membership and the administrator
// handover between own devices. Written in a fixed member order; lists are never null except
// `members`, which only administrators get.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/org/membership.hpp"

namespace vantrel::ipc {

// The seat price and the smallest number of seats of an organisation subscription.
inline constexpr std::uint32_t kSeatCents = 600;
inline constexpr std::uint32_t kMinSeats = 3;

// Another own device that asked for the administrator handover.
struct HandoverAskView {
  std::string device_id;  // 32 lower-case hexadecimal characters
  std::string device;     // its name, a blank and its platform in parentheses
  std::uint64_t requested_at = 0;
  friend bool operator==(const HandoverAskView&, const HandoverAskView&) = default;
};

// Another own device's organisation membership.
struct MembershipElsewhere {
  std::string device;
  OrgMembershipView membership;
  friend bool operator==(const MembershipElsewhere&, const MembershipElsewhere&) = default;
};

struct BusinessStatusView {
  OrgAdminView business;
  bool is_admin = false;
  bool hardware = false;
  bool software_keys = false;
  std::vector<DomainProofView> dns;
  std::optional<PlanStateView> status;
  std::optional<SeatsView> billing;
  std::optional<std::vector<MemberInviteView>> members;
  bool offline = false;
  std::optional<MembershipElsewhere> elsewhere;
  bool handover_pending = false;
  std::vector<HandoverAskView> handover_asks;
  friend bool operator==(const BusinessStatusView&, const BusinessStatusView&) = default;
};

// A published membership record's organisation part as the status shows it: the record names no
// fingerprint, and its address is the published address's domain.
OrgMembershipView org_membership_part_view(const proto::OrgMembershipPart& part);

// The JSON object of the view, members in the order above.
std::string business_status_ser(const BusinessStatusView& view);

template <>
struct Json<HandoverAskView> : Record<HandoverAskView> {
  using R = HandoverAskView;
  static constexpr std::string_view name = "HandoverAskView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device_id", &R::device_id),
        member("device", &R::device),
        member("requested_at", &R::requested_at),
    };
    return m;
  }
};

template <>
struct Json<MembershipElsewhere> : Record<MembershipElsewhere> {
  using R = MembershipElsewhere;
  static constexpr std::string_view name = "MembershipElsewhere";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("device", &R::device),
        member("membership", &R::membership),
    };
    return m;
  }
};

template <>
struct Json<BusinessStatusView> : Record<BusinessStatusView> {
  using R = BusinessStatusView;
  static constexpr std::string_view name = "BusinessStatusView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("business", &R::business),
        member("is_admin", &R::is_admin),
        member("hardware", &R::hardware),
        member("software_keys", &R::software_keys),
        member("dns", &R::dns),
        member("status", &R::status),
        member("billing", &R::billing),
        member("members", &R::members),
        member("offline", &R::offline),
        member("elsewhere", &R::elsewhere),
        member("handover_pending", &R::handover_pending),
        member("handover_asks", &R::handover_asks),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
