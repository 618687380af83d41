#pragma once
// The PDF rewrite on libqpdf, behind plain types: libqpdf 11's headers do not compile as C++20
// or later with clang, so the file that includes them is built as C++17 there and this header
// must stay valid C++17.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::scan::disarm {

struct PdfRewrite {
  enum class Outcome : std::uint8_t { Rewritten, Malformed, Encrypted };
  Outcome outcome = Outcome::Malformed;
  std::vector<std::uint8_t> bytes;
  std::uint64_t actions = 0;
  std::uint64_t embedded = 0;
  std::uint64_t rich = 0;
};

PdfRewrite rewrite_pdf(const std::uint8_t* data, std::size_t size);

}  // namespace vantrel::scan::disarm
