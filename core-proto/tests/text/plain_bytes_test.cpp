#include "vantrel/proto/text/plain_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::proto::plain_bytes {
namespace {

// Each scan against its byte-by-byte meaning: every byte value placed at every position of a
// 150-byte run of plain text (so that the 64-byte, 16-byte and last steps all meet it) stops the
// scan there exactly when the byte is one the scan stops at.
TEST(PlainBytes, EachScanStopsAtTheFirstByteOutsideItsSet) {
  struct Scan {
    const char* name;
    std::size_t (*run)(const char*, std::size_t) noexcept;
    bool (*in_set)(unsigned char);
  };
  const Scan scans[] = {
      {"plain_run", plain_run, [](unsigned char c) { return plain_byte(c); }},
      {"printable_plain_run", printable_plain_run,
       [](unsigned char c) { return plain_byte(c) && c != 0x7F; }},
      {"printable_ascii_run", printable_ascii_run,
       [](unsigned char c) { return c >= 0x20 && c < 0x7F; }},
  };
  constexpr std::size_t kLength = 150;
  for (const auto& scan : scans) {
    EXPECT_EQ(scan.run(std::string(kLength, 'a').data(), kLength), kLength) << scan.name;
    for (int b = 0; b < 256; ++b) {
      for (std::size_t at = 0; at < kLength; ++at) {
        std::string text(kLength, 'a');
        text[at] = static_cast<char>(b);
        const std::size_t want = scan.in_set(static_cast<unsigned char>(b)) ? kLength : at;
        ASSERT_EQ(scan.run(text.data(), text.size()), want)
            << scan.name << ": byte " << b << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::proto::plain_bytes
