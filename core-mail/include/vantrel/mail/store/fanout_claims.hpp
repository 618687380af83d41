#pragma once
// Fan-out claims in the sync log: the device that holds a queued message in its outbox writes,
// per recipient, a reach record under "sync/fanout/" + the message id in 32 lower-case hex digits
// + "/" + the recipient's index, naming the recipient's devices the message reached. The other
// own devices read these records to decide whether to take a vanished device's sends over.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kFanoutPrefix = "sync/fanout/";
inline constexpr std::size_t kReachAddressMax = 47;
inline constexpr std::size_t kReachDevicesMax = 16;

// The value under a fan-out key: the message, the recipient's address and the recipient's
// devices the message reached (ascending as written; a repeated id is refused when read).
struct ReachRecord {
  Id16 message_id{};
  proto::BoundedString<kReachAddressMax> address;
  proto::BoundedList<proto::DeviceId, kReachDevicesMax> devices;
  VANTREL_FIELDS(message_id, address, devices)
  proto::WireResult validate_wire() const;
  friend bool operator==(const ReachRecord&, const ReachRecord&) = default;
};

// Exactly 32 hexadecimal digits, either case.
std::optional<Id16> parse_hex_id(std::string_view text) noexcept;
// The key of a message's recipient at `index`.
std::string fanout_key(const Id16& message_id, std::uint32_t index);
// The message id of "sync/fanout/" + 32 hex digits (either case) + "/" + a decimal u32 (digits,
// an optional leading '+', no overflow); none for anything else.
std::optional<Id16> parse_fanout_key(std::string_view key) noexcept;

// The version-0 form. A device list with a repeated id is refused as well.
std::expected<proto::Bytes, proto::ProtoError> encode_reach_record(const ReachRecord& record);
// None for bytes that do not decode canonically, a version other than 0, a bound passed or a
// device listed twice: such a value counts as absent.
std::optional<ReachRecord> decode_reach_record(proto::ByteView bytes);

// One message's claim: its reach records, and the replica and stamp time (Unix seconds) of the
// newest fan-out operation for it.
struct FanoutClaim {
  std::vector<ReachRecord> claims;
  Id16 item{};
  proto::DeviceId device{};
  std::uint64_t time = 0;
  friend bool operator==(const FanoutClaim&, const FanoutClaim&) = default;
};

// Over the sync log's fan-out keys whose latest value is present, in message-id order: keys that
// do not parse, messages deleted from the log, messages this outbox holds and values that do not
// decode or name another message are skipped. Empty without a sync state.
std::vector<FanoutClaim> list_fanout_claims(const MailState& state);

// The listing as a store job.
rt::awaitable<StoreJobResult<std::vector<FanoutClaim>>> handover_scan_job(StoreJobContext ctx);

}  // namespace vantrel::mail
