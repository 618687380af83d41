// Any bytes as a security key's authenticator data: the parser never crashes, and what it
// accepts keeps its bounds (at most 4,096 bytes, a credential ID of 1 to 1,023 bytes, a public key
// on the curve, extensions a map of text keys).
#include <cstdint>
#include <cstdlib>

#include "vantrel/platform/webauthn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::platform;
  auto r = parse_authenticator_data(std::span<const std::uint8_t>(data, size));
  if (!r) {
    if (r.error().kind != PlatformKeyError::Kind::AuthenticatorMalformed) std::abort();
    return 0;
  }
  if (size < 37 || size > kMaxAuthenticatorData || r->flags != data[32]) std::abort();
  if (r->attested.has_value() != ((r->flags & kFlagAttested) != 0)) std::abort();
  if (r->attested) {
    const auto& id = r->attested->credential_id;
    if (id.empty() || id.size() > kMaxCredentialId ||
        !vantrel::crypto::p256_check_point(r->attested->public_key)) {
      std::abort();
    }
  }
  if (r->extensions.has_value() != ((r->flags & kFlagExtensions) != 0)) std::abort();
  if (r->extensions && !std::holds_alternative<CborMap>(r->extensions->v)) std::abort();
  return 0;
}
