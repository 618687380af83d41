#pragma once
// A text of at most N bytes held inside its owner (no allocation), written and read as a JSON
// string. For the members of large lists whose texts are short and bounded by their source: a
// seat's hexadecimal id, a claimant's address, a state's name.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

template <std::size_t N>
class FixedText {
  static_assert(N > 0 && N < 256, "the length is kept in one byte");

 public:
  static constexpr std::size_t max_len = N;

  // Empty; the buffer past the text is left unwritten, so that a list of records that hold
  // texts is not cleared before each record is written.
  constexpr FixedText() noexcept {}
  // A copy of `s`, which its own type bounds to N bytes; a longer text is cut at N bytes.
  constexpr explicit FixedText(std::string_view s) noexcept { assign(s); }

  // Replaces the text in place (a copy made elsewhere and moved in would be read back before
  // its bytes reach memory), cut at N bytes like the constructor's.
  constexpr void assign(std::string_view s) noexcept {
    size_ = static_cast<std::uint8_t>(std::min(s.size(), N));
    std::copy_n(s.data(), size_, text_.data());
  }

  // The buffer written in place; `resize` then says how much of it is the text.
  char* data() noexcept { return text_.data(); }
  void resize(std::size_t n) noexcept { size_ = static_cast<std::uint8_t>(std::min(n, N)); }

  std::string_view view() const noexcept { return {text_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const FixedText& a, const FixedText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const FixedText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::array<char, N> text_;
  std::uint8_t size_ = 0;
};

template <std::size_t N>
struct JsonCodec<FixedText<N>> {
  static void write(JsonWriter& w, const FixedText<N>& v) { w.string(v.view()); }
  static ReadResult read(JsonRef v, FixedText<N>& out, const ReadCtx& c) {
    if (v.type() != JsonType::String)
      return std::unexpected(invalid_type(v, c.secret, expecting()));
    const std::string_view s = v.as_string();
    if (s.size() > N) return std::unexpected(invalid_value(v, c.secret, expecting()));
    out = FixedText<N>(s);
    return {};
  }
  static std::string expecting() { return "a string of at most " + std::to_string(N) + " bytes"; }
};

}  // namespace vantrel::ipc
