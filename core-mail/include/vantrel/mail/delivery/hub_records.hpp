#pragma once
// The sync hub: every own device publishes a hub record about itself under "sync/hub/" + its own
// device id (its class, power mode, cost flags, free space, a week of hourly availability, and
// whether it is hub and ready), and the choice picks from the fresh records which device should
// be hub and whether the current hub should give way.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kHubHours = 168;             // one byte per hour of the week
inline constexpr std::uint8_t kHubHourMax = 100;          // a fully available hour
inline constexpr std::uint64_t kHubFreshSecs = 172'800;   // a record older than two days is stale
inline constexpr std::uint8_t kHubClassMax = 4;           // 0 node ... 4 phone
inline constexpr std::uint8_t kHubModeMax = 2;            // 0 unknown, 1 mains, 2 battery

// Version 0, fields in wire order. `device_class` and `mode` are varints; a decoder refuses a
// class above 4, a mode above 2, a bool byte above 1 and trailing bytes.
struct HubRecord {
  std::uint32_t device_class = 0;  // 0 node, 1 desktop, 2 desktop on battery, 3 tablet, 4 phone
  std::uint32_t mode = 0;          // only mains (1) makes a candidate
  bool penalty = false;            // a costly connection: -20,000
  proto::Bytes hours;              // availability per hour of the week, 0..100
  bool bonus = false;              // +20,000
  std::uint8_t level = 0;          // free GiB; a candidate needs at least 2
  bool marker = false;             // ready (read by the hub step, not by the choice)
  bool hub = false;                // acts as hub
  std::uint64_t written = 0;       // Unix seconds
  VANTREL_FIELDS(device_class, mode, penalty, hours, bonus, level, marker, hub, written)
  proto::WireResult validate_wire() const {
    if (device_class > kHubClassMax || mode > kHubModeMax) {
      return proto::wire_fail(proto::WireErrorKind::Custom);
    }
    return {};
  }
  friend bool operator==(const HubRecord&, const HubRecord&) = default;
};

std::expected<HubRecord, proto::ProtoError> decode_hub_record(proto::ByteView bytes);
std::expected<proto::Bytes, proto::ProtoError> encode_hub_record(const HubRecord& record);
// 168 zero bytes.
proto::Bytes new_hub_histogram();
// Exactly 168 hours, none above 100.
bool hub_record_usable(const HubRecord& record) noexcept;

using HubCandidate = std::pair<proto::DeviceId, HubRecord>;

// The usable hub records of the sync log, in key order: a key "sync/hub/" + 32 hex digits whose
// current value decodes, whose latest op was written by the device the key names, and whose
// device is `own` or in `devices`.
std::vector<HubCandidate> read_hub_records(const sync::SyncState& state,
                                           const DeviceKeyMap& devices,
                                           const proto::DeviceId& own);

struct HubChoice {
  std::optional<proto::DeviceId> current;  // the best-scoring candidate that acts as hub
  std::optional<proto::DeviceId> best;     // who should be hub
  std::optional<proto::DeviceId> other;    // the runner-up beside the current hub (or the best)
  bool switch_hub = false;                 // the current hub should give way to `other`
  friend bool operator==(const HubChoice&, const HubChoice&) = default;
};

// A candidate's score, saturating: class base + 40 x availability (0..1000) + bonus 20,000 +
// 10,000 - penalty 20,000.
std::int64_t hub_score(const HubRecord& record) noexcept;
// Whether a current hub scoring `current` gives way to one scoring `other`: at or below 0 for
// any higher score, otherwise when 100 x other >= 120 x current (saturating).
bool hub_switch(std::int64_t current, std::int64_t other) noexcept;
// Fresh: written at most 172,800 s before `now`.
bool hub_record_fresh(const HubRecord& record, std::uint64_t now) noexcept;

// The choice among `candidates` at `now` (Unix seconds).
HubChoice choose_sync_hub(const std::vector<HubCandidate>& candidates, std::uint64_t now);

}  // namespace vantrel::mail
