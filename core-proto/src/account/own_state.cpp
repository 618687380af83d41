#include "vantrel/proto/account/own_state.hpp"

#include <algorithm>

#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {

namespace {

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

// The groups record's reader. It reads the fields in one pass and notes, as it goes, every
// varint written longer than its shortest form: with no map or set in the record, those are the
// only forms that would not write back to the same bytes, so the answer equals the generic read
// followed by the write-back comparison, without the second walk. Errors come in the generic
// order: a wire error where it occurs, then trailing bytes, then a non-canonical form.
class GroupsReader {
 public:
  explicit GroupsReader(ByteView in) noexcept : r_(in), in_(in) {}

  std::expected<ContactGroups, ProtoError> read() {
    {
      const std::size_t at = r_.position();
      auto version = r_.varint<std::uint32_t>();
      if (!version) return std::unexpected(ProtoError::wire_error(version.error()));
      if (*version != 0) return std::unexpected(ProtoError::unsupported_version(*version));
      note_varint(at);
    }
    ContactGroups out;
    if (auto x = read_groups(out.groups); !x)
      return std::unexpected(ProtoError::wire_error(x.error()));
    auto number = varint<std::uint32_t>();
    if (!number) return std::unexpected(ProtoError::wire_error(number.error()));
    out.number = *number;
    if (!r_.at_end()) return std::unexpected(ProtoError::trailing_bytes());
    if (longer_varint_) return std::unexpected(ProtoError::not_canonical());
    return out;
  }

 private:
  // A varint of more than one byte is in its shortest form when its last byte is not zero.
  void note_varint(std::size_t start) noexcept {
    const std::size_t end = r_.position();
    if (end - start > 1 && in_[end - 1] == 0) longer_varint_ = true;
  }

  template <class U>
  std::expected<U, WireErrorKind> varint() noexcept {
    // Most varints of the record are one byte, always in their shortest form.
    if (const ByteView rest = r_.rest(); !rest.empty() && rest[0] < 0x80) {
      (void)r_.take(1);
      return static_cast<U>(rest[0]);
    }
    const std::size_t at = r_.position();
    auto v = r_.varint<U>();
    if (v) note_varint(at);
    return v;
  }

  // The element count of a list, and how many elements may be reserved ahead: never more than
  // the input left could hold, the generic list reader's rule.
  std::expected<std::uint64_t, WireErrorKind> count() noexcept { return varint<std::uint64_t>(); }
  template <class T>
  std::size_t reserve_for(std::uint64_t n) const noexcept {
    return detail::reserve_hint<T>(n, r_.remaining(), detail::kListReserveBudget);
  }

  // A text's bytes, checked as UTF-8, still in the input: the caller builds the string once.
  std::expected<std::string_view, WireErrorKind> text() {
    auto len = varint<std::uint64_t>();
    if (!len) return wire_fail(len.error());
    auto b = r_.take(*len);
    if (!b) return wire_fail(b.error());
    if (!is_valid_utf8(*b)) return wire_fail(WireErrorKind::BadUtf8);
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }

  WireResult read_groups(std::vector<ContactGroup>& groups) {
    auto n = count();
    if (!n) return wire_fail(n.error());
    groups.reserve(reserve_for<ContactGroup>(*n));
    // Every element takes at least one byte, so a count past the input ends in UnexpectedEnd.
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto id = varint<std::uint32_t>();
      if (!id) return wire_fail(id.error());
      auto name = text();
      if (!name) return wire_fail(name.error());
      // The name built in place: a new short string costs less than an assignment to one.
      ContactGroup& g = groups.emplace_back(ContactGroup{*id, std::string(*name), {}});
      auto m = count();
      if (!m) return wire_fail(m.error());
      if (auto x = read_members(g.members, *m); !x) return x;
    }
    return {};
  }

  // A group's members, straight into the list's one buffer; long lengths are noted with the
  // record's other long varints.
  WireResult read_members(TextList& members, std::uint64_t count) {
    return members.read_texts(r_, count, longer_varint_);
  }

  Reader r_;
  ByteView in_;
  bool longer_varint_ = false;
};

}  // namespace

std::expected<ContactGroups, ProtoError> decode_groups(ByteView in) {
  return GroupsReader(in).read();
}

void forget_oldest_removals(std::map<std::string, std::uint64_t>& removed, std::size_t max) {
  while (removed.size() > max) {
    auto oldest = removed.begin();
    for (auto it = removed.begin(); it != removed.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    removed.erase(oldest);
  }
}

namespace {

bool is_follow_up_key(std::string_view key) noexcept {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), is_hex_digit);
}

}  // namespace

std::expected<void, ErrorKind> validate_follow_ups(const FollowUps& r) noexcept {
  if (r.entries.size() > kFollowUpsMaxEntries) return invalid();
  if (r.removed.size() > kFollowUpsMaxRemoved) return invalid();
  for (const auto& [key, _] : r.entries) {
    if (!is_follow_up_key(key)) return invalid();
  }
  for (const auto& [key, _] : r.removed) {
    if (!is_follow_up_key(key)) return invalid();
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

void record_invite_answer(InviteAnswers& map, std::string_view uid, InviteAnswer answer,
                          std::uint64_t answered_at) {
  const std::string key(uid);
  map.entries.insert_or_assign(key, InviteAnswerEntry{answer, answered_at});
  while (map.entries.size() > kInviteAnswersMaxEntries) {
    auto oldest = map.entries.end();
    for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
      if (it->first == key) continue;
      // Keys run in ascending order, so a strict comparison keeps the smallest UID on a tie.
      if (oldest == map.entries.end() || it->second.answered_at < oldest->second.answered_at)
        oldest = it;
    }
    if (oldest == map.entries.end()) break;
    map.entries.erase(oldest);
  }
}

std::expected<void, ErrorKind> validate_contact_notes(const ContactNotes& r) noexcept {
  if (r.entries.size() > kContactNotesMaxEntries) return invalid();
  for (const auto& [key, note] : r.entries) {
    if (key.size() > kContactNoteKeyMaxBytes) return invalid();
    if (!plain_text_within(note.nickname, kNicknameMaxChars, false)) return invalid();
    if (!plain_text_within(note.notes, kNotesMaxChars, true)) return invalid();
  }
  if (r.removed.size() > kContactNotesMaxRemoved) return invalid();
  for (const auto& [key, stamp] : r.removed) {
    if (key.size() > kContactNoteKeyMaxBytes) return invalid();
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
