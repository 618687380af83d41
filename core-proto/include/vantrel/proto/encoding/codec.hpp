#pragma once
// One serialisation per type, written once as a template over a sink. The same code writes a
// value into a growable buffer (the encoder) and compares it with received bytes (the check
// writer of the canonical check), so the two can never disagree. A decoder reads over a Reader.
//
// A record is a plain struct that lists its fields once:
//
//   struct Sample {
//     std::uint32_t id = 0;
//     BoundedString<32> name;
//     std::optional<Bytes> blob;
//     VANTREL_FIELDS(id, name, blob)
//     friend bool operator==(const Sample&, const Sample&) = default;
//   };
//
// and then has encode_versioned / decode_versioned, encode / decode_canonical and every check
// writer for free. A record may add `WireResult validate_wire() const` for rules of its own type
// (refuse with WireErrorKind::Custom); it runs after the fields are read. Types with a byte form
// of their own specialise `Codec<T>` with `encode(Sink&, const T&)` and `decode(Reader&, T&)`.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {

using Id16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

// Declares the fields of a record in their wire order.
#define VANTREL_FIELDS(...)          \
  using wire_record_tag = void;      \
  template <class F_>                \
  auto visit_fields(F_&& f_) {       \
    return f_(__VA_ARGS__);          \
  }                                  \
  template <class F_>                \
  auto visit_fields(F_&& f_) const { \
    return f_(__VA_ARGS__);          \
  }

// Declares a field-less enumeration whose variants run from 0 to `last`; an index past `last` is
// refused with Custom. Place it in the enumeration's own namespace.
#define VANTREL_WIRE_ENUM(Enum, last)                                          \
  [[maybe_unused]] constexpr std::uint32_t wire_variant_count(Enum) noexcept { \
    return static_cast<std::uint32_t>(Enum::last) + 1;                         \
  }

template <class T, class Enable = void>
struct Codec {
  static constexpr bool undefined = true;
};

template <class T>
concept HasCodec = !requires {
  Codec<T>::undefined;
};

template <class T>
concept WireRecord = requires {
  typename T::wire_record_tag;
};

template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T e) {
  { wire_variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <class>
inline constexpr bool wire_always_false = false;

template <class Sink, class T>
WireResult encode_value(Sink& s, const T& v);
template <class T>
WireResult decode_value(Reader& r, T& v);

namespace detail {
// One step of a field sequence: true to go on, else the failure is kept in `err`.
inline bool step(const WireResult& r, WireErrorKind& err) noexcept {
  if (r) return true;
  err = r.error();
  return false;
}
inline WireResult steps_result(bool ok, WireErrorKind err) noexcept {
  if (ok) return {};
  return wire_fail(err);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------

template <class Sink, class T>
WireResult encode_value(Sink& s, const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::encode(s, v);
  } else if constexpr (WireRecord<T>) {
    return v.visit_fields([&s](const auto&... f) {
      WireErrorKind err{};
      const bool ok = (detail::step(encode_value(s, f), err) && ...);
      return detail::steps_result(ok, err);
    });
  } else if constexpr (WireEnum<T>) {
    return put_varint(s, static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_empty_v<T>) {
    return {};
  } else {
    static_assert(wire_always_false<T>, "no wire form for this type");
  }
}

template <class T>
WireResult decode_value(Reader& r, T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::decode(r, v);
  } else if constexpr (WireRecord<T>) {
    WireResult res = v.visit_fields([&r](auto&... f) {
      WireErrorKind err{};
      const bool ok = (detail::step(decode_value(r, f), err) && ...);
      return detail::steps_result(ok, err);
    });
    if constexpr (requires { v.validate_wire(); }) {
      if (res) return v.validate_wire();
    }
    return res;
  } else if constexpr (WireEnum<T>) {
    auto idx = r.varint<std::uint32_t>();
    if (!idx) return wire_fail(idx.error());
    if (*idx >= wire_variant_count(T{})) return wire_fail(WireErrorKind::Custom);
    v = static_cast<T>(*idx);
    return {};
  } else if constexpr (std::is_empty_v<T>) {
    return {};
  } else {
    static_assert(wire_always_false<T>, "no wire form for this type");
  }
}

namespace detail {
// One value read at the reader's position, as the named field readers give it.
template <class T>
std::expected<T, WireErrorKind> read_value(Reader& r) {
  T v{};
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return v;
}
}  // namespace detail

// The check writer of any value: its encoder run against the ExpectReader.
template <class T>
WireResult expect_value(ExpectReader& r, const T& v) {
  return encode_value(r, v);
}

// ---------------------------------------------------------------------------------------------
// Built-in forms.

template <>
struct Codec<std::uint8_t> {
  template <class Sink>
  static WireResult encode(Sink& s, std::uint8_t v) {
    return put_byte(s, v);
  }
  static WireResult decode(Reader& r, std::uint8_t& v) {
    auto b = r.byte();
    if (!b) return wire_fail(b.error());
    v = *b;
    return {};
  }
};

template <class U>
struct Codec<
    U, std::enable_if_t<std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> ||
                        std::is_same_v<U, std::uint64_t>>> {
  template <class Sink>
  static WireResult encode(Sink& s, U v) {
    return put_varint(s, v);
  }
  static WireResult decode(Reader& r, U& v) {
    auto x = r.varint<U>();
    if (!x) return wire_fail(x.error());
    v = *x;
    return {};
  }
};

template <>
struct Codec<bool> {
  template <class Sink>
  static WireResult encode(Sink& s, bool v) {
    return put_byte(s, v ? 1 : 0);
  }
  static WireResult decode(Reader& r, bool& v) {
    auto b = r.byte();
    if (!b) return wire_fail(b.error());
    if (*b > 1) return wire_fail(WireErrorKind::BadBool);
    v = *b == 1;
    return {};
  }
};

// Fixed arrays: the elements back to back, no length.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return put_bytes(s, ByteView(v.data(), N));
    } else {
      for (const auto& e : v) {
        if (auto r = encode_value(s, e); !r) return r;
      }
      return {};
    }
  }
  static WireResult decode(Reader& r, std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      auto b = r.take(N);
      if (!b) return wire_fail(b.error());
      std::copy(b->begin(), b->end(), v.begin());
      return {};
    } else {
      for (auto& e : v) {
        if (auto x = decode_value(r, e); !x) return x;
      }
      return {};
    }
  }
};

namespace detail {

// Reads a length prefix and borrows that many bytes (UnexpectedEnd when fewer remain).
inline std::expected<ByteView, WireErrorKind> read_len_prefixed(Reader& r) {
  auto len = r.varint<std::uint64_t>();
  if (!len) return wire_fail(len.error());
  return r.take(*len);
}

template <class Sink>
WireResult write_len_prefixed(Sink& s, ByteView b) {
  if (auto r = put_varint(s, b.size()); !r) return r;
  return put_bytes(s, b);
}

template <class Sink>
WireResult write_text(Sink& s, std::string_view t) {
  // A text that is not UTF-8 could never be read back: refuse to write it.
  if constexpr (!Sink::is_check) {
    if (!is_valid_utf8(t)) return wire_fail(WireErrorKind::CustomWrite);
  }
  return write_len_prefixed(s, as_bytes(t));
}

// How many elements a list decoder may reserve ahead: only when the input left could hold the
// announced count, and then for at most `budget` bytes of elements.
template <class T>
std::size_t reserve_hint(std::uint64_t count, std::size_t remaining, std::size_t budget,
                         std::uint64_t bound = UINT64_MAX) {
  if (count > remaining) return 0;
  const std::size_t by_budget = budget / std::max<std::size_t>(sizeof(T), 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>({count, bound, by_budget}));
}

inline constexpr std::size_t kListReserveBudget = 1u << 20;          // unbounded lists
inline constexpr std::size_t kBoundedListReserveBudget = 64u << 10;  // bounded lists

// Writes the count, then each element with `write_one`.
template <class Sink, class Range, class F>
WireResult write_counted(Sink& s, const Range& range, F&& write_one) {
  if (auto r = put_varint(s, std::size(range)); !r) return r;
  for (const auto& e : range) {
    if (auto r = write_one(e); !r) return r;
  }
  return {};
}

// Reads `count` elements with `read_one`: TooMany once `bound` were read and more are announced.
// An element of no bytes may only repeat while the input left could still hold the count.
template <class F>
WireResult read_counted(Reader& r, std::uint64_t count, std::uint64_t bound, F&& read_one) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == bound) return wire_fail(WireErrorKind::TooMany);
    const std::size_t before = r.position();
    if (auto x = read_one(); !x) return x;
    if (r.position() == before && count - i > r.remaining()) {
      return wire_fail(WireErrorKind::UnexpectedEnd);
    }
  }
  return {};
}

template <class T, class Alloc>
WireResult read_elements(Reader& r, std::uint64_t count, std::uint64_t bound,
                         std::vector<T, Alloc>& out) {
  return read_counted(r, count, bound, [&]() -> WireResult {
    T e{};
    if (auto x = decode_value(r, e); !x) return x;
    out.push_back(std::move(e));
    return {};
  });
}

}  // namespace detail

template <>
struct Codec<std::string> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::string& v) {
    return detail::write_text(s, v);
  }
  static WireResult decode(Reader& r, std::string& v) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    if (!is_valid_utf8(*b)) return wire_fail(WireErrorKind::BadUtf8);
    v.assign(reinterpret_cast<const char*>(b->data()), b->size());
    return {};
  }
};

// A variable-length byte string (a list of bytes has the same form).
template <>
struct Codec<Bytes> {
  template <class Sink>
  static WireResult encode(Sink& s, const Bytes& v) {
    return detail::write_len_prefixed(s, v);
  }
  static WireResult decode(Reader& r, Bytes& v) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    v.assign(b->begin(), b->end());
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::vector<T>& v) {
    return detail::write_counted(s, v, [&s](const T& e) { return encode_value(s, e); });
  }
  static WireResult decode(Reader& r, std::vector<T>& v) {
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    v.clear();
    v.reserve(detail::reserve_hint<T>(*count, r.remaining(), detail::kListReserveBudget));
    return detail::read_elements(r, *count, UINT64_MAX, v);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::optional<T>& v) {
    if (!v) return put_byte(s, 0);
    if (auto r = put_byte(s, 1); !r) return r;
    return encode_value(s, *v);
  }
  static WireResult decode(Reader& r, std::optional<T>& v) {
    auto tag = r.byte();
    if (!tag) return wire_fail(tag.error());
    if (*tag == 0) {
      v.reset();
      return {};
    }
    if (*tag != 1) return wire_fail(WireErrorKind::BadOption);
    v.emplace();
    return decode_value(r, *v);
  }
};

// Maps: entries in strictly ascending key order. The reader takes any order and keeps the last
// value of a repeated key; the canonical check refuses both, since std::map writes them sorted.
template <class K, class V>
struct Codec<std::map<K, V>> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::map<K, V>& m) {
    return detail::write_counted(s, m, [&s](const auto& entry) {
      if (auto r = encode_value(s, entry.first); !r) return r;
      return encode_value(s, entry.second);
    });
  }
  static WireResult decode(Reader& r, std::map<K, V>& m) {
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    m.clear();
    return detail::read_counted(r, *count, UINT64_MAX, [&]() -> WireResult {
      K k{};
      V v{};
      if (auto x = decode_value(r, k); !x) return x;
      if (auto x = decode_value(r, v); !x) return x;
      m.insert_or_assign(std::move(k), std::move(v));
      return {};
    });
  }
};

// Sets: a map without values. The reader takes any order and drops repeats; the canonical check
// refuses both.
template <class K>
struct Codec<std::set<K>> {
  template <class Sink>
  static WireResult encode(Sink& s, const std::set<K>& m) {
    return detail::write_counted(s, m, [&s](const K& k) { return encode_value(s, k); });
  }
  static WireResult decode(Reader& r, std::set<K>& m) {
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    m.clear();
    return detail::read_counted(r, *count, UINT64_MAX, [&]() -> WireResult {
      K k{};
      if (auto x = decode_value(r, k); !x) return x;
      m.insert(std::move(k));
      return {};
    });
  }
};

// Enumerations with fields: the variant's index as a 32-bit varint, then its fields.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  template <class Sink>
  static WireResult encode(Sink& s, const V& v) {
    if (auto r = put_varint(s, static_cast<std::uint32_t>(v.index())); !r) return r;
    return std::visit([&s](const auto& alt) { return encode_value(s, alt); }, v);
  }
  static WireResult decode(Reader& r, V& v) {
    auto idx = r.varint<std::uint32_t>();
    if (!idx) return wire_fail(idx.error());
    if (*idx >= sizeof...(Ts)) return wire_fail(WireErrorKind::Custom);
    return decode_alt(r, v, *idx, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static WireResult decode_alt(Reader& r, V& v, std::uint32_t idx, std::index_sequence<I...>) {
    WireErrorKind err{};
    bool ok = true;
    (void)((I == idx ? (ok = detail::step(decode_value(r, v.template emplace<I>()), err), true)
                     : false) ||
           ...);
    return detail::steps_result(ok, err);
  }
};

// An IP address: 0 and the 4 octets of IPv4, or 1 and the 16 octets of IPv6.
struct IpAddr {
  enum class Family : std::uint8_t { V4 = 0, V6 = 1 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first 4

  static IpAddr v4(std::array<std::uint8_t, 4> o) {
    IpAddr a;
    std::copy(o.begin(), o.end(), a.octets.begin());
    return a;
  }
  static IpAddr v6(std::array<std::uint8_t, 16> o) {
    IpAddr a;
    a.family = Family::V6;
    a.octets = o;
    return a;
  }
  std::size_t size() const { return family == Family::V4 ? 4 : 16; }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

template <>
struct Codec<IpAddr> {
  template <class Sink>
  static WireResult encode(Sink& s, const IpAddr& a) {
    if (auto r = put_varint(s, static_cast<std::uint32_t>(a.family)); !r) return r;
    return put_bytes(s, ByteView(a.octets.data(), a.size()));
  }
  static WireResult decode(Reader& r, IpAddr& a) {
    auto idx = r.varint<std::uint32_t>();
    if (!idx) return wire_fail(idx.error());
    if (*idx > 1) return wire_fail(WireErrorKind::Custom);
    a = IpAddr{};
    a.family = static_cast<IpAddr::Family>(*idx);
    auto b = r.take(a.size());
    if (!b) return wire_fail(b.error());
    std::copy(b->begin(), b->end(), a.octets.begin());
    return {};
  }
};

// ---------------------------------------------------------------------------------------------
// Whole records.

// Appends the encoding of `v` (no version) to `out`; on failure `out` is left as it was.
template <class T>
std::expected<void, ProtoError> encode_into(Bytes& out, const T& v) {
  const std::size_t before = out.size();
  BufferSink sink(out);
  if (auto r = encode_value(sink, v); !r) {
    out.resize(before);
    return std::unexpected(ProtoError::encode());
  }
  return {};
}

template <class T>
std::expected<Bytes, ProtoError> encode(const T& v) {
  Bytes out;
  if (auto r = encode_into(out, v); !r) return std::unexpected(r.error());
  return out;
}

// The bytes a statement is signed over: the label, then the encoding of the signed fields.
template <class... Ts>
std::expected<Bytes, ProtoError> labelled_encoding(std::string_view label, const Ts&... fields) {
  Bytes out(label.begin(), label.end());
  BufferSink sink(out);
  WireErrorKind err{};
  const bool ok = (detail::step(encode_value(sink, fields), err) && ...);
  if (!ok) return std::unexpected(ProtoError::encode());
  return out;
}

// Appends 0x00 (format version 0) and the record to `out` and returns it.
template <class T>
std::expected<std::reference_wrapper<Bytes>, ProtoError> encode_versioned(const T& v, Bytes& out) {
  const std::size_t before = out.size();
  out.push_back(0x00);
  if (auto r = encode_into(out, v); !r) {
    out.resize(before);
    return std::unexpected(r.error());
  }
  return std::ref(out);
}

template <class T>
std::expected<Bytes, ProtoError> encode_versioned(const T& v) {
  Bytes out;
  if (auto r = encode_versioned(v, out); !r) return std::unexpected(r.error());
  return out;
}

namespace detail {

// Steps 3 and 4 of every canonical read: nothing may follow, and writing the value again
// (after `prefix`, if any) must give exactly the input.
template <class T>
std::expected<void, ProtoError> finish_canonical(ByteView in, const Reader& r, const T& v,
                                                 bool versioned) {
  if (!r.at_end()) return std::unexpected(ProtoError::trailing_bytes());
  ExpectReader check(in);
  if (versioned && !check.put_byte(0x00)) return std::unexpected(ProtoError::not_canonical());
  if (auto w = expect_value(check, v); !w) {
    if (w.error() == WireErrorKind::Mismatch) return std::unexpected(ProtoError::not_canonical());
    return std::unexpected(ProtoError::wire_error(w.error()));
  }
  if (!check.at_end()) return std::unexpected(ProtoError::not_canonical());
  return {};
}

}  // namespace detail

// Reads a versioned record into `value` (which the caller keeps on failure, for example to wipe
// a partly read secret record): the version (only 0), the body, nothing after it, and the
// canonical check.
template <class T>
std::expected<void, ProtoError> decode_versioned_into(ByteView in, T& value) {
  {
    Reader head(in);
    auto version = head.varint<std::uint32_t>();
    if (!version) return std::unexpected(ProtoError::wire_error(version.error()));
    if (*version != 0) return std::unexpected(ProtoError::unsupported_version(*version));
  }
  Reader r(in);
  auto version = r.varint<std::uint32_t>();
  if (!version) return std::unexpected(ProtoError::wire_error(version.error()));
  if (*version != 0) return std::unexpected(ProtoError::wire_error(WireErrorKind::Custom));
  if (auto x = decode_value(r, value); !x)
    return std::unexpected(ProtoError::wire_error(x.error()));
  return detail::finish_canonical(in, r, value, true);
}

// Reads a versioned record as decode_versioned_into does. A failed decode leaves nothing behind.
template <class T>
std::expected<T, ProtoError> decode_versioned(ByteView in) {
  T value{};
  if (auto r = decode_versioned_into(in, value); !r) return std::unexpected(r.error());
  return value;
}

// A stored row with a read bound: longer input is refused with the length error unread, the rest
// is read as decode_versioned does.
template <class T>
std::expected<T, ProtoError> decode_versioned_max(ByteView in, std::size_t max_len) {
  if (auto c = check_max_len(in.size(), max_len); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  return decode_versioned<T>(in);
}

// Reads a record without the version envelope (stored forms that carry their own format byte,
// embedded encodings), with the same end and canonical rules.
template <class T>
std::expected<T, ProtoError> decode_canonical(ByteView in) {
  Reader r(in);
  T value{};
  if (auto x = decode_value(r, value); !x)
    return std::unexpected(ProtoError::wire_error(x.error()));
  if (auto c = detail::finish_canonical(in, r, value, false); !c) return std::unexpected(c.error());
  return value;
}

// ---------------------------------------------------------------------------------------------
// Reading records as a counted sequence of optional fields (older layouts that carry their field
// count). `fields_left` is the count still to read; no more fields is the outer nullopt.

template <class T>
std::expected<std::optional<std::optional<T>>, WireErrorKind> next_option(
    Reader& r, std::uint64_t& fields_left) {
  if (fields_left == 0) return std::optional<std::optional<T>>{};
  --fields_left;
  std::optional<T> v;
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return std::optional<std::optional<T>>{std::move(v)};
}

inline auto next_option_string(Reader& r, std::uint64_t& fields_left) {
  return next_option<std::string>(r, fields_left);
}
inline auto next_option_bool(Reader& r, std::uint64_t& fields_left) {
  return next_option<bool>(r, fields_left);
}

// The entries of a list whose count the caller has read: room for at most 1 MiB of entries is
// reserved, and only when the input left could hold the count; a count the input cannot
// satisfy ends in UnexpectedEnd.
template <class T>
std::expected<std::vector<T>, WireErrorKind> decode_entry_list(Reader& r, std::uint64_t count) {
  std::vector<T> out;
  out.reserve(detail::reserve_hint<T>(count, r.remaining(), detail::kListReserveBudget));
  if (auto x = detail::read_elements(r, count, UINT64_MAX, out); !x) return wire_fail(x.error());
  return out;
}

// Named check writers of the shared value kinds.
inline WireResult expect_id16(ExpectReader& r, const Id16& v) { return expect_value(r, v); }
inline WireResult expect_varint_u32(ExpectReader& r, std::uint32_t v) { return expect_value(r, v); }
inline WireResult expect_varint_u64(ExpectReader& r, std::uint64_t v) { return expect_value(r, v); }
inline WireResult expect_str(ExpectReader& r, std::string_view v) {
  return detail::write_len_prefixed(r, as_bytes(v));
}
inline WireResult expect_byte_string(ExpectReader& r, ByteView v) {
  return detail::write_len_prefixed(r, v);
}
inline WireResult expect_opt_bytes(ExpectReader& r, const std::optional<Bytes>& v) {
  return expect_value(r, v);
}
inline WireResult expect_ip_addr(ExpectReader& r, const IpAddr& v) { return expect_value(r, v); }

// Growing-buffer writers that never fail.
inline void encode_varint_u32(Bytes& out, std::uint32_t v) {
  BufferSink s(out);
  (void)put_varint(s, v);
}
inline void encode_varint_u64(Bytes& out, std::uint64_t v) {
  BufferSink s(out);
  (void)put_varint(s, v);
}

}  // namespace vantrel::proto
