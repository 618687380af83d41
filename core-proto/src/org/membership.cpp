/*
 * Cuts membership text to its limit and stores membership records under a maximum length.
 */
#include "vantrel/proto/org/membership.hpp"

#include <string>

namespace vantrel::proto {

MembershipText membership_text(std::string_view text) {
  std::string cut = take_chars(text, kMembershipTextMax);
  // Counting characters does not bound the bytes, so non-ASCII text can still be too long.
  if (cut.size() > kMembershipTextMax) {
    // Stepping back over continuation bytes avoids splitting a UTF-8 character: with a limit of 4,
    // "abcé" is five bytes and becomes "abc".
    std::size_t end = kMembershipTextMax;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  return *MembershipText::from(std::move(cut));
}

bool membership_is_empty(const MembershipRecord& record) noexcept {
  return !record.family && !record.organisation && !record.sponsorship;
}

std::optional<Bytes> membership_to_bytes(const MembershipRecord& record) {
  auto out = encode_versioned(record);
  if (!out || out->size() > kMembershipMaxLen) return std::nullopt;
  return std::move(*out);
}

std::optional<MembershipRecord> membership_from_bytes(ByteView bytes) {
  auto record = decode_versioned_max<MembershipRecord>(bytes, kMembershipMaxLen);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace vantrel::proto
