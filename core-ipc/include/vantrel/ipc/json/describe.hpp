#pragma once
// Records described once, written and read from that description.
//
// A record is described by a specialisation of `Json<T>` that derives from `Record<T>` and names
// its members in write order:
//
//   template <> struct Json<RecipientView> : Record<RecipientView> {
//     static constexpr std::string_view name = "RecipientView";
//     static constexpr bool refuse_unknown = false;   // optional; unknown keys are skipped
//     static const auto& members() {
//       static constexpr auto m = std::tuple{
//           member("userId", &RecipientView::user_id),
//           member("displayName", &RecipientView::display_name),
//           member("orgAddress", &RecipientView::org_address).omit_absent()};
//       return m;
//     }
//   };
//
// The members are a constant local to a function, not a static data member, so that only the
// units that read or write the record compile the list. `Member` is a literal type: the list is
// built by the compiler, with no guard and no initialiser at run time. A default that is no
// literal value comes from a function (`defaulted_by`).
//
// Each member's JSON kind follows from its C++ type (text, boolean, integer of its width, f64,
// list, map with text keys, a described record or enumeration, std::optional for "or null").
// A member is written always, left out when absent (`omit_absent`) or when equal to its zero
// value (`omit_zero`); it is read as required, with a default when missing (`defaulted`, which
// may differ from the struct's own), or as absent when missing or null (std::optional members).
// `secret()` keeps a member's value out of every error text; `flattened()` writes and reads a
// record member's members directly in the enclosing object. `as_array = true` writes the record
// as an array of its members.
//
// Field-less enumerations derive from `Enum<E>` with `name` and `names()` (the name table in
// variant order). Enumerations with data are std::variant types deriving from `Tagged<V>` with
// `name`, `tag`, `variants` (the tag texts in alternative order) and, for an adjacently tagged
// one, `content` (the key of the data). A type with its own JSON form supplies `write`, `read`
// and `expecting` itself.
//
// Reading walks an object once in input order (an unknown key refused or skipped; a repeat keeps
// the last value at the first position, or, in a header text, is refused), then settles the
// members not seen in entry order; the first failure wins. A record may also be given as an
// array of its members in entry order.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/read_error.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/encoding/enum_names.hpp"

namespace vantrel::ipc {

template <class T>
struct Json;

struct ReadCtx {
  bool refuses_repeats = false;  // a header text: a repeated member is refused
  bool secret = false;           // the value is never echoed
  bool buffered = false;         // inside an internally tagged variant: enumerations take indexes
};

using ReadResult = std::expected<void, ReadError>;

template <class T>
struct JsonCodec {
  static void write(JsonWriter& w, const T& v) { Json<T>::write(w, v); }
  static ReadResult read(JsonRef v, T& out, const ReadCtx& c) { return Json<T>::read(v, out, c); }
  static std::string expecting() { return Json<T>::expecting(); }
};

template <class T>
std::expected<T, ReadError> from_json(JsonRef v) {
  T out{};
  const ReadCtx c{v.doc().refuses_repeats(), false, false};
  if (auto r = JsonCodec<T>::read(v, out, c); !r) return std::unexpected(std::move(r.error()));
  return out;
}
template <class T>
std::expected<T, ReadError> from_json(const Value& v) {
  return from_json<T>(v.root());
}
// A record from a whole JSON text, parsed as a payload.
template <class T>
std::expected<T, ReadError> from_json_text(std::string_view text) {
  auto v = parse_payload(text);
  if (!v) return std::unexpected(ReadError{std::move(v.error().message)});
  return from_json<T>(*v);
}
template <class T>
void write_json(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}
// A record that carries secrets names the room its whole text needs (`Json<T>::text_room`).
template <class T>
concept NamesTextRoom = requires(const T& v) {
  { Json<T>::text_room(v) } -> std::convertible_to<std::size_t>;
};

// The buffer starts with the room the last text of the same type took on this thread (bounded by
// kJsonSizedCapacityMax), so a reply like the one before is written without growing; a record
// that names its room gets at least that, so its text is written without any growth, which would
// leave a partial copy in the released buffer.
template <class T>
std::string to_json(const T& v) {
  static thread_local std::size_t last_size = kJsonInitialCapacity;
  std::size_t room = last_size;
  if constexpr (NamesTextRoom<T>) room = std::max(room, Json<T>::text_room(v));
  JsonWriter w(room);
  write_json(w, v);
  std::string out = w.take();
  last_size = std::min(out.size() + out.size() / 8 + 64, kJsonSizedCapacityMax);
  return out;
}

// ---- plain types ---------------------------------------------------------------------------

template <>
struct JsonCodec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static ReadResult read(JsonRef v, bool& out, const ReadCtx& c) {
    if (v.type() != JsonType::Bool) return std::unexpected(invalid_type(v, c.secret, expecting()));
    out = v.as_bool();
    return {};
  }
  static std::string expecting() { return "a boolean"; }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct JsonCodec<I> {
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static ReadResult read(JsonRef v, I& out, const ReadCtx& c) {
    using L = std::numeric_limits<I>;
    if (v.type() == JsonType::Int) {
      const std::int64_t x = v.as_int();
      bool fits;
      if constexpr (std::is_signed_v<I>) {
        fits = x >= static_cast<std::int64_t>(L::min()) && x <= static_cast<std::int64_t>(L::max());
      } else {
        fits = x >= 0 && static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(L::max());
      }
      if (!fits) return std::unexpected(invalid_value(v, c.secret, expecting()));
      out = static_cast<I>(x);
      return {};
    }
    if (v.type() == JsonType::Uint) {
      if (v.as_uint() > static_cast<std::uint64_t>(L::max())) {
        return std::unexpected(invalid_value(v, c.secret, expecting()));
      }
      out = static_cast<I>(v.as_uint());
      return {};
    }
    return std::unexpected(invalid_type(v, c.secret, expecting()));
  }
  static std::string expecting() { return std::string(detail::integer_name<I>()); }
};

template <class F>
requires std::is_floating_point_v<F>
struct JsonCodec<F> {
  static void write(JsonWriter& w, F v) { w.number(static_cast<double>(v)); }
  static ReadResult read(JsonRef v, F& out, const ReadCtx& c) {
    switch (v.type()) {
      case JsonType::Int:
        out = static_cast<F>(v.as_int());
        return {};
      case JsonType::Uint:
        out = static_cast<F>(v.as_uint());
        return {};
      case JsonType::Double:
        out = static_cast<F>(v.as_double());
        return {};
      default:
        return std::unexpected(invalid_type(v, c.secret, expecting()));
    }
  }
  static std::string expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
};

template <>
struct JsonCodec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static ReadResult read(JsonRef v, std::string& out, const ReadCtx& c) {
    if (v.type() != JsonType::String)
      return std::unexpected(invalid_type(v, c.secret, expecting()));
    out.assign(v.as_string());
    return {};
  }
  static std::string expecting() { return "a string"; }
};

// A secret text: read into wiping memory and never echoed.
template <>
struct JsonCodec<crypto::SecretBytes> {
  static void write(JsonWriter& w, const crypto::SecretBytes& v) {
    w.string(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static ReadResult read(JsonRef v, crypto::SecretBytes& out, const ReadCtx&) {
    if (v.type() != JsonType::String) return std::unexpected(invalid_type(v, true, expecting()));
    const std::string_view s = v.as_string();
    out.assign(s.begin(), s.end());
    return {};
  }
  static std::string expecting() { return "a string"; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static ReadResult read(JsonRef v, std::optional<T>& out, const ReadCtx& c) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = JsonCodec<T>::read(v, inner, c); !r) return r;
    out = std::move(inner);
    return {};
  }
  static std::string expecting() { return JsonCodec<T>::expecting(); }
};

template <class T, class A>
struct JsonCodec<std::vector<T, A>> {
  static void write(JsonWriter& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) JsonCodec<T>::write(w, e);
    w.end_array();
  }
  static ReadResult read(JsonRef v, std::vector<T, A>& out, const ReadCtx& c) {
    if (v.type() != JsonType::Array) return std::unexpected(invalid_type(v, c.secret, expecting()));
    out.clear();
    out.reserve(v.size());
    JsonRef e = v.first_child();
    for (std::uint32_t i = 0; i < v.size(); ++i, e = e.next()) {
      T item{};
      if (auto r = JsonCodec<T>::read(e, item, c); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  static std::string expecting() { return "a sequence"; }
};

// Maps are written in ascending byte order of their keys; a repeated key keeps its last value.
template <class T, class C, class A>
struct JsonCodec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  static void write(JsonWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      JsonCodec<T>::write(w, e);
    }
    w.end_object();
  }
  static ReadResult read(JsonRef v, Map& out, const ReadCtx& c) {
    if (v.type() != JsonType::Object)
      return std::unexpected(invalid_type(v, c.secret, expecting()));
    out.clear();
    JsonRef k = v.first_child();
    for (std::uint32_t i = 0; i < v.size(); ++i) {
      const JsonRef e = k.next();
      T item{};
      if (auto r = JsonCodec<T>::read(e, item, c); !r) return r;
      out.insert_or_assign(std::string(k.as_string()), std::move(item));
      k = e.next();
    }
    return {};
  }
  static std::string expecting() { return "a map"; }
};

// ---- records -------------------------------------------------------------------------------

enum class ReadRule : std::uint8_t { Required, Default, Optional };
enum class WriteRule : std::uint8_t { Always, OmitAbsent, OmitZero };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// What a missing member with ReadRule::Default reads as: its type's zero value, a value given
// with the description, or the value a function returns (for a type that is no literal).
struct ZeroFallback {};
template <class M>
struct ValueFallback {
  M value;
};
template <class M>
struct CallFallback {
  const M& (*get)();
};

// A member's description: a literal value, so that a record's list of members is a constant
// (no first-use guard, no initialiser) and its key's JSON text is computed by the compiler.
template <class S, class M, class F = ZeroFallback>
struct Member {
  using Struct = S;
  using Type = M;
  std::string_view key;
  M S::*ptr;
  KeyText key_json{};  // the key written as JSON with its colon
  ReadRule read = is_optional_v<M> ? ReadRule::Optional : ReadRule::Required;
  WriteRule write = WriteRule::Always;
  bool is_secret = false;
  bool is_flattened = false;
  F fallback{};

  constexpr Member<S, M> defaulted() const { return with_fallback(ZeroFallback{}); }
  constexpr Member<S, M, ValueFallback<M>> defaulted(
      M value) const requires std::is_trivially_copyable_v<M> {
    return with_fallback(ValueFallback<M>{value});
  }
  constexpr Member<S, M, CallFallback<M>> defaulted_by(const M& (*get)()) const {
    return with_fallback(CallFallback<M>{get});
  }
  constexpr Member omit_absent() const {
    Member m = *this;
    m.write = WriteRule::OmitAbsent;
    return m;
  }
  constexpr Member omit_zero() const {
    Member m = *this;
    m.write = WriteRule::OmitZero;
    return m;
  }
  constexpr Member secret() const {
    Member m = *this;
    m.is_secret = true;
    return m;
  }
  constexpr Member flattened() const {
    Member m = *this;
    m.is_flattened = true;
    return m;
  }

  // The value a missing member with ReadRule::Default takes.
  M fallback_value() const {
    if constexpr (std::is_same_v<F, ZeroFallback>) {
      return M{};
    } else if constexpr (std::is_same_v<F, ValueFallback<M>>) {
      return fallback.value;
    } else {
      return fallback.get();
    }
  }

 private:
  template <class G>
  constexpr Member<S, M, G> with_fallback(G g) const {
    return Member<S, M, G>{key,   ptr,       key_json,     ReadRule::Default,
                           write, is_secret, is_flattened, g};
  }
};

template <class S, class M>
constexpr Member<S, M> member(std::string_view key, M S::*ptr) {
  return Member<S, M>{key, ptr, KeyText(key)};
}

namespace detail {
template <class T>
concept RefusesUnknown = requires {
  requires Json<T>::refuse_unknown;
};
template <class T>
concept WrittenAsArray = requires {
  requires Json<T>::as_array;
};
}  // namespace detail

template <class T>
struct Record {
  static const auto& members() { return Json<T>::members(); }
  static constexpr std::size_t count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Json<T>::members())>>;
  }

  static std::string expecting() { return "struct " + std::string(Json<T>::name); }

  static void write(JsonWriter& w, const T& v) {
    if constexpr (detail::WrittenAsArray<T>) {
      w.begin_array();
      std::apply(
          [&](const auto&... m) {
            (JsonCodec<typename std::remove_cvref_t<decltype(m)>::Type>::write(w, v.*(m.ptr)), ...);
          },
          members());
      w.end_array();
    } else {
      w.begin_object();
      write_members(w, v);
      w.end_object();
    }
  }

  static void write_members(JsonWriter& w, const T& v) {
    std::apply([&](const auto&... m) { (write_member(w, v, m), ...); }, members());
  }

  static ReadResult read(JsonRef v, T& out, const ReadCtx& c) {
    if (v.type() == JsonType::Object) return read_object(v, out, c);
    if (v.type() == JsonType::Array && !has_flattened()) {
      return read_array(v.first_child(), v.size(), out, c,
                        expecting() + " with " + elements_text(count()), "fewer elements in array");
    }
    return std::unexpected(invalid_type(v, c.secret, expecting()));
  }

  // How an object is read besides the record's own rules: a variant's tag is neither a member
  // nor unknown; a flattened record leaves the other keys to its enclosing record.
  struct ObjectRead {
    std::optional<std::string_view> tag;
    bool ignore_unknown = false;
  };

  // The members from an object.
  static ReadResult read_object(JsonRef obj, T& out, const ReadCtx& c, const ObjectRead& how = {}) {
    const std::uint32_t n = obj.size();
    std::array<JsonRef, count()> last{};
    std::array<bool, count()> seen{};
    // Each member's entry, looked up once.
    std::int16_t local[32];
    std::vector<std::int16_t> heap;
    std::int16_t* entry = local;
    if (n > 32) {
      heap.resize(n);
      entry = heap.data();
    }
    JsonRef k = obj.first_child();
    for (std::uint32_t i = 0; i < n; ++i) {
      const JsonRef v = k.next();
      entry[i] = static_cast<std::int16_t>(key_index(k.as_string()));
      if (entry[i] >= 0) last[static_cast<std::size_t>(entry[i])] = v;
      k = v.next();
    }
    k = obj.first_child();
    for (std::uint32_t i = 0; i < n; ++i) {
      const JsonRef v = k.next();
      const int e = entry[i];
      if (e < 0) {
        if (detail::RefusesUnknown<T> && !how.ignore_unknown && how.tag != k.as_string()) {
          return std::unexpected(unknown_field(k.as_string(), all_keys()));
        }
      } else if (!flattened_at(static_cast<std::size_t>(e))) {
        if (seen[static_cast<std::size_t>(e)]) {
          if (c.refuses_repeats) return std::unexpected(duplicate_field(k.as_string()));
        } else {
          seen[static_cast<std::size_t>(e)] = true;
          const JsonRef value = c.refuses_repeats ? v : last[static_cast<std::size_t>(e)];
          if (auto r = read_at(static_cast<std::size_t>(e), value, out, c); !r) return r;
        }
      }
      k = v.next();
    }
    for (std::size_t e = 0; e < count(); ++e) {
      if (seen[e]) continue;
      if (auto r = settle_missing(e, obj, out, c); !r) return r;
    }
    return {};
  }

  // The members from `n` array elements starting at `first`, in entry order.
  static ReadResult read_array(JsonRef first, std::uint32_t n, T& out, const ReadCtx& c,
                               const std::string& short_wanted, std::string_view long_wanted) {
    if (n > count()) return std::unexpected(invalid_length(n, long_wanted));
    JsonRef e = first;
    for (std::size_t i = 0; i < count(); ++i) {
      if (i < n) {
        if (auto r = read_at(i, e, out, c); !r) return r;
        e = e.next();
      } else if (read_rule(i) == ReadRule::Default) {
        if (auto r = settle_missing(i, JsonRef{}, out, c); !r) return r;
      } else {
        return std::unexpected(invalid_length(n, short_wanted));
      }
    }
    return {};
  }

  // The entry a key names (a flattened member for its record's keys), or -1.
  static int key_index(std::string_view key) {
    for (const auto& [k, e] : key_table()) {
      if (k == key) return e;
    }
    return -1;
  }

  // Every key, a flattened record's in its place.
  static std::span<const std::string_view> all_keys() {
    static const std::vector<std::string_view> keys = [] {
      std::vector<std::string_view> out;
      for (const auto& [k, e] : key_table()) out.push_back(k);
      return out;
    }();
    return keys;
  }

 private:
  static const std::vector<std::pair<std::string_view, int>>& key_table() {
    static const std::vector<std::pair<std::string_view, int>> table = [] {
      std::vector<std::pair<std::string_view, int>> out;
      int e = 0;
      std::apply([&](const auto&... m) { (add_keys(out, m, e++), ...); }, members());
      return out;
    }();
    return table;
  }

  template <class M>
  static void add_keys(std::vector<std::pair<std::string_view, int>>& out, const M& m, int e) {
    using Type = typename M::Type;
    if constexpr (requires { Json<Type>::members(); }) {
      if (m.is_flattened) {
        for (std::string_view k : Json<Type>::all_keys()) out.emplace_back(k, e);
        return;
      }
    }
    out.emplace_back(m.key, e);
  }

  static bool has_flattened() {
    return std::apply([](const auto&... m) { return (m.is_flattened || ...); }, members());
  }

  // Calls `f` with the member of entry `e`.
  template <class F>
  static void with_member(std::size_t e, F&& f) {
    std::size_t i = 0;
    std::apply([&](const auto&... m) { ((i++ == e ? (void)f(m) : void()), ...); }, members());
  }

  static bool flattened_at(std::size_t e) {
    bool flat = false;
    with_member(e, [&](const auto& m) { flat = m.is_flattened; });
    return flat;
  }

  static ReadRule read_rule(std::size_t e) {
    ReadRule rule = ReadRule::Required;
    with_member(e, [&](const auto& m) { rule = m.read; });
    return rule;
  }

  template <class M>
  static void write_member(JsonWriter& w, const T& v, const M& m) {
    using Type = typename M::Type;
    const Type& x = v.*(m.ptr);
    if constexpr (requires { Json<Type>::write_members(w, x); }) {
      if (m.is_flattened) {
        Json<Type>::write_members(w, x);
        return;
      }
    }
    if constexpr (is_optional_v<Type>) {
      if (m.write == WriteRule::OmitAbsent && !x) return;
    }
    if constexpr (std::equality_comparable<Type>) {
      if (m.write == WriteRule::OmitZero && x == Type{}) return;
    }
    w.written_key(m.key_json);
    JsonCodec<Type>::write(w, x);
  }

  template <class F>
  static ReadResult member_result(std::size_t e, F&& f) {
    ReadResult r;
    with_member(e, [&](const auto& m) { r = f(m); });
    return r;
  }

  static ReadResult read_at(std::size_t e, JsonRef v, T& out, const ReadCtx& c) {
    return member_result(e, [&](const auto& m) { return read_member(m, v, out, c); });
  }

  template <class M>
  static ReadResult read_member(const M& m, JsonRef v, T& out, const ReadCtx& c) {
    ReadCtx inner = c;
    inner.secret = c.secret || m.is_secret;
    return JsonCodec<typename M::Type>::read(v, out.*(m.ptr), inner);
  }

  // A member that the object or array did not hold.
  static ReadResult settle_missing(std::size_t e, JsonRef obj, T& out, const ReadCtx& c) {
    return member_result(e, [&](const auto& m) { return settle(m, obj, out, c); });
  }

  template <class M>
  static ReadResult settle(const M& m, JsonRef obj, T& out, const ReadCtx& c) {
    using Type = typename M::Type;
    if constexpr (requires { Json<Type>::read_object; }) {
      if (m.is_flattened)
        return Json<Type>::read_object(obj, out.*(m.ptr), c, {std::nullopt, true});
    }
    switch (m.read) {
      case ReadRule::Required:
        return std::unexpected(missing_field(m.key));
      case ReadRule::Default:
        out.*(m.ptr) = m.fallback_value();
        return {};
      case ReadRule::Optional:
        out.*(m.ptr) = Type{};
        return {};
    }
    return {};
  }
};

// ---- field-less enumerations ---------------------------------------------------------------

// Written as the variant's text; read from that text or from {"text": null}, and, inside an
// internally tagged variant, from the variant's index.
template <class E>
struct Enum {
  static void write(JsonWriter& w, E v) { w.string(proto::name_of(Json<E>::names(), v)); }
  static std::string expecting() { return "enum " + std::string(Json<E>::name); }

  static ReadResult read(JsonRef v, E& out, const ReadCtx& c) {
    const auto names = Json<E>::names();
    switch (v.type()) {
      case JsonType::String:
        return named(v.as_string(), out);
      case JsonType::Object: {
        if (v.size() != 1)
          return std::unexpected(invalid_value(v, c.secret, "map with a single key"));
        const JsonRef key = v.first_child();
        if (auto r = named(key.as_string(), out); !r) return r;
        const JsonRef value = key.next();
        if (!value.is_null()) return std::unexpected(invalid_type(value, c.secret, "unit variant"));
        return {};
      }
      case JsonType::Int:
      case JsonType::Uint:
        if (c.buffered) {
          if (v.as_uint() < names.size() && (v.type() == JsonType::Uint || v.as_int() >= 0)) {
            out = static_cast<E>(v.as_uint());
            return {};
          }
          return std::unexpected(
              invalid_value(v, c.secret, "variant index 0 <= i < " + std::to_string(names.size())));
        }
        [[fallthrough]];
      default:
        return std::unexpected(invalid_type(v, c.secret, "string or map"));
    }
  }

 private:
  static ReadResult named(std::string_view text, E& out) {
    const auto names = Json<E>::names();
    const auto i = proto::name_index(names, text);
    if (!i) return std::unexpected(unknown_variant(text, names));
    out = static_cast<E>(*i);
    return {};
  }
};

// ---- enumerations with data ----------------------------------------------------------------

namespace detail {
template <class T>
constexpr bool is_unit_alternative() {
  if constexpr (requires { Json<T>::members(); }) {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Json<T>::members())>> == 0;
  } else {
    return std::is_empty_v<T>;
  }
}
template <class T>
concept AdjacentlyTagged = requires {
  Json<T>::content;
};
}  // namespace detail

template <class V>
struct Tagged;

template <class... A>
struct Tagged<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr bool adjacent() { return detail::AdjacentlyTagged<V>; }

  static std::string expecting() {
    return std::string(adjacent() ? "adjacently" : "internally") + " tagged enum " +
           std::string(Json<V>::name);
  }

  static void write(JsonWriter& w, const V& v) {
    w.begin_object();
    w.key(Json<V>::tag);
    w.string(Json<V>::variants[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!detail::is_unit_alternative<Alt>()) {
            if constexpr (adjacent()) {
              w.key(Json<V>::content);
              JsonCodec<Alt>::write(w, alt);
            } else {
              Json<Alt>::write_members(w, alt);
            }
          }
        },
        v);
    w.end_object();
  }

  static ReadResult read(JsonRef v, V& out, const ReadCtx& c) {
    if (v.type() == JsonType::Object) {
      const JsonRef tag = v.find(Json<V>::tag);
      if (!tag.valid()) return std::unexpected(missing_field(Json<V>::tag));
      auto index = variant_index(tag, c);
      if (!index) return std::unexpected(std::move(index.error()));
      return emplace_from(*index, out, c, [&](auto& alt, const ReadCtx& ac) -> ReadResult {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        if constexpr (adjacent()) {
          const JsonRef content = v.find(Json<V>::content);
          if constexpr (detail::is_unit_alternative<Alt>()) {
            if (content.valid() && !content.is_null()) {
              return std::unexpected(invalid_type(content, ac.secret, "unit"));
            }
            return {};
          } else {
            if (!content.valid()) return std::unexpected(missing_field(Json<V>::content));
            return JsonCodec<Alt>::read(content, alt, ac);
          }
        } else if constexpr (detail::is_unit_alternative<Alt>()) {
          return {};
        } else {
          return Json<Alt>::read_object(v, alt, ac, {Json<V>::tag, false});
        }
      });
    }
    if (v.type() == JsonType::Array) {
      if (v.size() == 0) return std::unexpected(invalid_length(0, "tag first in sequence"));
      const JsonRef tag = v.first_child();
      auto index = variant_index(tag, c);
      if (!index) return std::unexpected(std::move(index.error()));
      const std::uint32_t rest = v.size() - 1;
      return emplace_from(*index, out, c, [&](auto& alt, const ReadCtx& ac) -> ReadResult {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        if constexpr (detail::is_unit_alternative<Alt>()) {
          if constexpr (adjacent()) {
            if (rest == 1 && tag.next().is_null()) return {};
          }
          if (rest != 0) return std::unexpected(invalid_length(rest, "0 elements in sequence"));
          return {};
        } else if constexpr (adjacent()) {
          if (rest != 1) return std::unexpected(invalid_length(rest, "1 element in sequence"));
          return JsonCodec<Alt>::read(tag.next(), alt, ac);
        } else {
          constexpr std::size_t n = Record<Alt>::count();
          return Json<Alt>::read_array(tag.next(), rest, alt, ac,
                                       "struct variant " + std::string(Json<V>::name) +
                                           "::" + std::string(Json<V>::variants[*index]) +
                                           " with " + elements_text(n),
                                       elements_text(n) + " in sequence");
        }
      });
    }
    return std::unexpected(invalid_type(v, c.secret, expecting()));
  }

 private:
  static std::expected<std::size_t, ReadError> variant_index(JsonRef tag, const ReadCtx& c) {
    if (tag.type() != JsonType::String) {
      return std::unexpected(invalid_type(tag, c.secret, "variant identifier"));
    }
    const auto i = proto::name_index(Json<V>::variants, tag.as_string());
    if (!i) return std::unexpected(unknown_variant(tag.as_string(), Json<V>::variants));
    return *i;
  }

  template <class F>
  static ReadResult emplace_from(std::size_t index, V& out, const ReadCtx& c, F&& body) {
    ReadCtx ac = c;
    ac.buffered = !adjacent();
    return emplace_at(index, out, ac, body, std::index_sequence_for<A...>{});
  }

  template <class F, std::size_t... I>
  static ReadResult emplace_at(std::size_t index, V& out, const ReadCtx& c, F& body,
                               std::index_sequence<I...>) {
    ReadResult r;
    ((index == I ? (void)(r = body(out.template emplace<I>(), c)) : void()), ...);
    return r;
  }
};

}  // namespace vantrel::ipc
