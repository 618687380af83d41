#pragma once
// The frames a device owes its peers while they wait in the store: receipts, delete requests,
// introductions, contact frames and acceptances, the own card's targets, and the archive notices
// (the ones to send and the ones received). Every record is versioned (0) and, but the received
// notice, begins with the recipient's address text, by which the sender picks a peer's rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/delivery/receipt.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/org/archive.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kPendingPayloadMaxLen = 262'144;
inline constexpr std::size_t kCardTargetMaxDevices = 16;

struct PendingReceipt {
  AddressText peer_address;  // the user whose device sent the message
  Id16 peer_device{};        // the message's sending device (the inbox record's second id)
  Receipt receipt;
  VANTREL_FIELDS(peer_address, peer_device, receipt)
  friend bool operator==(const PendingReceipt&, const PendingReceipt&) = default;
};

struct PendingDelete {
  AddressText recipient;
  Id16 target_device{};  // the recipient device that holds the message
  DeleteRequest request;
  VANTREL_FIELDS(recipient, target_device, request)
  friend bool operator==(const PendingDelete&, const PendingDelete&) = default;
};

struct PendingIntroduction {
  AddressText peer;  // the requester, to whom the introduction goes
  IntroducedCardBody record;
  VANTREL_FIELDS(peer, record)
  friend bool operator==(const PendingIntroduction&, const PendingIntroduction&) = default;
};

struct PendingAcceptance {
  AddressText user_id;
  Id16 exchange_id{};
  Digest32 peer_key{};  // the transport key of the device to deliver to
  ContactCard card;     // the own card handed to the requester
  std::uint64_t queued_at = 0;
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(user_id, exchange_id, peer_key, card, queued_at, expires_at)
  friend bool operator==(const PendingAcceptance&, const PendingAcceptance&) = default;
};

struct PendingContactFrame {
  AddressText user_id;
  Id16 exchange_id{};
  Digest32 peer_key{};
  BoundedBytes<kPendingPayloadMaxLen> payload;  // the encoded contact frame
  std::uint64_t queued_at = 0;
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(user_id, exchange_id, peer_key, payload, queued_at, expires_at)
  friend bool operator==(const PendingContactFrame&, const PendingContactFrame&) = default;
};

// A target of the own card and the devices of it that already hold the card.
struct CardTarget {
  AddressText address;
  BoundedList<Id16, kCardTargetMaxDevices> devices;
  VANTREL_FIELDS(address, devices)
  friend bool operator==(const CardTarget&, const CardTarget&) = default;
};

// A notice waiting to go to one peer device.
struct ArchiveNoticeOut {
  AddressText peer;
  Id16 peer_device{};
  ArchiveNotice notice;
  VANTREL_FIELDS(peer, peer_device, notice)
  friend bool operator==(const ArchiveNoticeOut&, const ArchiveNoticeOut&) = default;
};

// A notice received from a correspondent (whichever of its devices sent it).
struct ArchiveNoticeIn {
  AddressText from;
  std::array<std::uint8_t, 32> org_id{};
  BoundedString<kArchiveOrgNameMaxLen> org_name;
  bool archived = false;
  std::uint32_t keep_days = 0;
  std::uint64_t issued_at = 0;    // from the notice
  std::uint64_t received_at = 0;  // when it was stored
  VANTREL_FIELDS(from, org_id, org_name, archived, keep_days, issued_at, received_at)
  friend bool operator==(const ArchiveNoticeIn&, const ArchiveNoticeIn&) = default;
};

}  // namespace vantrel::proto
