// Seeds of the platform readers: master.key in both forms and the bare wraps, authenticator data
// as a security key answers (assertion, new credential, with extensions), and CBOR values of
// every kind the strict reader takes.
#include "attestation/attestation_fixture.hpp"
#include "authenticator_fixture.hpp"
#include "corpora.hpp"
#include "unlock_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/webauthn.hpp"

namespace vantrel::fuzz_seeds {
namespace {

using namespace platform::testing;

void master_key_file_seeds(Corpora& c) {
  const std::string t = "fuzz-master-key-file";
  const Bytes passphrase = bytes_of("pw");
  const auto pass = value_or_exit(
      platform::wrap_master_key_passphrase(passphrase, platform::KdfParams{64, 1, 1},
                                           value_or_exit(crypto::random_key32(), "key")),
      "passphrase wrap");
  const auto chip = sample_chip_wrap();
  c.add(t, "wrap-passphrase", platform::encode_master_key_wrap(pass));
  c.add(t, "wrap-chip", platform::encode_master_key_wrap(chip));
  c.add(t, "legacy-passphrase",
        value_or_exit(platform::encode_legacy_key_file({"acct-0011aabbccddeeff", pass}), "legacy"));
  c.add(t, "legacy-chip",
        value_or_exit(platform::encode_legacy_key_file({"acct-1", chip}), "legacy"));
  const auto slots = sealed_file({password_slot(1), security_key_slot(2, 2)});
  c.add(t, "unlock-master-key", value_or_exit(platform::encode_unlock_file(slots.file), "unlock"));
  const auto chip_inner = sealed_file({platform_slot(3)}, chip, "chip-key");
  c.add(t, "unlock-chip-wrap",
        value_or_exit(platform::encode_unlock_file(chip_inner.file), "unlock"));
}

void authenticator_seeds(Corpora& c) {
  const std::string t = "fuzz-authenticator-data";
  const auto point = value_or_exit(platform::generate_software_key(), "software key")->public_key();
  const Bytes id(20, 0x42);
  const Bytes key = cose(point);
  const Bytes ext = {0xA1, 0x6B, 'h', 'm', 'a', 'c', '-', 's', 'e', 'c', 'r', 'e', 't', 0xF5};
  c.add(t, "assertion", header("vantrel-unlock", 0x05));
  c.add(t, "assertion-extensions", cat(header("vantrel-unlock", 0x85), ext));
  c.add(t, "new-credential", cat(header("vantrel-unlock", 0x45), attested(id, key)));
  c.add(t, "new-credential-extensions", cat(cat(header("rp", 0xC5), attested(id, key)), ext));

  // The parts again as CBOR values, and one array holding every kind of value, each head in its
  // shortest form.
  const std::string cbor = "fuzz-cbor-reader";
  c.add(cbor, "cose-key", key);
  c.add(cbor, "extensions", ext);
  c.add(cbor, "every-kind",
        Bytes{0x8E, 0x00, 0x17, 0x18, 0x18, 0x18, 0xFF, 0x19, 0x01, 0x00, 0x19, 0xFF,
              0xFF, 0x1A, 0x00, 0x01, 0x00, 0x00, 0x1B, 0x00, 0x00, 0x00, 0x01, 0x00,
              0x00, 0x00, 0x00, 0x20, 0x38, 0x18, 0x42, 0x01, 0x02, 0x64, 't',  'e',
              'x',  't',  0xA2, 0x01, 0xF6, 0x61, 'a',  0xF4, 0xF5});
}

}  // namespace

// Attestation chains whose keys, times and signatures are fixed, so each run writes the same
// bytes: a leaf with the attestation extension and two intermediates, the leaf alone, the chain
// with the leaf second, and a leaf that asks for user authentication.
void key_attestation_seeds(Corpora& c) {
  namespace fx = platform::attestation_fixture;
  const std::string t = "fuzz-key-attestation";
  const auto signer = fx::fixed_ed25519_key(7);
  const fx::Signing signing{signer.get(), 1'700'000'000};
  const auto leaf_key = fx::fixed_p256_key(1);
  const auto issuer_key = fx::fixed_p256_key(2);
  const auto leaf = fx::certificate(*leaf_key, fx::key_description({}), signing);
  const auto intermediate = fx::certificate(*issuer_key, std::nullopt, signing);
  c.add(t, "chain-of-three", fx::blob_of({leaf, intermediate, intermediate}));
  c.add(t, "leaf-only", fx::blob_of({leaf}));
  c.add(t, "leaf-second", fx::blob_of({intermediate, leaf}));
  fx::Description user_auth;
  user_auth.hardware = "authtype = EXPLICIT:504C,INTEGER:2\n";
  c.add(t, "user-auth",
        fx::blob_of({fx::certificate(*leaf_key, fx::key_description(user_auth), signing)}));
}

void platform_seeds(Corpora& c) {
  master_key_file_seeds(c);
  authenticator_seeds(c);
  key_attestation_seeds(c);
}

}  // namespace vantrel::fuzz_seeds
