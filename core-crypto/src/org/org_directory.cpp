/*
 * Checks, signs, seals and opens an org's directory, which lists its domains and maps mail
 * addresses to user addresses. Signing checks the body first, and opening goes through decryption,
 * decoding, comparison with the outer record, signature and then the same body check. That check
 * demands one strict form: normalised domains without repeats, entries in ascending mail address
 * order, and no user address listed twice.
 */
#include "vantrel/crypto/org/org_directory.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::crypto {

namespace {

constexpr std::string_view kDirectoryField = "directory";

PolicyError err(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

// The canonical mail address test of an entry whose domain must be one of `domains`, which
// hold only names in their normalised form: the text is then canonical exactly when it is at
// most 254 bytes and its local part is 1 to 64 bytes of a-z, 0-9, '.', '-' and '_' with no dot
// at either end and no two in a row (what parse_canonical_mail_address accepts, without
// normalising the same domain again for every entry).
bool canonical_listed_address(std::string_view text, const std::set<std::string_view>& domains) {
  if (text.size() > proto::kMailAddressMaxLen) return false;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  if (local.empty() || local.size() > proto::kLocalPartMaxLen) return false;
  if (local.front() == '.' || local.back() == '.' || proto::contains_double_dot(local))
    return false;
  for (char c : local) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  // An exact match on the full domain, so a subdomain of a listed domain has to be listed itself.
  return domains.contains(text.substr(at + 1));
}

}  // namespace

std::expected<void, PolicyError> check_org_directory(const proto::OrgDirectory& body) {
  // All the failures below return this one error, so the caller learns that the directory is
  // invalid but not which rule it broke.
  const auto invalid = std::unexpected(PolicyError::invalid(kDirectoryField));
  if (body.version == 0) return invalid;
  if (body.org_name.empty() || !proto::is_clean_text(body.org_name.view())) return invalid;

  // Holds views into the body's own strings, which stay unchanged for the whole check.
  std::set<std::string_view> domains;
  for (const auto& d : body.domains) {
    auto normal = proto::normalize_domain(d.view());
    // A domain must already be in normalised form; one that normalising would alter is refused,
    // not corrected. canonical_listed_address relies on this.
    if (!normal || *normal != d.view()) return invalid;
    // The insert reports false for a repeated domain.
    if (!domains.insert(d.view()).second) return invalid;
  }

  std::vector<std::string_view> users;  // checked for repeats once, sorted
  users.reserve(body.entries.size());
  std::string_view previous;
  bool first = true;
  for (const auto& e : body.entries) {
    if (!canonical_listed_address(e.mail_address.view(), domains)) return invalid;
    // std::string_view compares bytes as unsigned char: a prefix sorts before the longer text.
    if (!first && !(previous < e.mail_address.view())) return invalid;
    previous = e.mail_address.view();
    first = false;
    if (!proto::parse_canonical_user_address(e.user_address.view())) return invalid;
    users.push_back(e.user_address.view());
    if (!proto::is_clean_text(e.display_name.view())) return invalid;
  }
  // Entries are ordered by mail address, so equal user addresses may lie far apart. Sorting brings
  // them together, and comparing neighbours then finds any repeat.
  std::sort(users.begin(), users.end());
  if (std::adjacent_find(users.begin(), users.end()) != users.end()) return invalid;
  return {};
}

std::expected<proto::SignedOrgDirectory, PolicyError> sign_org_directory(const IdentityKey& owner,
                                                                         proto::OrgDirectory body) {
  const auto& key = owner.public_key();
  if (!hybrid_public_key_from_bytes(key.bytes))
    return std::unexpected(err(PolicyErrorKind::BadKey));
  // The org id must be the hash of the owner's public key, so an owner cannot sign another org's
  // directory.
  if (blake3_hash(key.bytes) != body.org_id) return std::unexpected(err(PolicyErrorKind::Foreign));
  if (auto c = check_org_directory(body); !c) return std::unexpected(c.error());
  auto message = proto::org_directory_signing_bytes(body);
  if (!message) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  auto sig = sign_hybrid(owner, *message);
  if (!sig) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  proto::SignedOrgDirectory out;
  out.signer_key = proto::Boxed<proto::HybridPublicKey>(key);
  // The body is given up only now, after it has been checked and its signing bytes signed.
  out.body = std::move(body);
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

std::expected<void, PolicyError> verify_org_directory(const proto::SignedOrgDirectory& d,
                                                      const proto::OrgId& expected_org) {
  // Compared with the org the caller expects, not with an id taken from the directory itself.
  if (d.body.org_id != expected_org) return std::unexpected(err(PolicyErrorKind::Foreign));
  auto message = proto::org_directory_signing_bytes(d.body);
  if (!message) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  if (auto v = verify_org_identity_signature(expected_org, d.signer_key->bytes, *message,
                                             d.signature->bytes);
      !v)
    return std::unexpected(v.error());
  // A valid signature does not excuse a badly formed body, so the rules applied at signing are
  // applied again.
  return check_org_directory(d.body);
}

std::expected<proto::SealedOrgRecord, PolicyError> seal_org_directory(
    KeyView shared_key, const proto::SignedOrgDirectory& d) {
  // The plaintext's buffer has exactly its size and wipes it when released, on every path.
  auto plaintext = proto::encode_signed_org_directory(d);
  if (!plaintext) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  return seal_org_record(proto::SealedOrgKind::Directory, shared_key, d.body.org_id, d.body.version,
                         *plaintext);
}

std::expected<proto::SignedOrgDirectory, PolicyError> open_org_directory(
    KeyView shared_key, const proto::OrgId& expected_org, const proto::SealedOrgRecord& sealed) {
  auto plaintext =
      open_org_record(proto::SealedOrgKind::Directory, shared_key, sealed, expected_org);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto d = proto::decode_signed_org_directory(*plaintext);
  if (!d) return std::unexpected(err(PolicyErrorKind::Malformed));
  // Compares the signed body with the outer record: a record marked version 8 around a directory
  // of version 7 is refused. The match with the expected org follows in verify_org_directory.
  if (d->body.org_id != sealed.org_id || d->body.version != sealed.version)
    return std::unexpected(err(PolicyErrorKind::HeaderMismatch));
  if (auto v = verify_org_directory(*d, expected_org); !v) return std::unexpected(v.error());
  return std::move(*d);
}

// Takes the key and the expected org from one identity, so the two cannot be mixed up between
// orgs.
std::expected<proto::SignedOrgDirectory, PolicyError> open_org_directory_with(
    const proto::OrgIdentity& identity, const proto::SealedOrgRecord& sealed) {
  return open_org_directory(identity.policy_key.view(), identity.org_id, sealed);
}

// Decodes the sealed wrapper only. Its contents stay encrypted and unverified until
// open_org_directory succeeds.
std::expected<proto::SealedOrgRecord, PolicyError> org_directory_decode(ByteView bytes) {
  auto r = proto::decode_sealed_org_record(proto::SealedOrgKind::Directory, bytes);
  if (!r) return std::unexpected(err(PolicyErrorKind::Malformed));
  return std::move(*r);
}

}  // namespace vantrel::crypto
