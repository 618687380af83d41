#pragma once
// The bytes a signed statement is signed over: its label, immediately followed by the encoding
// of every field of the statement but its signature, which is the record's last field. Signer
// and verifier both build them with this one function, so they cannot disagree.

#include <cstddef>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

// A record whose last field is its hybrid signature.
template <class T>
concept SignedStatement = WireRecord<T> && requires(const T& t) {
  { t.signature } -> std::convertible_to<const HybridSignature&>;
};

// The label's bytes, then the statement's fields without the signature, with no version, length
// or separator. Fails (ProtoError::Encode) when a field cannot be written; nothing is signed then.
template <SignedStatement T>
std::expected<Bytes, ProtoError> statement_signing_bytes(std::string_view label, const T& record) {
  return record.visit_fields([label](const auto&... fields) {
    auto all = std::forward_as_tuple(fields...);
    constexpr std::size_t n = sizeof...(fields);
    static_assert(std::is_same_v<std::remove_cvref_t<std::tuple_element_t<n - 1, decltype(all)>>,
                                 HybridSignature>,
                  "the signature must be the statement's last field");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return labelled_encoding(label, std::get<I>(all)...);
    }
    (std::make_index_sequence<n - 1>{});
  });
}

}  // namespace vantrel::proto
