// Seeds of the account rows and contact-request records: the byte that picks the reader, then
// the record as its encoder writes it.
#include "corpora.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/proto/billing/billing_credentials.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/delivery/contact_intake.hpp"
#include "vantrel/proto/device/own_reach.hpp"
#include "vantrel/proto/device/signed_device_record.hpp"
#include "vantrel/proto/directory/key_maintenance.hpp"
#include "vantrel/proto/directory/kt_pin.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"
#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/proto/org/org_key_store.hpp"
#include "vantrel/proto/org/sso_gate.hpp"

namespace vantrel::fuzz_seeds {
namespace {

// The reader byte, then what `encode` writes for `value`.
template <class T, class Encode>
void add_encoded(Corpora& c, const std::string& target, const std::string& name,
                 std::uint8_t reader, const T& value, Encode encode) {
  // The encoder's result is tested before use; `fail` prints the target and seed name and exits,
  // so the code below can dereference `bytes`.
  auto bytes = encode(value);
  if (!bytes) Corpora::fail(target, name);
  // Braces make a vector holding the one byte `reader`; parentheses would make `reader` zero bytes
  // instead, so 3 would give three zeros.
  Bytes out{reader};
  out.insert(out.end(), bytes->begin(), bytes->end());
  c.add(target, name, out);
}

}  // namespace

// Reader bytes run from 0 to 13 and must match the target's own choice of reader. Seed names must
// differ from each other, since `Corpora::add` exits on a name given twice for one target.
void account_seeds(Corpora& c) {
  const std::string t = "fuzz-account-records";
  add_encoded(c, t, "sso-state", 0, proto::SsoGateState{}, proto::encode_sso_state);
  add_encoded(c, t, "key-maintenance", 1, proto::KeyMaintenance{}, proto::encode_key_maintenance);
  add_encoded(c, t, "billing-credentials", 2, proto::BillingCredentials{},
              proto::encode_billing_credentials);
  add_encoded(c, t, "org-key-store", 3, proto::OrgKeyStore{}, proto::encode_org_key_store);
  add_encoded(c, t, "own-reach", 4, proto::OwnReach{}, proto::encode_own_reach);
  add_encoded(c, t, "contact-exchange", 5, proto::ContactExchange{},
              proto::encode_contact_exchange);
  add_encoded(c, t, "kt-pin", 6, proto::KtPin{}, proto::encode_kt_pin);
  add_encoded(c, t, "contact-frame", 7, proto::ContactRequestEnvelope{},
              proto::contact_envelope_encode);
  add_encoded(c, t, "reach-notice", 8, proto::ReachNotice{}, proto::encode_reach_notice);
  add_encoded(c, t, "introduction", 9, proto::IntroducedCardBody{}, proto::encode_introduction);
  const proto::ContactText texts[] = {
      {proto::ContactTextRequest{}}, {proto::ContactTextCard{}}, {proto::ContactTextEnvelope{}}};
  // The index keeps the names apart: `contact-text-0` to `contact-text-2`, and the same for the
  // links. Each value gives two seeds, its encoded record under reader 10 and its link text under
  // reader 12.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string n = std::to_string(i);
    add_encoded(c, t, "contact-text-" + n, 10, texts[i], proto::encode_contact_text);
    const auto link = proto::contact_link_text(texts[i]);
    if (!link) Corpora::fail(t, "contact-link-" + n);
    // The escape is the single byte 12, the reader of link texts. Joining it as a C string works
    // because it is not zero; a zero byte there would end the string and be lost.
    c.add_text(t, "contact-link-" + n, "\x0c" + *link);
  }
  add_encoded(c, t, "signed-device-record", 11, proto::SignedDeviceRecord{},
              proto::encode_signed_device_record);
  // This row gets two fields set by hand, and the others keep the values a new row starts with.
  crypto::AccountIdentityRow identity;
  identity.created_at = 1'700'000'000;
  identity.registered = true;
  add_encoded(c, t, "account-identity", 13, identity, crypto::encode_account_identity);
}

}  // namespace vantrel::fuzz_seeds
