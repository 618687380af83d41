#pragma once
// Receiving one message on the stream a peer device opened with its `Message` header: the header
// checked, the content collected, the message opened and stored in one store job, missing
// attachment chunks pulled on the same stream, the inbox record completed, and a signed delivery
// receipt written back. Refusals decided before anything is stored are answered with one
// `Status` frame; failures after the message is stored end the stream without an answer (a
// repeated delivery is then answered from the stored state).
//
// Header checks, in order: the sender device is the connection's (else 0); a disabled sender
// (5); the hourly limit, never for an own device or a blocked sender (7 with its seconds); the
// archive state (5); a size over 32 MiB (4); the engine's and the sender's inbound budget (5).
// The hourly limit is the engine's inbound limiter; a stored message is recorded in it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/receive.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"

namespace vantrel::mail {

// The device at the other end of the connection, as the peer tables know it.
struct MessagePeer {
  std::string address;  // the peer account's address text
  PeerDeviceKeys keys;  // its device id is the connection's device
  bool own_device = false;
  bool blocked = false;   // never set for an own device
  bool disabled = false;  // never set for an own device
};

// What the receive needs of the account.
struct ReceiveAccount {
  OwnDeviceKeys own;
  std::string own_address;
  std::optional<ArrivalGate> gate;
  std::vector<proto::HybridPublicKey> member_keys;  // the reply-token keys, when built
  std::optional<ArchiveSettings> archive;           // when the account archives
};

// How the exchange ended.
enum class ReceiveEnd : std::uint8_t {
  Refused = 0,    // one Status frame written
  Receipted = 1,  // one Receipt frame written
};
struct ReceiveAnswer {
  ReceiveEnd end = ReceiveEnd::Refused;
  proto::StatusCode status;     // Refused
  bool received_event = false;  // `Received` was broadcast
};

// The receive of the message whose header was the stream's first frame. An error is a failure
// after which nothing was answered.
rt::awaitable<std::expected<ReceiveAnswer, DeliveryError>> receive_message(
    EngineHandle engine, DeliveryStream& stream, const MessagePeer& peer,
    const ReceiveAccount& account, proto::MessageEnvelope header);

}  // namespace vantrel::mail
