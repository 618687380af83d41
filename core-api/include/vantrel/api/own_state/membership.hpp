#pragma once
// The membership records of the account's devices: each device publishes what it knows of the
// account's family, organisation and sponsorship as "account/membership/" + its device id (32
// lower-case hex digits), and reads its siblings' records to learn of memberships held
// elsewhere. Values over 4,096 bytes are neither written nor read; read bytes are wiped.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/family_state.hpp"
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

// What this device knows at `now`, each text cut by `membership_text`:
// - family: an organiser's domain, own address (bound once it has one); a member's address, the
//   domain after its first '@', its bound flag and the organiser;
// - organisation: an administrator's role name (of the first listed administrator that is the
//   account's own user; empty when none is), the organisation's name, the own published address's
//   domain and whether one is published; a member's address domain and bound flag (a member's
//   device knows no name or role);
// - sponsorship: the own sponsorship's name, key id in lower-case base32, scope, state, expiry
//   and read-only time, unless it was upgraded to a plan of the account's own.
proto::MembershipRecord membership_record(const proto::FamilyState& family,
                                          const std::optional<proto::BusinessState>& business,
                                          const proto::SponsorState& sponsor, std::uint64_t now);

// Writes this device's record when its bytes differ from the current value (an empty record
// with no current value writes nothing); true when it wrote. internal for a record over 4,096
// bytes (nothing written); a device missing from the account's list publishes nothing.
rt::awaitable<KindResult<bool>> publish_membership_record(SessionHandle session,
                                                          proto::MembershipRecord record);
// The record built from the stored family, business and sponsorship states at `now`, published
// as above; a state that cannot be loaded answers its kind and publishes nothing.
rt::awaitable<KindResult<bool>> publish_own_membership(SessionHandle session, std::uint64_t now);
// The same with the organisation state the caller holds (just saved) in place of the stored one.
rt::awaitable<KindResult<bool>> publish_own_membership_with(
    SessionHandle session, const std::optional<proto::BusinessState>& business, std::uint64_t now);
// What the family, sponsorship and organisation commands call after a change they saved: the
// record published from the stored states at the session's clock (whole seconds). A failure is
// logged as the warn event "membership_not_published" with its code at `kMembershipLogTarget`
// and not returned: the change itself is saved, and the next publication brings the record up.
inline constexpr std::string_view kMembershipLogTarget = "vantrel::api::family";
rt::awaitable<void> publish_membership(SessionHandle session);
// The same for a command that holds the organisation state it just saved (or is about to): the
// record is built from `business` with the stored family and sponsorship states, logged alike.
rt::awaitable<void> publish_membership_task(SessionHandle session,
                                            std::optional<proto::BusinessState> business);

// The other devices' records in device-list order, merged part by part: the first device whose
// record has a part supplies it. Missing, oversized and undecodable values are skipped; a read
// failure fails the call.
rt::awaitable<KindResult<DeviceMemberships>> read_device_memberships(SessionHandle session);

}  // namespace vantrel::api::own_state
