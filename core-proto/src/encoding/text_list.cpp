#include "vantrel/proto/encoding/text_list.hpp"

#include <cstring>

namespace vantrel::proto {

WireResult TextList::read_texts(Reader& r, std::uint64_t count, bool& long_length) {
  clear();
  const ByteView in = r.rest();
  const std::uint8_t* const base = in.data();
  const std::size_t size = in.size();
  ends_.reserve(detail::reserve_hint<std::size_t>(count, size, detail::kListReserveBudget));

  // The lengths, each checked against the input; where each text will end in the buffer.
  std::size_t pos = 0;
  std::size_t bytes = 0;
  WireResult failed;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t len;
    if (pos < size && base[pos] < 0x80) {
      len = base[pos++];
    } else {
      Reader at(in.subspan(pos));
      auto v = at.varint<std::uint64_t>();
      if (!v) {
        failed = wire_fail(v.error());
        break;
      }
      // Several bytes (the first has its high bit set): the shortest form ends in a non-zero byte.
      pos += at.position();
      if (base[pos - 1] == 0) long_length = true;
      len = *v;
    }
    if (len > size - pos) {
      failed = wire_fail(WireErrorKind::UnexpectedEnd);
      break;
    }
    pos += static_cast<std::size_t>(len);
    bytes += static_cast<std::size_t>(len);
    ends_.push_back(bytes);
  }

  // The texts copied into a buffer of exactly their size, their lengths already checked.
  bytes_.resize(bytes);
  char* const out = bytes_.data();
  bool starts_inside = false;
  std::size_t at = 0;
  std::size_t start = 0;
  for (const std::size_t end : ends_) {
    while (base[at] & 0x80) ++at;  // the length's leading bytes
    ++at;
    const std::size_t len = end - start;
    if (len != 0) {
      if ((base[at] & 0xC0) == 0x80) starts_inside = true;
      std::memcpy(out + start, base + at, len);
    }
    at += len;
    start = end;
  }
  (void)r.take(pos);

  // Texts back to back are each valid exactly when the whole is valid and none starts with a
  // continuation byte: a valid text never does, and in a valid whole every other byte is part of
  // a character that starts where it should. The texts before a failed length are checked first,
  // so the first error is that of reading the texts one by one.
  const ByteView texts(reinterpret_cast<const std::uint8_t*>(out), bytes);
  if (starts_inside || !is_valid_utf8(texts)) return wire_fail(WireErrorKind::BadUtf8);
  return failed;
}

}  // namespace vantrel::proto
