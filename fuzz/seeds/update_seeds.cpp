// Seeds of fuzz-update-readers: manifests of both shapes (one platform table, or the address and
// signature at the top) for each running version, packages signed under the target's fixed key
// in both minisign algorithms, and Content-Length values.
#include "../update_key.hpp"
#include "corpora.hpp"

namespace vantrel::fuzz_seeds {

// Signs one small package twice, puts the signatures into manifests and verification inputs, and
// adds them all to one corpus. The first byte of a seed tells the groups apart by its low two
// bits: 0 for manifests, 1 for a given key, 2 for the fixed key and 3 for lengths.
void update_seeds(Corpora& c) {
  const std::string t = "fuzz-update-readers";
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  const std::string package =
      "\x7f"
      "ELF"
      "\x02\x01\x01 a program";
  const std::string version = "2.1.0";
  const std::string signature =
      fuzz::update_key().sign_base64(bytes_of(package), "timestamp:1700000000\tversion:" + version);
  const std::string legacy = fuzz::update_key().sign_base64(
      bytes_of(package), "timestamp:1700000000\tfile:vantrel\tversion:v" + version, false);

  // The signature goes between JSON quotes unescaped, which works because base64 text has no quote
  // or backslash.
  const std::string platforms =
      R"({"version":"v2.1.0","notes":"Fixes","pub_date":"2026-11-30T09:15:00.25+01:00",)"
      R"("platforms":{"linux-x86_64-portable":{"url":"https://updates.example/p","signature":")" +
      signature +
      R"("},"linux-aarch64-deb":{"url":"https://updates.example/d","signature":"c2ln"}}})";
  const std::string top = R"({"name":"2.1.0+9","pub_date":"2026-11-30T08:15:00Z",)"
                          R"("url":"https://updates.example/top","signature":")" +
                          legacy + R"("})";
  for (std::uint8_t running = 0; running < 4; ++running) {
    // The running number sits above the two group bits: 3 gives 0x0c, whose low bits are still 0.
    const std::string pick(1, static_cast<char>(running << 2));
    c.add_text(t, "manifest-platforms-" + std::to_string(running), pick + platforms);
    c.add_text(t, "manifest-top-" + std::to_string(running), pick + top);
  }

  // Built by count, since a "\0" literal would convert to an empty string and the fields would run
  // together.
  const std::string nul(1, '\0');
  const std::string key = fuzz::update_key().public_key_base64();
  c.add_text(t, "verify-prehashed", "\x01" + key + nul + signature + nul + package + nul + version);
  c.add_text(t, "verify-legacy", "\x01" + key + nul + legacy + nul + package + nul + version);
  c.add_text(t, "fixed-key-prehashed", "\x02" + signature + nul + package + nul + version);
  c.add_text(t, "fixed-key-legacy", "\x02" + legacy + nul + package + nul + version);
  // A plus sign, leading zeros and the largest 64-bit value, 2^64 - 1.
  for (std::string_view length : {"0", "+42", "007", "18446744073709551615"}) {
    c.add_text(t, "length-" + std::string(length), "\x03" + std::string(length));
  }
}

}  // namespace vantrel::fuzz_seeds
