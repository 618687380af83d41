#pragma once
// Deployment texts and key checks shared by the deployment tests of this library.

#include <string>

#include "vantrel/proto/deployment/deployment_validation.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::config::testing {

// Keys are judged by their form only here (the cryptographic checks are core-crypto's): a key
// whose first byte is 0xFF is refused.
class FormKeyChecks final : public DeploymentKeyChecks {
 public:
  std::optional<proto::HybridPublicKey> rule_pack_key(std::string_view text) const override {
    auto bytes = proto::base64url_decode(proto::trim_white_space(text));
    if (!bytes || bytes->size() != proto::kHybridPublicKeyLen || (*bytes)[0] == 0xFF)
      return std::nullopt;
    proto::HybridPublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    return key;
  }
  bool kt_keys_valid(const KtKeys& keys) const override { return keys.kt_key.bytes[0] != 0xFF; }
};

inline const FormKeyChecks kFormChecks;

// `levels` dotted-key levels on one line, after a literal string that ends in four quotes (the
// fourth belongs to the string).
inline std::string deep_after_four_quotes(std::size_t levels) {
  std::string key;
  for (std::size_t i = 0; i < levels; ++i) key += "a.";
  return "endpoints.discovery = { s = '''x'''', " + key + "b = 1 }\n";
}

// Inline tables of 61 levels each, opened on `lines` lines and kept open by multi-line arrays.
inline std::string deep_over_lines(std::size_t lines) {
  std::string key;
  for (int i = 0; i < 60; ++i) key += "a.";
  std::string text = "endpoints.discovery = [\n";
  for (std::size_t i = 0; i < lines; ++i) text += "{ " + key + "b = [\n";
  for (std::size_t i = 0; i < lines; ++i) text += "]}";
  return text + "]\n";
}

inline KtKeys kt_keys_of(std::uint8_t fill) {
  KtKeys keys;
  keys.kt_key.bytes.fill(fill);
  keys.vrf_key.fill(static_cast<std::uint8_t>(fill + 1));
  return keys;
}

inline std::string kt_keys_text(std::uint8_t fill) {
  return proto::base64url_encode(*proto::encode_versioned(kt_keys_of(fill)));
}

inline std::string rule_pack_key_text(std::uint8_t fill) {
  proto::Bytes key(proto::kHybridPublicKeyLen, fill);
  return proto::base64url_encode(key);
}

// The standard base64 of a minisign public key file whose key line starts with `algorithm`.
inline std::string minisign_file(std::string_view algorithm) {
  std::string key(algorithm);
  key.append(40, '\x07');
  const std::string file = "untrusted comment: minisign public key 0707\n" +
                           proto::base64_encode(proto::as_bytes(key)) + "\n";
  return proto::base64_encode(proto::as_bytes(file));
}

// The root keys and endpoints of a sovereign deployment on example.test; `root` goes before the
// endpoints table, `tables` after it.
inline std::string sovereign_text(const std::string& root = "", const std::string& tables = "",
                                  const std::string& endpoints_extra = "") {
  return "version = 1\nname = \"test\"\nmode = \"sovereign\"\n" + root +
         "[endpoints]\n"
         "directory = \"https://dir.example.test\"\n"
         "presence = \"wss://presence.example.test/v1/presence\"\n"
         "relays = [\"https://relay.example.test\"]\n" +
         endpoints_extra + tables;
}

}  // namespace vantrel::config::testing
