#pragma once
// Fields with an upper bound, part of their type: a value in memory always satisfies it.
// The bound is checked when a value is built and when it is read; encoding writes the plain
// value, exactly like the unbounded form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// Removes leading and trailing Unicode White_Space from a UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

// A UTF-8 text of at most N bytes.
template <std::size_t N>
class BoundedString {
 public:
  static constexpr std::size_t max_len = N;
  BoundedString() = default;

  // Takes an owned text over unchanged.
  static std::expected<BoundedString, LengthError> from(std::string s) {
    if (auto c = check_max_len(s.size(), N); !c) return std::unexpected(c.error());
    return BoundedString(std::move(s));
  }
  // Copies borrowed text.
  static std::expected<BoundedString, LengthError> copy(std::string_view s) {
    if (auto c = check_max_len(s.size(), N); !c) return std::unexpected(c.error());
    return BoundedString(std::string(s));
  }
  // A text typed into a settings form: white space trimmed first; a failure is invalid_settings.
  static std::expected<BoundedString, ErrorKind> trimmed(std::string_view s) {
    const std::string_view t = trim_white_space(s);
    if (!check_max_len(t.size(), N)) return std::unexpected(ErrorKind::InvalidSettings);
    return BoundedString(std::string(t));
  }

  const std::string& str() const noexcept { return v_; }
  std::string_view view() const noexcept { return v_; }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  std::string into_string() && { return std::move(v_); }

  friend bool operator==(const BoundedString&, const BoundedString&) = default;
  friend auto operator<=>(const BoundedString&, const BoundedString&) = default;

 private:
  explicit BoundedString(std::string s) : v_(std::move(s)) {}
  template <class, class>
  friend struct Codec;
  std::string v_;
};

// A byte string of at most N bytes, held in a vector over `Alloc` (a wiping allocator keeps
// secret values from outliving their owner in freed memory).
template <std::size_t N, class Alloc = std::allocator<std::uint8_t>>
class BoundedBytes {
 public:
  static constexpr std::size_t max_len = N;
  using storage_type = std::vector<std::uint8_t, Alloc>;
  BoundedBytes() = default;

  static std::expected<BoundedBytes, LengthError> from(storage_type b) {
    if (auto c = check_max_len(b.size(), N); !c) return std::unexpected(c.error());
    return BoundedBytes(std::move(b));
  }
  static std::expected<BoundedBytes, LengthError> copy(ByteView b) {
    if (auto c = check_max_len(b.size(), N); !c) return std::unexpected(c.error());
    return BoundedBytes(storage_type(b.begin(), b.end()));
  }

  const storage_type& bytes() const noexcept { return v_; }
  ByteView view() const noexcept { return v_; }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  storage_type into_bytes() && { return std::move(v_); }

  friend bool operator==(const BoundedBytes&, const BoundedBytes&) = default;
  friend auto operator<=>(const BoundedBytes&, const BoundedBytes&) = default;

 private:
  explicit BoundedBytes(storage_type b) : v_(std::move(b)) {}
  template <class, class>
  friend struct Codec;
  storage_type v_;
};

// A list of at most N elements.
template <class T, std::size_t N>
class BoundedList {
 public:
  static constexpr std::size_t max_len = N;
  using value_type = T;
  BoundedList() = default;

  static std::expected<BoundedList, LengthError> from(std::vector<T> v) {
    if (auto c = check_max_len(v.size(), N); !c) return std::unexpected(c.error());
    return BoundedList(std::move(v));
  }

  const std::vector<T>& items() const noexcept { return v_; }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  auto begin() const noexcept { return v_.begin(); }
  auto end() const noexcept { return v_.end(); }
  const T& operator[](std::size_t i) const noexcept { return v_[i]; }
  std::vector<T> into_vector() && { return std::move(v_); }

  // Appends when there is room; else the element is refused with the bound error.
  std::expected<void, LengthError> push(T e) {
    if (auto c = check_max_len(v_.size() + 1, N); !c) return std::unexpected(c.error());
    v_.push_back(std::move(e));
    return {};
  }

  friend bool operator==(const BoundedList&, const BoundedList&) = default;

 private:
  explicit BoundedList(std::vector<T> v) : v_(std::move(v)) {}
  template <class, class>
  friend struct Codec;
  std::vector<T> v_;
};

template <std::size_t N>
struct Codec<BoundedString<N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const BoundedString<N>& v) {
    return detail::write_text(s, v.v_);
  }
  // Order of checks: length varint, UnexpectedEnd, BadUtf8, then the bound (Custom).
  static WireResult decode(Reader& r, BoundedString<N>& v) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    if (!is_valid_utf8(*b)) return wire_fail(WireErrorKind::BadUtf8);
    if (!check_max_len(b->size(), N)) return wire_fail(WireErrorKind::Custom);
    v.v_.assign(reinterpret_cast<const char*>(b->data()), b->size());
    return {};
  }
};

template <std::size_t N, class Alloc>
struct Codec<BoundedBytes<N, Alloc>> {
  template <class Sink>
  static WireResult encode(Sink& s, const BoundedBytes<N, Alloc>& v) {
    return detail::write_len_prefixed(s, ByteView(v.v_.data(), v.v_.size()));
  }
  static WireResult decode(Reader& r, BoundedBytes<N, Alloc>& v) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    if (!check_max_len(b->size(), N)) return wire_fail(WireErrorKind::Custom);
    v.v_.assign(b->begin(), b->end());
    return {};
  }
};

template <class T, std::size_t N>
struct Codec<BoundedList<T, N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const BoundedList<T, N>& v) {
    return encode_value(s, v.v_);
  }
  // A count over N is refused at once only when the input left could hold it; otherwise the
  // elements are read until the input ends (UnexpectedEnd) or N were read (TooMany).
  static WireResult decode(Reader& r, BoundedList<T, N>& v) {
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    v.v_.clear();
    if (*count <= r.remaining() && !check_max_len(*count, N)) {
      return wire_fail(WireErrorKind::Custom);
    }
    v.v_.reserve(
        detail::reserve_hint<T>(*count, r.remaining(), detail::kBoundedListReserveBudget, N));
    return detail::read_elements(r, *count, N, v.v_);
  }
};

// The generic bounded readers, by bound.
template <std::size_t N>
std::expected<BoundedString<N>, WireErrorKind> decode_string_max(Reader& r) {
  BoundedString<N> v;
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return v;
}
template <std::size_t N>
std::expected<BoundedBytes<N>, WireErrorKind> decode_bytes_max(Reader& r) {
  BoundedBytes<N> v;
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return v;
}
template <class T, std::size_t N>
std::expected<BoundedList<T, N>, WireErrorKind> decode_list_max(Reader& r) {
  BoundedList<T, N> v;
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return v;
}

inline auto decode_string_max32(Reader& r) { return decode_string_max<32>(r); }
inline auto decode_string_max47(Reader& r) { return decode_string_max<47>(r); }
inline auto decode_string_max120(Reader& r) { return decode_string_max<120>(r); }
inline auto decode_string_max320(Reader& r) { return decode_string_max<320>(r); }
inline auto decode_string_max512(Reader& r) { return decode_string_max<512>(r); }
inline auto decode_string_max998(Reader& r) { return decode_string_max<998>(r); }
inline auto decode_string_max8000(Reader& r) { return decode_string_max<8000>(r); }
inline auto decode_string_max10mib(Reader& r) { return decode_string_max<10485760>(r); }
inline auto decode_bytes_max1088(Reader& r) { return decode_bytes_max<1088>(r); }
inline auto decode_bytes_max4096(Reader& r) { return decode_bytes_max<4096>(r); }
inline auto decode_bytes_max65536(Reader& r) { return decode_bytes_max<65536>(r); }
inline auto decode_bytes_max256k(Reader& r) { return decode_bytes_max<262144>(r); }
inline auto decode_bytes_max1020k(Reader& r) { return decode_bytes_max<1044480>(r); }
inline auto decode_bytes_max1mib(Reader& r) { return decode_bytes_max<1048576>(r); }
inline auto decode_bytes_max1mib16(Reader& r) { return decode_bytes_max<1048592>(r); }

// The next element of a fixed-length sequence of optional byte strings of at most 4,096 bytes.
inline auto next_opt_bytes_max4096(Reader& r, std::uint64_t& fields_left) {
  return next_option<BoundedBytes<4096>>(r, fields_left);
}

// Bounded constructors.
template <class T>
auto bounded_list1024(std::vector<T> v) {
  return BoundedList<T, 1024>::from(std::move(v));
}
template <class T>
auto bounded_list4(std::vector<T> v) {
  return BoundedList<T, 4>::from(std::move(v));
}
inline auto bounded_bytes64(ByteView b) { return BoundedBytes<64>::copy(b); }

}  // namespace vantrel::proto
