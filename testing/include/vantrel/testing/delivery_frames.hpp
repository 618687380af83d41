/*
 * Builds fixed sample records from repeated bytes and constant numbers, so repeated calls give
 * equal frames. Small fill helpers feed the card and envelope builders, and one_of_every_kind
 * wraps their results, with records it fills in itself, into a list of frames. Nothing here keeps
 * state or reads a clock.
 */
#pragma once
// One delivery frame of every kind, and the small builders of its records, for the tests of the
// frame codec and of the frame I/O above it. The records are well formed but not signed.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vantrel/proto/delivery/delivery_frame.hpp"

namespace vantrel::testing::frames {

using namespace proto;

template <std::size_t N>
inline std::array<std::uint8_t, N> filled(std::uint8_t b) {
  // Left uninitialised here because fill writes all N elements before the array is returned.
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

inline Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// N is the field's limit, not the length of the text. The result is unwrapped without a check, so
// a caller has to pass text the bounded type accepts.
template <std::size_t N>
inline BoundedString<N> text(std::string_view s) {
  return BoundedString<N>::copy(s).value();
}
// Here n is the actual length and N the limit: bytes_of<1088>(1088, 6) fills a field completely,
// while an n above N has no valid result to unwrap.
template <std::size_t N>
inline BoundedBytes<N> bytes_of(std::size_t n, std::uint8_t b) {
  return BoundedBytes<N>::from(repeat(n, b)).value();
}

inline HybridSignature signature(std::uint8_t b) {
  HybridSignature s;
  s.bytes.fill(b);
  return s;
}

inline ContactCard frame_card(std::size_t bindings = 2) {
  ContactCard c;
  c.address = text<47>("alice.7k2m9x4qtw3p");
  c.identity_key.bytes.fill(0x11);
  c.display_name = text<64>("Alice");
  c.avatar = bytes_of<kAvatarMaxLen>(5, 0xAA);
  std::vector<CardBinding> bs;
  // The bindings are identical, three bytes of 0x42 each, so only their number varies between
  // cards.
  for (std::size_t i = 0; i < bindings; ++i) bs.push_back(bytes_of<kCardBindingMaxLen>(3, 0x42));
  c.bindings = CardBindings::from(std::move(bs)).value();
  c.created_at = 1700000000;
  c.signature = signature(0x5A);
  return c;
}

// With ratchet_extras false, both optional parts, the initial message and the KEM step, stay
// empty, which gives the shorter form of the envelope.
inline MessageEnvelope frame_envelope(bool ratchet_extras = true) {
  MessageEnvelope e;
  // Neighbouring fields get different fill bytes, so a codec that swaps two of them yields an
  // unequal record.
  e.message_id = filled<16>(1);
  e.sender_device = filled<16>(2);
  e.content_nonce = filled<24>(3);
  e.content_size = 5000;
  WireInitialMessage im;
  im.identity_key = filled<32>(4);
  im.ephemeral_key = filled<32>(5);
  im.signed_prekey_id = 7;
  im.kem_prekey_id = 300;
  im.kem_ciphertext = bytes_of<1088>(1088, 6);
  im.sent_at = 1700000000;
  if (ratchet_extras) e.sealed.initial_message = im;
  e.sealed.header.ratchet_key = filled<32>(8);
  e.sealed.header.previous_chain_length = 2;
  e.sealed.header.message_number = 9;
  if (ratchet_extras) e.sealed.header.kem_step = WireKemStep{12, bytes_of<1088>(1088, 9)};
  e.sealed.ciphertext = bytes_of<kKeyPacketCiphertextMax>(100, 10);
  e.ids_digest = filled<32>(11);
  return e;
}

// Status appears twice, once with a plain code and once with a retry time of 300 seconds, so list
// positions do not match kind numbers one to one.
inline std::vector<DeliveryFrame> one_of_every_kind() {
  Receipt receipt{filled<16>(1), filled<16>(2), ReceiptKind::Read, 1700000001, signature(3)};
  DeleteRequest del{filled<16>(4), filled<16>(5), 1700000002, signature(6)};
  SyncEnvelope sync;
  sync.header.ratchet_key = filled<32>(7);
  sync.ciphertext = bytes_of<kSyncCiphertextMax>(1000, 8);
  ArchiveNotice notice{
      filled<32>(9), text<64>("Example Org"), true, 365, filled<16>(10), 1700000003, signature(11)};
  IntroducedCardBody intro{frame_card(), text<47>("bob.7k2m9x4qtw3p"),
                           Introduction{text<47>("carol.7k2m9x4qtw3p"), 1700009999, signature(12)}};
  // The largest payloads are the blob, 1048592 bytes (1 MiB plus 16), and the request payload,
  // 262144 bytes (256 KiB).
  return {
      {DeliveryFrame::Message{frame_envelope()}},
      chunk_frame(repeat(100, 0x33)).value(),
      want_frame({filled<32>(1), filled<32>(2)}).value(),
      proto::blob_frame(filled<32>(3), repeat(1048592, 0x44)).value(),  // not delivery_world.hpp's
      {DeliveryFrame::Fetch{FetchItem{FetchItem::Missing{filled<32>(4)}}}},
      delivery_end(),
      {DeliveryFrame::Receipt{receipt}},
      delivery_status(StatusCode::of(5)),
      delivery_status(StatusCode::retry_after_secs(300)),
      {DeliveryFrame::DeleteRequest{del}},
      {DeliveryFrame::Sync{sync}},
      {DeliveryFrame::ArchiveNotice{notice}},
      {DeliveryFrame::IntroducedCard{intro}},
      {DeliveryFrame::ContactCard{frame_card()}},
      {DeliveryFrame::RequestCard{frame_card(8)}},
      request_payload_frame(repeat(262144, 0x55)).value(),
  };
}

}  // namespace vantrel::testing::frames
