/*
 * Remembers which organisation key a mail domain had, and which user and identity key an address
 * had, when first seen, and holds later differences back as pending. observe records what is seen,
 * the notice functions report pending differences, and accept_rebind or reject_rebind settles
 * them. A pending domain key is shared by the addresses of that domain, so settling it through one
 * address settles it for the others. encode_org_pins and decode_org_pins convert the whole state
 * to and from bytes.
 */
#include "vantrel/mail/mailbox/org_pins.hpp"

#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::mail {

namespace org_pins_detail {

bool same_digest(const proto::Digest32& a, const proto::Digest32& b) noexcept {
  return crypto::constant_time_eq(a, b);
}

// org_key and sequence take no part: a newer sequence for the same user and identity key is still
// the same binding.
bool same_binding(const Binding& a, const Binding& b) noexcept {
  // Both halves are compared, so the time does not show which one differed.
  const bool user = a.user == b.user;
  const bool digest = same_digest(a.digest, b.digest);
  return user && digest;
}

const DomainPin* find_domain(const OrgPins& pins, std::string_view address) {
  const auto it = pins.domains.find(std::string(address_domain(address)));
  return it == pins.domains.end() ? nullptr : &it->second;
}

}  // namespace org_pins_detail

namespace opd = org_pins_detail;

std::expected<proto::Bytes, proto::ProtoError> encode_org_pins(const OrgPins& pins) {
  proto::Bytes out{kOrgPinsVersion};
  if (auto r = proto::encode_into(out, pins); !r) return std::unexpected(r.error());
  return out;
}

std::expected<OrgPins, proto::ProtoError> decode_org_pins(proto::ByteView bytes) {
  if (bytes.empty())
    return std::unexpected(proto::ProtoError::wire_error(proto::WireErrorKind::UnexpectedEnd));
  // The version byte is tested before the body is decoded, so another version is reported as such
  // and not as a malformed body.
  if (bytes[0] != kOrgPinsVersion)
    return std::unexpected(proto::ProtoError::unsupported_version(bytes[0]));
  return proto::decode_canonical<OrgPins>(bytes.subspan(1));
}

std::string_view address_domain(std::string_view address) noexcept {
  // The last '@' decides: "a@b@c" gives "c", "a@" gives an empty domain, and text without '@' is
  // returned whole. The result views the caller's text.
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

ObserveOutcome observe(OrgPins& pins, const Observation& obs, std::uint64_t now) {
  // 1. The domain.
  bool domain_change = false;
  const std::string domain(address_domain(obs.address));
  if (auto it = pins.domains.find(domain); it == pins.domains.end()) {
    pins.domains.emplace(domain, DomainPin{obs.org_key, now, std::nullopt, obs.unvalidated});
  } else {
    DomainPin& d = it->second;
    // Once set, the flag stays: a later validated observation does not clear it.
    d.flagged = d.flagged || obs.unvalidated;
    if (opd::same_digest(d.org_key, obs.org_key)) {
      // Seeing the pinned key again does not withdraw a pending one; that is left to accept_rebind
      // and reject_rebind.
      domain_change = d.pending_key.has_value();
    } else {
      // A further different key replaces the pending one, so just the latest is kept.
      d.pending_key = obs.org_key;
      domain_change = true;
    }
  }
  // 2. The address.
  Binding seen{obs.user, crypto::blake3_hash(obs.identity_key), obs.org_key, obs.sequence};
  auto it = pins.addresses.find(obs.address);
  if (it == pins.addresses.end()) {
    // A new address is pinned even while its domain's key change is pending, but the caller then
    // gets ChangePending instead of FirstSeen.
    pins.addresses.emplace(obs.address, AddressPin{std::move(seen), std::nullopt, now});
    return domain_change ? ObserveOutcome::ChangePending : ObserveOutcome::FirstSeen;
  }
  AddressPin& a = it->second;
  a.last_seen = now;
  if (opd::same_binding(a.binding, seen)) {
    // With sequence 5 pinned, a seen 7 replaces the binding and a seen 4 does not. While a domain
    // change is pending the binding stays, as it could otherwise take on an org_key nobody has
    // accepted.
    if (seen.sequence > a.binding.sequence && !domain_change) a.binding = std::move(seen);
    return domain_change || a.pending ? ObserveOutcome::ChangePending : ObserveOutcome::Matches;
  }
  a.pending = std::move(seen);
  return ObserveOutcome::ChangePending;
}

std::optional<RebindNotice> rebind_notice(const OrgPins& pins, std::string_view address) {
  const auto it = pins.addresses.find(std::string(address));
  if (it == pins.addresses.end()) return std::nullopt;
  const DomainPin* d = opd::find_domain(pins, address);
  const bool domain_key_changed = d != nullptr && d->pending_key.has_value();
  const AddressPin& a = it->second;
  if (!domain_key_changed && !a.pending) return std::nullopt;
  RebindNotice n{it->first, a.binding.user, std::nullopt, false, domain_key_changed};
  if (a.pending) {
    // A different user is reported through pending_user alone; key_changed is set just for the
    // same user with another identity key.
    if (a.pending->user != a.binding.user) {
      n.pending_user = a.pending->user;
    } else {
      n.key_changed = !opd::same_digest(a.pending->digest, a.binding.digest);
    }
  }
  return n;
}

// One pending domain key yields a notice for each pinned address of that domain.
std::vector<RebindNotice> rebind_notices(const OrgPins& pins) {
  std::vector<RebindNotice> out;
  for (const auto& [address, pin] : pins.addresses) {
    if (auto n = rebind_notice(pins, address)) out.push_back(std::move(*n));
  }
  return out;
}

std::vector<RebindNotice> notices_for_user(const OrgPins& pins, std::string_view user) {
  std::vector<RebindNotice> out;
  for (auto& n : rebind_notices(pins)) {
    if (n.user == user || (n.pending_user && *n.pending_user == user)) out.push_back(std::move(n));
  }
  return out;
}

std::expected<void, proto::ErrorKind> accept_rebind(OrgPins& pins, std::string_view address) {
  // A notice exists only for a pinned address, so the address lookup at the end of this function
  // finds its entry.
  if (!rebind_notice(pins, address)) return std::unexpected(proto::ErrorKind::NotFound);
  if (auto d = pins.domains.find(std::string(address_domain(address))); d != pins.domains.end()) {
    if (d->second.pending_key) {
      d->second.org_key = *d->second.pending_key;
      d->second.pending_key.reset();
    }
  }
  AddressPin& a = pins.addresses.find(std::string(address))->second;
  if (a.pending) {
    a.binding = std::move(*a.pending);
    a.pending.reset();
  }
  return {};
}

std::expected<void, proto::ErrorKind> reject_rebind(OrgPins& pins, std::string_view address) {
  if (!rebind_notice(pins, address)) return std::unexpected(proto::ErrorKind::NotFound);
  if (auto d = pins.domains.find(std::string(address_domain(address))); d != pins.domains.end()) {
    d->second.pending_key.reset();
  }
  pins.addresses.find(std::string(address))->second.pending.reset();
  return {};
}

std::vector<std::string> addresses_of_user(const OrgPins& pins, std::string_view user) {
  std::vector<std::string> out;
  for (const auto& [address, pin] : pins.addresses) {
    // An address with an unsettled change is listed for no user, not even the pinned one.
    if (pin.binding.user != user || pin.pending || domain_change_pending(pins, address)) continue;
    out.push_back(address);
  }
  return out;
}

bool domain_change_pending(const OrgPins& pins, std::string_view address) {
  const DomainPin* d = opd::find_domain(pins, address);
  return d != nullptr && d->pending_key.has_value();
}

}  // namespace vantrel::mail
