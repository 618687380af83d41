/*
 * Creates an organisation on this device and manages the domains listed in its record. Creation
 * checks its input, makes the keys, fills a first record with one owner and seals the secrets to a
 * device key before anything is stored in the business state. The domain functions work on that
 * stored administrator state; they normalise the domain first and answer with the same setup texts
 * that creation returns.
 */
#include "vantrel/api/business/org_creation.hpp"

#include <string>
#include <utility>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> fail(ErrorKind k) { return std::unexpected(k); }

// The DNS value and the well-known body carry the same record text, the body with a newline added,
// so both places name the same organisation id.
OrgDomainSetup setup_of(const proto::Digest32& org_id, std::string_view domain) {
  OrgDomainSetup s;
  s.domain = std::string(domain);
  s.org_fp = proto::base32_lower32(org_id);
  s.txt_name = proto::discovery_dns_name(domain);
  s.txt_value = proto::org_discovery_record_text(org_id);
  s.well_known_url = "https://" + s.domain + "/.well-known/vantrel";
  s.well_known_body = s.txt_value + "\n";
  return s;
}

// The comparison is exact, so callers pass a normalised domain. The pointer leads into the
// record's own list and holds only until that list changes; null means the domain is not listed.
const proto::OrgDomain* listed_domain(const proto::OrgRecord& record, std::string_view domain) {
  for (const auto& d : record.domains) {
    if (d.domain.view() == domain) return &d;
  }
  return nullptr;
}

}  // namespace

KindResult<OrgDomainSetup> org_domain_setup(const proto::BusinessState& state,
                                            std::string_view domain) {
  auto admin = ensure_org_admin(state);
  if (!admin) return fail(admin.error());
  auto normal = proto::normalize_domain(domain);
  if (!normal) return fail(ErrorKind::NotFound);
  if (listed_domain((*admin)->org, *normal) == nullptr) return fail(ErrorKind::NotFound);
  return setup_of((*admin)->org.org_id, *normal);
}

KindResult<OrgDomainSetup> add_org_domain(proto::BusinessState& state, std::string_view domain,
                                          std::uint64_t now) {
  auto own = require_own_role(state, {proto::AdminRole::Owner, proto::AdminRole::SeatAdmin});
  if (!own) return fail(own.error());
  auto normal = proto::normalize_domain(domain);
  if (!normal) return fail(ErrorKind::InvalidAddress);
  proto::OrgRecord& record = own->record();
  if (listed_domain(record, *normal) != nullptr) return fail(ErrorKind::AlreadyInitialized);
  auto name = proto::BoundedString<proto::kDomainMaxLen>::copy(*normal);
  if (!name) return fail(ErrorKind::InvalidAddress);
  // The list is bounded, so a refused push is reported as a settings error, and the record is
  // touched only after the domain is in.
  if (!record.domains.push(proto::OrgDomain{std::move(*name), 0})) {
    return fail(ErrorKind::InvalidSettings);
  }
  proto::touch_org_record(record, own->state->user_id, now);
  return setup_of(record.org_id, *normal);
}

KindResult<OrgDomainSetup> create_org(proto::BusinessState& state, platform::SecureChip& key_store,
                                      std::string_view name, std::string_view domain,
                                      const proto::UserAddress& own_user, std::uint64_t now) {
  // An existing standing of either kind, member or administrator, blocks creation, so it cannot
  // overwrite keys or a membership already held.
  if (state.org) return fail(ErrorKind::AlreadyInitialized);
  auto org_name = proto::BoundedString<proto::kOrgNameMaxLen>::copy(name);
  // The copy fails for a name that is too long; emptiness and UTF-8 need their own tests.
  if (name.empty() || !org_name || !proto::is_valid_utf8(name)) {
    return fail(ErrorKind::InvalidSettings);
  }
  auto normal = proto::normalize_domain(domain);
  if (!normal) return fail(ErrorKind::InvalidAddress);
  auto domain_name = proto::BoundedString<proto::kDomainMaxLen>::copy(*normal);
  if (!domain_name) return fail(ErrorKind::InvalidAddress);

  auto device = platform::new_org_device_key(key_store);
  if (!device) return fail(device.error());
  const proto::ChipPublicKey device_key = platform::p256_public_key_of(*device->key);
  auto key_name = proto::ChipKeyName::copy(device->name);
  if (!key_name) return fail(ErrorKind::Internal);

  auto sponsorship = crypto::random_key32();
  if (!sponsorship) return fail(ErrorKind::CryptoFailed);
  auto secret = platform::org_key_set_new(sponsorship->view());
  if (!secret) return fail(secret.error());
  const platform::OrgKeys keys = platform::org_keys_from_secret(*secret);
  // The id comes from the public half of keys.org_key, which the record stores as root_key; the
  // record's own org_key field holds signing_key instead. accept_org_grant repeats this derivation
  // to check a received secret.
  const proto::Digest32 org_id = crypto::org_id_of(keys.org_key.public_key());

  auto admin_key = crypto::generate_identity_key();
  if (!admin_key) return fail(ErrorKind::CryptoFailed);

  auto user = proto::AddressText::copy(proto::fmt_user_address(own_user));
  if (!user) return fail(ErrorKind::InvalidUserId);

  proto::OrgRecord record;
  record.org_id = org_id;
  record.root_key = keys.org_key.public_key();
  record.org_key = keys.signing_key.public_key();
  record.name = std::move(*org_name);
  record.version = 1;
  record.changed_at = now;
  record.changed_by = *user;
  if (!record.domains.push(proto::OrgDomain{std::move(*domain_name), 0})) {
    return fail(ErrorKind::Internal);
  }
  proto::OrgAdmin founder;
  founder.user_id = *user;
  founder.admin_key = admin_key->public_key();
  founder.chip_key = device_key;
  founder.role = proto::AdminRole::Owner;
  founder.added_at = now;
  if (!record.admins.push(std::move(founder))) return fail(ErrorKind::Internal);
  record.policy.document = proto::default_policy_document();

  // Both secrets are sealed to the device key's public half, so the stored state holds them only
  // in sealed form and opening them needs that chip key.
  auto secret_seal = platform::seal_to_p256_record(device_key, org_id, *secret);
  if (!secret_seal) return fail(secret_seal.error());
  auto admin_seal = platform::seal_to_p256_bound(device_key, org_id, admin_key->seeds().view());
  if (!admin_seal) return fail(admin_seal.error());

  proto::AdminState admin;
  admin.user_id = std::move(*user);
  admin.chip_key_name = std::move(*key_name);
  admin.org_secret_seal = std::move(*secret_seal);
  admin.admin_key_seal = std::move(*admin_seal);
  admin.org = std::move(record);
  // Assigned last, so every failure above returns with state.org still empty.
  state.org = proto::OrgStanding{std::move(admin)};
  return setup_of(org_id, *normal);
}

}  // namespace vantrel::api::business
