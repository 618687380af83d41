#pragma once
// The membership records of the account's devices: each device publishes what it knows of the
// account's family, organisation and sponsorship as "account/membership/" + its device id (32
// lower-case hex digits), and reads its siblings' records to learn of memberships held
// elsewhere. Values over 4,096 bytes are neither written nor read; read bytes are wiped.

#include <optional>
#include <string>

#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/org/membership.hpp"

namespace vantrel::api::own_state {

inline constexpr std::string_view kMembershipPrefix = "membership/";

// "membership/" + the device id in lower-case hex (the name after "account/").
std::string membership_key(const proto::DeviceId& device);
// The device's label as the device screens show it: "kind (platform)".
std::string device_label(const proto::DeviceListEntry& device);

// Where a merged part came from.
struct MembershipSource {
  proto::DeviceId device{};
  std::string label;
  friend bool operator==(const MembershipSource&, const MembershipSource&) = default;
};
template <class Part>
struct SourcedPart {
  MembershipSource source;
  Part part;
  friend bool operator==(const SourcedPart&, const SourcedPart&) = default;
};
struct DeviceMemberships {
  std::optional<SourcedPart<proto::FamilyMembershipPart>> family;
  std::optional<SourcedPart<proto::OrgMembershipPart>> organisation;
  std::optional<SourcedPart<proto::SponsorshipMembershipPart>> sponsorship;
  friend bool operator==(const DeviceMemberships&, const DeviceMemberships&) = default;
};

// Writes this device's record when its bytes differ from the current value (an empty record
// with no current value writes nothing); true when it wrote. internal for a record over 4,096
// bytes (nothing written); a device missing from the account's list publishes nothing.
rt::awaitable<KindResult<bool>> publish_own_membership(SessionHandle session,
                                                       proto::MembershipRecord record);
// The other devices' records in device-list order, merged part by part: the first device whose
// record has a part supplies it. Missing, oversized and undecodable values are skipped; a read
// failure fails the call.
rt::awaitable<KindResult<DeviceMemberships>> read_device_memberships(SessionHandle session);

}  // namespace vantrel::api::own_state
