#pragma once
// The seed corpora being written, and the helpers the seed writers share.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::fuzz_seeds {

using proto::Bytes;
using proto::ByteView;

// The seeds of every target, by target and seed name.
class Corpora {
 public:
  void add(const std::string& target, const std::string& name, ByteView bytes) {
    auto& seeds = seeds_[target];
    if (!seeds.emplace(name, Bytes(bytes.begin(), bytes.end())).second) {
      std::fprintf(stderr, "make-fuzz-seeds: %s/%s given twice\n", target.c_str(), name.c_str());
      std::exit(1);
    }
  }
  void add_text(const std::string& target, const std::string& name, std::string_view text) {
    add(target, name, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The versioned encoding of `value`, after `prefix` (the byte by which a target picks its
  // reader). A value that does not encode is a fault of this program.
  template <class T>
  void add_versioned(const std::string& target, const std::string& name, const T& value,
                     Bytes prefix = {}) {
    auto bytes = proto::encode_versioned(value);
    if (!bytes) fail(target, name);
    prefix.insert(prefix.end(), bytes->begin(), bytes->end());
    add(target, name, prefix);
  }
  [[noreturn]] static void fail(const std::string& target, const std::string& name) {
    std::fprintf(stderr, "make-fuzz-seeds: %s/%s does not encode\n", target.c_str(), name.c_str());
    std::exit(1);
  }

  void write(const std::filesystem::path& root) const {
    for (const auto& [target, seeds] : seeds_) {
      const auto dir = root / target;
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
          std::fprintf(stderr, "make-fuzz-seeds: cannot write %s\n", (dir / name).c_str());
          std::exit(1);
        }
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, Bytes>> seeds_;
};

template <class T, class E>
T value_or_exit(std::expected<T, E>&& v, const char* what) {
  if (!v) {
    std::fprintf(stderr, "make-fuzz-seeds: %s failed\n", what);
    std::exit(1);
  }
  return std::move(*v);
}
template <class E>
void value_or_exit(std::expected<void, E>&& v, const char* what) {
  if (!v) {
    std::fprintf(stderr, "make-fuzz-seeds: %s failed\n", what);
    std::exit(1);
  }
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::Key32::take(k);
}

inline std::string chain(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// The seeds of the organisation records.
void org_seeds(Corpora& c);
// The organisation's key records: anchor, rotation, a member's rotation slot and the secret.
void org_key_seeds(Corpora& c);
// The seeds of the records a device keeps for itself.
void device_record_seeds(Corpora& c);

// The JSON texts of the IPC argument records.
void ipc_seeds(Corpora& c);
void quic_seeds(Corpora& c);
// The seeds of the account's state rows and synced values.
void state_seeds(Corpora& c);
// Pictures, packages, PDF files, rule-pack envelopes and magic numbers for the attachment and
// scanner targets.
void scan_seeds(Corpora& c);
void account_seeds(Corpora& c);
void sync_seeds(Corpora& c);
void platform_seeds(Corpora& c);
void net_seeds(Corpora& c);
void html_seeds(Corpora& c);
// DNS and scanning-service texts, and directory answers for the client's checks.
void service_answer_seeds(Corpora& c);
// Mail files, and the mail library's stored rows and sync plaintexts.
void mail_seeds(Corpora& c);
// Update manifests, minisign keys and signatures, and Content-Length values.
void update_seeds(Corpora& c);
// Search box queries and view names.
void search_seeds(Corpora& c);
// Support ticket parts, as JSON texts and as the armour at the end of mail bodies.
void support_seeds(Corpora& c);
// Requests the sign-in listener receives: each kind of callback, and the refusals.
void sso_request_seeds(Corpora& c);

}  // namespace vantrel::fuzz_seeds
