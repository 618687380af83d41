#pragma once
// What the account has seen of organisation addresses, trusted on first use: per domain the
// organisation key, per address its binding to a user. A later resolution that disagrees is kept
// as pending until the user accepts or rejects it; nothing is sent to such an address meanwhile.
// The session keeps the record in its app-state row "org pins" behind a read-write lock
// (queries under the read lock, `observe`, `accept_rebind` and `reject_rebind` under the write
// lock) and saves it after a change.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

inline constexpr std::uint8_t kOrgPinsVersion = 1;
inline constexpr std::string_view kOrgPinsRecordName = "org pins";

// One resolution of an address; the same binding has an equal user and digest. The digest is of
// the bound user's identity key, not of the binding's own bytes: a binding renewed for the same
// user and key (a new validity window, a new signature) is the same binding.
struct Binding {
  std::string user;
  proto::Digest32 digest{};  // BLAKE3 of the bound user's 1,984-byte identity key
  proto::Digest32 org_key{};
  std::uint64_t sequence = 0;
  VANTREL_FIELDS(user, digest, org_key, sequence)
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct DomainPin {
  proto::Digest32 org_key{};
  std::uint64_t since = 0;
  std::optional<proto::Digest32> pending_key;
  bool flagged = false;  // a resolution was made without DNSSEC validation; stays set
  VANTREL_FIELDS(org_key, since, pending_key, flagged)
  friend bool operator==(const DomainPin&, const DomainPin&) = default;
};

struct AddressPin {
  Binding binding;
  std::optional<Binding> pending;
  std::uint64_t last_seen = 0;
  VANTREL_FIELDS(binding, pending, last_seen)
  friend bool operator==(const AddressPin&, const AddressPin&) = default;
};

struct OrgPins {
  std::map<std::string, DomainPin> domains;
  std::map<std::string, AddressPin> addresses;
  VANTREL_FIELDS(domains, addresses)
  friend bool operator==(const OrgPins&, const OrgPins&) = default;
};

// The stored form: the version byte 1, then the two maps.
std::expected<proto::Bytes, proto::ProtoError> encode_org_pins(const OrgPins& pins);
// An empty record, another version byte or a body that is not canonical: refused.
std::expected<OrgPins, proto::ProtoError> decode_org_pins(proto::ByteView bytes);

// What the resolver hands in.
struct Observation {
  std::string address;
  std::string user;
  proto::Bytes identity_key;  // the bound user's 1,984-byte identity key
  proto::Digest32 org_key{};
  std::uint64_t sequence = 0;
  bool unvalidated = false;  // resolved without DNSSEC validation
};

enum class ObserveOutcome : std::uint8_t { FirstSeen = 0, Matches = 1, ChangePending = 2 };

ObserveOutcome observe(OrgPins& pins, const Observation& obs, std::uint64_t now);

struct RebindNotice {
  std::string address;
  std::string user;                         // the current binding's
  std::optional<std::string> pending_user;  // when the pending binding names another user
  bool key_changed = false;                 // pending for the same user with another digest
  bool domain_key_changed = false;
  friend bool operator==(const RebindNotice&, const RebindNotice&) = default;
};

// The domain of an address: the text after its last "@" (the whole text without one).
std::string_view address_domain(std::string_view address) noexcept;

std::optional<RebindNotice> rebind_notice(const OrgPins& pins, std::string_view address);
std::vector<RebindNotice> rebind_notices(const OrgPins& pins);
std::vector<RebindNotice> notices_for_user(const OrgPins& pins, std::string_view user);
// not_found when the address has no notice; else the pending values replace the pinned ones.
std::expected<void, proto::ErrorKind> accept_rebind(OrgPins& pins, std::string_view address);
// not_found likewise; else the pending values are dropped.
std::expected<void, proto::ErrorKind> reject_rebind(OrgPins& pins, std::string_view address);
// The addresses bound to the user with nothing pending for them or their domain.
std::vector<std::string> addresses_of_user(const OrgPins& pins, std::string_view user);
bool domain_change_pending(const OrgPins& pins, std::string_view address);

}  // namespace vantrel::mail
