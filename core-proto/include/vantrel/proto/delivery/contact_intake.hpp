#pragma once
// The other records a contact frame can carry: the reach notice, by which a peer whose request
// went stale shows that it still wants to be reached, and the introduction a contact forwards.

#include <cstdint>
#include <expected>
#include <variant>

#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::proto {

// A signed card with the key agreement of the request it stood for.
struct ReachCardRequest {
  Boxed<ContactCard> card;
  PqxdhHeader header;
  VANTREL_FIELDS(card, header)
  friend bool operator==(const ReachCardRequest&, const ReachCardRequest&) = default;
};
struct ReachCard {
  Boxed<ContactCard> card;
  VANTREL_FIELDS(card)
  friend bool operator==(const ReachCard&, const ReachCard&) = default;
};
using ReachEnvelope = EnvelopeBody;

struct ReachNotice {
  std::variant<ReachCardRequest, ReachCard, ReachEnvelope> value;
  VANTREL_FIELDS(value)
  // The signed card the notice carries, when it carries one.
  const ContactCard* card() const noexcept;
  friend bool operator==(const ReachNotice&, const ReachNotice&) = default;
};

std::expected<Bytes, ProtoError> encode_reach_notice(const ReachNotice& notice);
std::expected<ReachNotice, ProtoError> decode_reach_notice(ByteView bytes);

// An introduction as the engine forwards it: the introduced card, the address of the one it is
// handed to, and the introducer's voucher. The reader checks the form only; the caller checks the
// address against the sender and the voucher's expiry.
std::expected<Bytes, ProtoError> encode_introduction(const IntroducedCardBody& body);
std::expected<IntroducedCardBody, ProtoError> decode_introduction(ByteView bytes);

}  // namespace vantrel::proto
