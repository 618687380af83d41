#include "vantrel/proto/encoding/text_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::proto {

namespace {

// The bytes of a block with room for `ends` ends and `bytes` bytes of text.
std::size_t block_size(std::size_t ends, std::size_t bytes) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (ends > (most - bytes) / sizeof(std::size_t)) throw std::bad_array_new_length();
  return ends * sizeof(std::size_t) + bytes;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080;

// Copies `len` bytes, from one word's size to two words', as two overlapping words, and answers
// the two ORed together.
template <class Word>
std::uint64_t copy_two_words(char* out, const std::uint8_t* in, std::size_t len) noexcept {
  Word a;
  Word b;
  std::memcpy(&a, in, sizeof(Word));
  std::memcpy(&b, in + len - sizeof(Word), sizeof(Word));
  std::memcpy(out, &a, sizeof(Word));
  std::memcpy(out + len - sizeof(Word), &b, sizeof(Word));
  return a | b;
}

// Copies a text into place with whole-word loads and stores where it is short, the common case,
// and answers a value with a high bit set when one of its bytes has it (overlapping loads see
// some bytes twice, which does not matter); a long text is copied by memcpy and answers a high
// bit, so that the texts are then checked byte by byte.
inline std::uint64_t copy_text(char* out, const std::uint8_t* in, std::size_t len) noexcept {
#if defined(__SSE2__)
  if (len >= 16) {
    if (len > 256) {
      std::memcpy(out, in, len);
      return kHighBits;
    }
    __m128i seen = _mm_setzero_si128();
    std::size_t i = 0;
    do {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), w);
      seen = _mm_or_si128(seen, w);
      i += 16;
    } while (i + 16 <= len);
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + len - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + len - 16), w);
    return _mm_movemask_epi8(_mm_or_si128(seen, w)) != 0 ? kHighBits : 0;
  }
#else
  if (len > 16) {
    std::memcpy(out, in, len);
    return kHighBits;
  }
#endif
  if (len >= 8) return copy_two_words<std::uint64_t>(out, in, len);
  if (len >= 4) return copy_two_words<std::uint32_t>(out, in, len);
  if (len == 0) return 0;
  const std::uint8_t first = in[0];
  const std::uint8_t middle = in[len / 2];
  const std::uint8_t last = in[len - 1];
  out[0] = static_cast<char>(first);
  out[len / 2] = static_cast<char>(middle);
  out[len - 1] = static_cast<char>(last);
  return first | middle | last;
}

// Whether texts back to back, each ending where `ends` says, are each valid UTF-8.
bool texts_are_utf8(const char* bytes, const std::size_t* ends, std::size_t count) noexcept {
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (ends[i] != start && (static_cast<std::uint8_t>(bytes[start]) & 0xC0) == 0x80) return false;
    start = ends[i];
  }
  return is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), start));
}

// Reads the length at `pos` and checks that its text is in the input: `pos` then stands at the
// text and `len` holds its size. A length written longer than its shortest form sets
// `long_length`.
inline WireResult next_length(ByteView in, std::size_t& pos, bool& long_length, std::size_t& len) {
  const std::size_t size = in.size();
  if (pos < size && in[pos] < 0x80) {
    len = in[pos++];
  } else {
    Reader at(in.subspan(pos));
    auto v = at.varint<std::uint64_t>();
    if (!v) return wire_fail(v.error());
    // Several bytes (the first has its high bit set): the shortest form ends in a non-zero byte.
    pos += at.position();
    if (in[pos - 1] == 0) long_length = true;
    if (*v > size - pos) return wire_fail(WireErrorKind::UnexpectedEnd);
    len = static_cast<std::size_t>(*v);
    return {};
  }
  if (len > size - pos) return wire_fail(WireErrorKind::UnexpectedEnd);
  return {};
}

}  // namespace

TextList::TextList(const TextList& other) {
  if (other.count_ != 0) {
    reallocate(other.count_, other.byte_count());
    std::memcpy(block_, other.block_, other.count_ * sizeof(std::size_t));
    std::memcpy(chars(), other.chars(), other.byte_count());
    count_ = other.count_;
  }
}

TextList& TextList::operator=(const TextList& other) {
  if (this != &other) {
    TextList copy(other);
    swap(copy);
  }
  return *this;
}

bool operator==(const TextList& a, const TextList& b) noexcept {
  if (a.count_ != b.count_) return false;
  if (a.count_ == 0) return true;
  return std::memcmp(a.block_, b.block_, a.count_ * sizeof(std::size_t)) == 0 &&
         std::memcmp(a.chars(), b.chars(), a.byte_count()) == 0;
}

void TextList::release() noexcept {
  if (block_ != nullptr) {
    ::operator delete(block_);
    block_ = nullptr;
  }
}

void TextList::reallocate(std::size_t ends, std::size_t bytes) {
  auto* const next = static_cast<std::size_t*>(::operator new(block_size(ends, bytes)));
  const std::size_t used = byte_count();
  if (count_ != 0) {
    std::memcpy(next, block_, count_ * sizeof(std::size_t));
    std::memcpy(reinterpret_cast<char*>(next + ends), chars(), used);
  }
  release();
  block_ = next;
  ends_room_ = ends;
  bytes_room_ = bytes;
}

void TextList::reserve(std::size_t count, std::size_t bytes) {
  const std::size_t used = byte_count();
  if (count > ends_room_ - count_ || bytes > bytes_room_ - used) {
    reallocate(std::max(ends_room_, count_ + count), std::max(bytes_room_, used + bytes));
  }
}

void TextList::grow_for(std::size_t text_bytes) {
  const std::size_t used = byte_count();
  std::size_t ends = ends_room_;
  if (count_ == ends) ends = std::max<std::size_t>(4, ends * 2);
  std::size_t bytes = bytes_room_;
  if (text_bytes > bytes - used) bytes = std::max(bytes * 2, used + text_bytes);
  reallocate(ends, bytes);
}

WireResult TextList::read_texts(Reader& r, std::uint64_t count, bool& long_length) {
  clear();
  const ByteView in = r.rest();
  const std::uint8_t* const base = in.data();

  // The lengths, each checked against the input: how many texts can be read, and their bytes.
  // Every text takes at least one byte, so a count past the input stops at its end.
  std::size_t pos = 0;
  std::size_t bytes = 0;
  std::size_t texts = 0;
  WireResult failed;
  for (; texts < count; ++texts) {
    std::size_t len;
    if (auto x = next_length(in, pos, long_length, len); !x) {
      failed = x;
      break;
    }
    pos += len;
    bytes += len;
  }

  // One block of exactly their size unless the list's own block has room; then each text's end
  // and bytes, the lengths read again (already checked, so the plain form of the varint).
  if (texts > ends_room_ || bytes > bytes_room_) reallocate(texts, bytes);
  char* const out = chars();
  std::uint64_t seen = 0;  // the texts' bytes ORed together, or a high bit when one was long
  std::size_t at = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < texts; ++i) {
    std::size_t len = base[at++];
    if (len >= 0x80) {
      len &= 0x7F;
      for (unsigned shift = 7;; shift += 7) {
        const std::uint8_t b = base[at++];
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (b < 0x80) break;
      }
    }
    seen |= copy_text(out + end, base + at, len);
    at += len;
    end += len;
    block_[i] = end;
  }
  count_ = texts;
  (void)r.take(pos);

  // Texts of ASCII alone are valid. Otherwise texts back to back are each valid exactly when the
  // whole is valid and none starts with a continuation byte: a valid text never does, and in a
  // valid whole every other byte is part of a character that starts where it should. The texts
  // before a failed length are checked first, so the first error is that of reading the texts
  // one by one.
  if ((seen & kHighBits) != 0 && !texts_are_utf8(out, block_, texts)) {
    return wire_fail(WireErrorKind::BadUtf8);
  }
  return failed;
}

}  // namespace vantrel::proto
