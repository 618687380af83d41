#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::proto {

namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::unexpected<ErrorKind> invalid() { return std::unexpected(ErrorKind::InvalidSettings); }

template <class T>
std::expected<Bytes, ErrorKind> encode_own_state(const T& r) {
  auto out = encode_versioned(r);
  if (!out) return std::unexpected(ErrorKind::Internal);
  if (out->size() > kOwnStateMaxBytes) return std::unexpected(ErrorKind::ContentTooLarge);
  return std::move(*out);
}

template <class T, class Check>
std::expected<T, ErrorKind> decode_own_state(ByteView in, Check check) {
  if (in.size() > kOwnStateMaxBytes) return invalid();
  auto r = decode_versioned<T>(in);
  if (!r) return invalid();
  if (auto c = check(*r); !c) return std::unexpected(c.error());
  return std::move(*r);
}

}  // namespace

std::expected<void, ErrorKind> validate_follow_ups(const FollowUps& r) noexcept {
  if (r.entries.size() > kFollowUpsMaxEntries) return invalid();
  for (const auto& [key, _] : r.entries) {
    if (key.size() != 32) return invalid();
    for (char c : key) {
      if (!is_hex_digit(c)) return invalid();
    }
  }
  return {};
}

std::expected<void, ErrorKind> validate_invite_answers(const InviteAnswers& r) noexcept {
  if (r.entries.size() > kInviteAnswersMaxEntries) return invalid();
  for (const auto& [key, _] : r.entries) {
    if (key.size() > kInviteKeyMaxBytes) return invalid();
  }
  return {};
}

std::expected<void, ErrorKind> validate_contact_notes(const ContactNotes& r) noexcept {
  if (r.entries.size() > kContactNotesMaxEntries) return invalid();
  for (const auto& [key, note] : r.entries) {
    if (key.size() > kContactNoteKeyMaxBytes) return invalid();
    if (!plain_text_within(note.nickname, kNicknameMaxChars, false)) return invalid();
    if (!plain_text_within(note.notes, kNotesMaxChars, true)) return invalid();
  }
  return {};
}

std::expected<Bytes, ErrorKind> encode_follow_ups(const FollowUps& r) {
  return encode_own_state(r);
}
std::expected<Bytes, ErrorKind> encode_invite_answers(const InviteAnswers& r) {
  return encode_own_state(r);
}
std::expected<Bytes, ErrorKind> encode_contact_notes(const ContactNotes& r) {
  return encode_own_state(r);
}

std::expected<FollowUps, ErrorKind> decode_follow_ups(ByteView in) {
  return decode_own_state<FollowUps>(in, validate_follow_ups);
}
std::expected<InviteAnswers, ErrorKind> decode_invite_answers(ByteView in) {
  return decode_own_state<InviteAnswers>(in, validate_invite_answers);
}
std::expected<ContactNotes, ErrorKind> decode_contact_notes(ByteView in) {
  return decode_own_state<ContactNotes>(in, validate_contact_notes);
}

std::expected<void, ProtoError> encode_contact_groups(const ContactGroups& r, Bytes& out) {
  if (auto w = encode_versioned(r, out); !w) return std::unexpected(w.error());
  return {};
}

}  // namespace vantrel::proto
