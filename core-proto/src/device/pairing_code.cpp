#include "vantrel/proto/device/pairing_code.hpp"

#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

std::string pairing_prefix(std::string_view scheme) {
  std::string p(scheme);
  p += "://device#";
  return p;
}

}  // namespace

std::expected<std::string, ProtoError> pairing_code_text(const PairingCode& code,
                                                         std::string_view scheme) {
  return encode_link_text(pairing_prefix(scheme), SIZE_MAX, code);
}

// Shortens `code` itself: addresses dropped to make the text fit stay dropped, on failure too.
std::expected<std::string, ErrorKind> fit_pairing_code_text(PairingCode& code,
                                                            std::string_view scheme) {
  const std::string prefix = pairing_prefix(scheme);
  std::vector<SocketAddress> direct = code.addresses.direct_addresses.items();
  while (true) {
    auto text = encode_link_text(prefix, kPairingTextMaxLen, code);
    if (text) return std::move(*text);
    // Only a length error is worth another round. Each round removes one address, so the loop
    // ends.
    if (text.error().kind != ProtoError::Kind::Length || direct.empty()) {
      return std::unexpected(ErrorKind::Internal);
    }
    // Drops from the back, so the addresses listed first survive longest.
    direct.pop_back();
    code.addresses.direct_addresses =
        *BoundedList<SocketAddress, kDirectAddressesMax>::from(direct);
  }
}

std::optional<PairingCode> parse_pairing_code(std::string_view text, std::string_view scheme) {
  return parse_link_text<PairingCode>(pairing_prefix(scheme), kPairingTextMaxLen, text);
}

}  // namespace vantrel::proto
