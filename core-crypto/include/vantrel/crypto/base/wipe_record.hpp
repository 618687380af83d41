#pragma once
// Overwrites with zeros the bytes a decoded record holds (texts, byte strings, lists, options,
// enumerations with fields, maps, boxes, fixed arrays and numbers), for records read from decrypted
// data that are dropped. Heap blocks are wiped in full before they are released; the record is
// left empty.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::crypto {

template <class T>
void wipe_record(T& v) noexcept;

namespace detail {

inline void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());  // within capacity: no allocation
  wipe(s.data(), s.size());
  s.clear();
}

template <class T, class A>
void wipe_vector(std::vector<T, A>& v) noexcept {
  if constexpr (std::is_trivially_copyable_v<T>) {
    v.resize(v.capacity());  // within capacity: no allocation
    wipe(v.data(), v.size() * sizeof(T));
  } else {
    for (auto& e : v) wipe_record(e);
  }
  v.clear();
}

template <class>
inline constexpr bool kBounded = false;
template <std::size_t N>
inline constexpr bool kBounded<proto::BoundedString<N>> = true;
template <std::size_t N>
inline constexpr bool kBounded<proto::BoundedBytes<N>> = true;
template <class T, std::size_t N>
inline constexpr bool kBounded<proto::BoundedList<T, N>> = true;

template <class>
inline constexpr bool kMapOrSet = false;
template <class K, class V, class C, class A>
inline constexpr bool kMapOrSet<std::map<K, V, C, A>> = true;
template <class K, class C, class A>
inline constexpr bool kMapOrSet<std::set<K, C, A>> = true;

template <class>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

template <class>
inline constexpr bool kVariant = false;
template <class... Ts>
inline constexpr bool kVariant<std::variant<Ts...>> = true;

template <class>
inline constexpr bool kArray = false;
template <class T, std::size_t N>
inline constexpr bool kArray<std::array<T, N>> = true;

template <class>
inline constexpr bool kBoxed = false;
template <class T>
inline constexpr bool kBoxed<proto::Boxed<T>> = true;

template <class>
inline constexpr bool kVector = false;
template <class T, class A>
inline constexpr bool kVector<std::vector<T, A>> = true;

}  // namespace detail

template <class T>
void wipe_record(T& v) noexcept {
  if constexpr (std::is_same_v<T, std::string>) {
    detail::wipe_string(v);
  } else if constexpr (detail::kVector<T>) {
    detail::wipe_vector(v);
  } else if constexpr (detail::kBounded<T>) {
    // The bounded types hand their storage out by move; wipe it there.
    if constexpr (requires { std::move(v).into_string(); }) {
      std::string s = std::move(v).into_string();
      detail::wipe_string(s);
    } else if constexpr (requires { std::move(v).into_bytes(); }) {
      auto b = std::move(v).into_bytes();
      detail::wipe_vector(b);
    } else {
      auto l = std::move(v).into_vector();
      detail::wipe_vector(l);
    }
    v = T();
  } else if constexpr (detail::kBoxed<T>) {
    if (v.operator->() != nullptr) wipe_record(*v);  // a moved-from box holds nothing
  } else if constexpr (detail::kOptional<T>) {
    if (v) wipe_record(*v);
    v.reset();
  } else if constexpr (detail::kVariant<T>) {
    std::visit([](auto& alt) { wipe_record(alt); }, v);
  } else if constexpr (detail::kMapOrSet<T>) {
    while (!v.empty()) {
      auto node = v.extract(v.begin());
      if constexpr (requires { node.mapped(); }) {
        wipe_record(node.key());
        wipe_record(node.mapped());
      } else {
        wipe_record(node.value());
      }
    }
  } else if constexpr (detail::kArray<T> && !std::is_trivially_copyable_v<T>) {
    for (auto& e : v) wipe_record(e);
  } else if constexpr (proto::WireRecord<T>) {
    v.visit_fields([](auto&... f) { (wipe_record(f), ...); });
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    wipe(&v, sizeof v);
  } else {
    static_assert(proto::wire_always_false<T>, "wipe_record: no wiping rule for this field type");
  }
}

}  // namespace vantrel::crypto
