/*
 * Encodes and decodes reach notices and introductions in the versioned wire form, and finds the
 * card inside a notice.
 */
#include "vantrel/proto/delivery/contact_intake.hpp"

namespace vantrel::proto {

// The pointer is borrowed from the notice's value, so it must not be used once the notice is
// changed or gone; alternatives that carry no card give nullptr.
const ContactCard* ReachNotice::card() const noexcept {
  if (const auto* r = std::get_if<ReachCardRequest>(&value)) return &*r->card;
  if (const auto* c = std::get_if<ReachCard>(&value)) return &*c->card;
  return nullptr;
}

std::expected<Bytes, ProtoError> encode_reach_notice(const ReachNotice& notice) {
  return encode_versioned(notice);
}

std::expected<ReachNotice, ProtoError> decode_reach_notice(ByteView bytes) {
  return decode_versioned<ReachNotice>(bytes);
}

std::expected<Bytes, ProtoError> encode_introduction(const IntroducedCardBody& body) {
  return encode_versioned(body);
}

std::expected<IntroducedCardBody, ProtoError> decode_introduction(ByteView bytes) {
  return decode_versioned<IntroducedCardBody>(bytes);
}

}  // namespace vantrel::proto
