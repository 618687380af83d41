#pragma once
// Secret arguments (passwords, PINs, recovery phrases and words) reach a command's body as
// crypto::SecretBytes, read by the glue straight from the parsed body: moving one moves its
// buffer, and every buffer is wiped when it is released, so no plain string holds the secret on
// the way. An operation that reads text gets a view of the bytes, which copies nothing.

#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::shell {

inline std::string_view secret_text(const crypto::SecretBytes& secret) noexcept {
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

inline std::vector<std::string_view> secret_texts(std::span<const crypto::SecretBytes> secrets) {
  std::vector<std::string_view> out;
  out.reserve(secrets.size());
  for (const crypto::SecretBytes& s : secrets) out.push_back(secret_text(s));
  return out;
}

}  // namespace vantrel::shell
