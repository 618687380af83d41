#pragma once
// What the account keeps between the steps of exchanging contact texts: per peer address text, a
// secret with a number, and the key agreement of a request in progress. The secrets wipe
// themselves; the encoder's buffer is exact and wiped on failure, and the caller wipes the bytes
// once written.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kContactExchangeRowByte = 0xB1;
inline constexpr std::string_view kContactExchangeLabel = "contact exchange";

struct PendingSecret {
  WipedArray<32> secret;
  std::uint64_t number = 0;
  VANTREL_FIELDS(secret, number)
  friend bool operator==(const PendingSecret&, const PendingSecret&) = default;
};

// Both maps ordered by the bytes of the peer's text, each text once.
struct ContactExchange {
  std::map<std::string, PendingSecret> pending_secrets;
  std::map<std::string, PqxdhHeader> pending_requests;
  VANTREL_FIELDS(pending_secrets, pending_requests)
  friend bool operator==(const ContactExchange&, const ContactExchange&) = default;
};

std::expected<Bytes, ProtoError> encode_contact_exchange(const ContactExchange& record);
std::expected<ContactExchange, ProtoError> decode_contact_exchange(ByteView row);

}  // namespace vantrel::proto
