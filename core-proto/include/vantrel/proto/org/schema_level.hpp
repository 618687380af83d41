#pragma once
// The schema level of the organisation policy document: how many of its sections are on the
// wire (8 to 11). Nothing on the wire names it, so writer and reader must agree; every reader and
// writer of a record that contains a document takes the level as an explicit argument.
//
// A type whose byte form depends on the level specialises `LevelledCodec<T>`:
//
//   template <class Sink> static WireResult encode(Sink&, const T&, SchemaLevel);
//   static WireResult decode(Reader&, T&, SchemaLevel);
//
// `encode_at` / `decode_at` then walk any record, option, variant or bounded list that contains
// such a type, pass the level down, and hand every other value to the plain codec. A record that
// contains a document has no plain codec at all (the document has none), so it cannot be written
// or read without a level by mistake.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

enum class SchemaLevel : std::uint8_t { L8 = 8, L9 = 9, L10 = 10, L11 = 11 };

// The level every writer uses unless told otherwise.
inline constexpr SchemaLevel kCurrentSchemaLevel = SchemaLevel::L11;
// The order in which a reader of a record of unknown level tries the levels.
inline constexpr std::array<SchemaLevel, 4> kSchemaRetryOrder = {SchemaLevel::L11, SchemaLevel::L10,
                                                                 SchemaLevel::L9, SchemaLevel::L8};

constexpr std::uint8_t schema_level_number(SchemaLevel l) noexcept {
  return static_cast<std::uint8_t>(l);
}
// 8 to 11, else none.
std::optional<SchemaLevel> schema_level_from_number(unsigned n) noexcept;

template <class T>
struct LevelledCodec {
  static constexpr bool undefined = true;
};
template <class T>
concept HasLevelledCodec = !requires {
  LevelledCodec<T>::undefined;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsBoundedList : std::false_type {};
template <class T, std::size_t N>
struct IsBoundedList<BoundedList<T, N>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
constexpr bool level_dependent() noexcept;

struct LevelDependentFields {
  template <class... Fs>
  auto operator()(const Fs&...) const {
    return std::bool_constant<(level_dependent<Fs>() || ...)>{};
  }
};

template <class T>
constexpr bool variant_level_dependent(std::type_identity<T>) noexcept {
  return false;
}
template <class... Ts>
constexpr bool variant_level_dependent(std::type_identity<std::variant<Ts...>>) noexcept {
  return (level_dependent<Ts>() || ...);
}

// True for the types whose bytes depend on the level, directly or through a part.
template <class T>
constexpr bool level_dependent() noexcept {
  if constexpr (HasLevelledCodec<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsBoundedList<T>::value) {
    return level_dependent<typename T::value_type>();
  } else if constexpr (IsVariant<T>::value) {
    return variant_level_dependent(std::type_identity<T>{});
  } else if constexpr (WireRecord<T> && !HasCodec<T>) {
    return decltype(std::declval<const T&>().visit_fields(LevelDependentFields{}))::value;
  } else {
    return false;
  }
}

}  // namespace detail

template <class Sink, class T>
WireResult encode_at(Sink& s, const T& v, SchemaLevel level);
template <class T>
WireResult decode_at(Reader& r, T& v, SchemaLevel level);

namespace detail {

template <class V, std::size_t... I>
WireResult decode_variant_at(Reader& r, V& v, std::uint32_t idx, SchemaLevel level,
                             std::index_sequence<I...>) {
  WireErrorKind err{};
  bool ok = true;
  (void)((I == idx ? (ok = step(decode_at(r, v.template emplace<I>(), level), err), true)
                   : false) ||
         ...);
  return steps_result(ok, err);
}

}  // namespace detail

template <class Sink, class T>
WireResult encode_at(Sink& s, const T& v, SchemaLevel level) {
  if constexpr (!detail::level_dependent<T>()) {
    return encode_value(s, v);
  } else if constexpr (HasLevelledCodec<T>) {
    return LevelledCodec<T>::encode(s, v, level);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return put_byte(s, 0);
    if (auto x = put_byte(s, 1); !x) return x;
    return encode_at(s, *v, level);
  } else if constexpr (detail::IsBoundedList<T>::value) {
    if (auto x = put_varint(s, v.size()); !x) return x;
    for (const auto& e : v) {
      if (auto x = encode_at(s, e, level); !x) return x;
    }
    return {};
  } else if constexpr (detail::IsVariant<T>::value) {
    if (auto x = put_varint(s, static_cast<std::uint32_t>(v.index())); !x) return x;
    return std::visit([&](const auto& alt) { return encode_at(s, alt, level); }, v);
  } else {
    return v.visit_fields([&](const auto&... f) {
      WireErrorKind err{};
      const bool ok = (detail::step(encode_at(s, f, level), err) && ...);
      return detail::steps_result(ok, err);
    });
  }
}

template <class T>
WireResult decode_at(Reader& r, T& v, SchemaLevel level) {
  if constexpr (!detail::level_dependent<T>()) {
    return decode_value(r, v);
  } else if constexpr (HasLevelledCodec<T>) {
    return LevelledCodec<T>::decode(r, v, level);
  } else if constexpr (detail::IsOptional<T>::value) {
    auto tag = r.byte();
    if (!tag) return wire_fail(tag.error());
    if (*tag == 0) {
      v.reset();
      return {};
    }
    if (*tag != 1) return wire_fail(WireErrorKind::BadOption);
    return decode_at(r, v.emplace(), level);
  } else if constexpr (detail::IsBoundedList<T>::value) {
    // The bounded-list rule: a count over the bound is refused at once only when the input left
    // could hold it; otherwise elements are read until the input ends or the bound is passed.
    using E = typename T::value_type;
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    if (*count <= r.remaining() && !check_max_len(*count, T::max_len))
      return wire_fail(WireErrorKind::Custom);
    std::vector<E> items;
    items.reserve(detail::reserve_hint<E>(*count, r.remaining(), detail::kBoundedListReserveBudget,
                                          T::max_len));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (i == T::max_len) return wire_fail(WireErrorKind::TooMany);
      E e{};
      if (auto x = decode_at(r, e, level); !x) return x;
      items.push_back(std::move(e));
    }
    v = *T::from(std::move(items));
    return {};
  } else if constexpr (detail::IsVariant<T>::value) {
    auto idx = r.varint<std::uint32_t>();
    if (!idx) return wire_fail(idx.error());
    if (*idx >= std::variant_size_v<T>) return wire_fail(WireErrorKind::Custom);
    return detail::decode_variant_at(r, v, *idx, level,
                                     std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    WireResult res = v.visit_fields([&](auto&... f) {
      WireErrorKind err{};
      const bool ok = (detail::step(decode_at(r, f, level), err) && ...);
      return detail::steps_result(ok, err);
    });
    if constexpr (requires { v.validate_wire(); }) {
      if (res) return v.validate_wire();
    }
    return res;
  }
}

// A large level-dependent record's codec compiled once, in the record's own source file, instead
// of in every file that reads or writes it: VANTREL_EXTERN_LEVELLED_CODEC(T); after the record in
// its header and VANTREL_INSTANTIATE_LEVELLED_CODEC(T); in its source file, both in namespace
// vantrel::proto.
#define VANTREL_LEVELLED_CODEC_INSTANCES_(kw, T)                                           \
  kw template WireResult encode_at<BufferSink, T>(BufferSink&, const T&, SchemaLevel);     \
  kw template WireResult encode_at<SizeSink, T>(SizeSink&, const T&, SchemaLevel);         \
  kw template WireResult encode_at<ExpectReader, T>(ExpectReader&, const T&, SchemaLevel); \
  kw template WireResult decode_at<T>(Reader&, T&, SchemaLevel)
#define VANTREL_EXTERN_LEVELLED_CODEC(T) VANTREL_LEVELLED_CODEC_INSTANCES_(extern, T)
#define VANTREL_INSTANTIATE_LEVELLED_CODEC(T) VANTREL_LEVELLED_CODEC_INSTANCES_(, T)

// A value read and written at the compile-time level L: lets the whole-record entry points of the
// codec (envelope, end and canonical checks) serve level-dependent records unchanged.
template <class T, SchemaLevel L>
struct AtLevel {
  T value{};
};

template <class T, SchemaLevel L>
struct Codec<AtLevel<T, L>> {
  template <class Sink>
  static WireResult encode(Sink& s, const AtLevel<T, L>& v) {
    return encode_at(s, v.value, L);
  }
  static WireResult decode(Reader& r, AtLevel<T, L>& v) { return decode_at(r, v.value, L); }
};

// Calls f(std::integral_constant<SchemaLevel, level>{}).
template <class F>
decltype(auto) with_schema_level(SchemaLevel level, F&& f) {
  switch (level) {
    case SchemaLevel::L8:
      return f(std::integral_constant<SchemaLevel, SchemaLevel::L8>{});
    case SchemaLevel::L9:
      return f(std::integral_constant<SchemaLevel, SchemaLevel::L9>{});
    case SchemaLevel::L10:
      return f(std::integral_constant<SchemaLevel, SchemaLevel::L10>{});
    case SchemaLevel::L11:
      break;
  }
  return f(std::integral_constant<SchemaLevel, SchemaLevel::L11>{});
}

namespace detail {
// `v` written at `level` after the version 0 when `versioned`, in one allocation (the size is
// counted first: these records carry many keys).
template <class T>
std::expected<Bytes, ProtoError> write_at(const T& v, SchemaLevel level, bool versioned) {
  SizeSink size;
  if (auto x = encode_at(size, v, level); !x) return std::unexpected(ProtoError::encode());
  Bytes out;
  out.reserve(size.size() + (versioned ? 1 : 0));
  if (versioned) out.push_back(0x00);
  BufferSink sink(out);
  if (auto x = encode_at(sink, v, level); !x) return std::unexpected(ProtoError::encode());
  return out;
}
}  // namespace detail

// The version 0, then `v` written at `level`.
template <class T>
std::expected<Bytes, ProtoError> encode_versioned_at(const T& v, SchemaLevel level) {
  return detail::write_at(v, level, true);
}

// `v` written at `level`, without an envelope.
template <class T>
std::expected<Bytes, ProtoError> encode_at_level(const T& v, SchemaLevel level) {
  return detail::write_at(v, level, false);
}

// The versioned read (version 0, the fields, nothing after them, the canonical check) at `level`.
template <class T>
std::expected<T, ProtoError> decode_versioned_at(ByteView in, SchemaLevel level) {
  return with_schema_level(level, [&](auto l) -> std::expected<T, ProtoError> {
    auto r = decode_versioned<AtLevel<T, decltype(l)::value>>(in);
    if (!r) return std::unexpected(r.error());
    return std::move(r->value);
  });
}

// The same without an envelope.
template <class T>
std::expected<T, ProtoError> decode_canonical_at(ByteView in, SchemaLevel level) {
  return with_schema_level(level, [&](auto l) -> std::expected<T, ProtoError> {
    auto r = decode_canonical<AtLevel<T, decltype(l)::value>>(in);
    if (!r) return std::unexpected(r.error());
    return std::move(r->value);
  });
}

// The versioned read at levels 11, 10, 9 and 8 in turn; the first that succeeds wins, else the
// error of the level-11 attempt.
template <class T>
std::expected<T, ProtoError> decode_versioned_any_level(ByteView in) {
  std::optional<ProtoError> first;
  for (SchemaLevel level : kSchemaRetryOrder) {
    auto r = decode_versioned_at<T>(in, level);
    if (r) return r;
    if (!first) first = r.error();
  }
  return std::unexpected(*first);
}

}  // namespace vantrel::proto
