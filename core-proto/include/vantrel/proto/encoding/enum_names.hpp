#pragma once
// The texts of field-less enumerations kept as one table in variant order: a value's text, and
// the value a text names (compared byte for byte, case-sensitive).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::proto {

// The position of `text` in `names`.
constexpr std::optional<std::size_t> name_index(std::span<const std::string_view> names,
                                                std::string_view text) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// The value `text` names.
template <class E>
constexpr std::optional<E> value_named(std::span<const std::string_view> names,
                                       std::string_view text) noexcept {
  const auto i = name_index(names, text);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

// The text of `value`; empty past the end of the table.
template <class E>
constexpr std::string_view name_of(std::span<const std::string_view> names, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view{};
}

}  // namespace vantrel::proto
