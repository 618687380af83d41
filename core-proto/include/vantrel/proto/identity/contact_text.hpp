#pragma once
// The records users paste to each other to become contacts ("Add by ID"): a request (the card, a
// note, the kind of request and its key agreement), a reply card, or a whole request envelope.
// Written as "vantrel-contact:" followed by the unpadded URL-safe base64 of the versioned record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kContactTextPrefix = "vantrel-contact:";
// The longest text a reader takes.
inline constexpr std::size_t kContactTextMaxLen = 262144;
// The request kinds: 0 an invite proof, 1 an introduction, 2 a proof of work, 3 an invite proof
// with the personal code.
inline constexpr std::uint32_t kRequestKindMax = 3;

struct ContactTextRequest {
  Boxed<ContactCard> card;
  BoundedString<kContactNoteMaxLen> note;
  std::uint32_t request_kind = 0;
  PqxdhHeader header;
  VANTREL_FIELDS(card, note, request_kind, header)
  WireResult validate_wire() const {
    if (request_kind > kRequestKindMax) return wire_fail(WireErrorKind::Custom);
    return {};
  }
  friend bool operator==(const ContactTextRequest&, const ContactTextRequest&) = default;
};
struct ContactTextCard {
  Boxed<ContactCard> card;
  VANTREL_FIELDS(card)
  friend bool operator==(const ContactTextCard&, const ContactTextCard&) = default;
};
// A whole request envelope, handed over as text.
using ContactTextEnvelope = EnvelopeBody;

struct ContactText {
  std::variant<ContactTextRequest, ContactTextCard, ContactTextEnvelope> value;
  VANTREL_FIELDS(value)
  friend bool operator==(const ContactText&, const ContactText&) = default;
};

std::expected<Bytes, ProtoError> encode_contact_text(const ContactText& record);
std::expected<ContactText, ProtoError> decode_contact_text(ByteView bytes);

// The text of a record; none when it does not encode or its text would be longer than a reader
// takes (262,144 bytes).
std::optional<std::string> contact_link_text(const ContactText& record);
// Trimmed of white space; none for anything but one exact text of a canonical record.
std::optional<ContactText> parse_contact_link(std::string_view text);

}  // namespace vantrel::proto
