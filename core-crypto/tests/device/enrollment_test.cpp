/*
 * Runs both ends of device enrollment in one process and checks what each accepts, refuses and
 * hands over. A fixture builds a signed one-device account, a second device's keys and the pairing
 * secrets; from these come an EnrollingSide and a NewDeviceSide. The calls go begin, on_begin,
 * on_request, on_sealed, confirm, on_confirm, with the output of one side fed to the other. The
 * tests then break the order, the secrets, the signed parts or the decision, and compare the error
 * code and, in places, the reply. The last test skips the exchange and calls the payload check
 * directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/device/enrollment.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {
namespace {

using proto::EnrollMessage;

// One fixed time for all keys, lists and bundles, so no result depends on the real clock. The new
// device runs at kNow + 1 and the pairing expires at kNow + 600, so both sides are inside the
// window.
constexpr std::uint64_t kNow = 1700000000;

// The key set is read for its DH secret, so the public half is derived here before the entry can
// be built.
proto::DeviceListEntry entry_of(const DeviceKeySet& set, proto::DeviceKind kind) {
  proto::X25519PublicKey dh;
  dh.bytes = x25519_public_key(set.identity_dh_secret.view());
  return device_list_entry(set.identity.public_key(), dh, kind, proto::Platform::Linux, kNow,
                           std::nullopt);
}

// The message as the other side reads it off the stream.
EnrollMessage over_the_wire(const EnrollMessage& m) {
  // value() throws when encoding or decoding fails, so a message that the codec cannot carry ends
  // the test instead of reaching the other side.
  return proto::decode_enroll_message(proto::encode_enroll_message(m).value()).value();
}

// A Request's frame payload.
proto::Bytes payload_of(const EnrollMessage& m) { return proto::encode_enroll_message(m).value(); }

// An account with one device (the enrolling one) and a new device holding the pairing code.
struct Fixture {
  // Member initialisers run in declaration order and before the constructor body, so the body can
  // already use the root, the handle and both key sets.
  IdentityKey root = generate_identity_key().value();
  std::string handle = "alice";
  DeviceKeySet enrolling = generate_device_key_set(kNow).value();
  DeviceKeySet joining = generate_device_key_set(kNow).value();
  proto::DeviceList list;
  PairingSecrets pairing;

  // The list holds the enrolling device plus extra_devices copies of its entry: Fixture(15) gives
  // 16 entries, Fixture() gives one.
  explicit Fixture(std::size_t extra_devices = 0) {
    const Digest32 fp = user_fp_digest(root.public_key(), handle);
    std::vector<proto::DeviceListEntry> devices{entry_of(enrolling, proto::DeviceKind::Desktop)};
    for (std::size_t i = 0; i < extra_devices; ++i) {
      proto::DeviceListEntry e = devices[0];
      e.device_id[15] = static_cast<std::uint8_t>(i + 1);
      devices.push_back(e);
    }
    // Signed as version 1; a successful enrollment is later expected to produce version 2.
    list = sign_device_list(root, fp, 1, kNow, proto::DeviceEntries::from(devices).value()).value();
    // The pairing names the joining device before it has said anything, which is what lets the
    // enrolling side refuse a Request from another device.
    pairing.device_id = device_id(joining);
    // The endpoint key is the first 32 bytes of the joining device's identity public key. copy_n
    // does no bounds check, so both arrays must hold at least 32 bytes.
    std::copy_n(joining.identity.public_key().bytes.begin(), 32, pairing.endpoint_key.begin());
    pairing.expires_at = kNow + 600;
    pairing.pairing_secret = random_key32().value();
  }

  // Builds a new side from the fixture as it stands at the call. A test that wants a changed
  // pairing must change it before calling this.
  EnrollingSide enrolling_side() {
    return EnrollingSide(
        pairing,
        EnrollingAccount{root, handle, list, enrolling, {}, "{\"plan\":1}", proto::Bytes{1, 2}},
        std::nullopt, kNow);
  }
  // Takes the pairing as an argument so that a test can give the new device other secrets than the
  // enrolling side holds.
  NewDeviceSide new_side(const PairingSecrets& p) {
    return NewDeviceSide(p, joining, entry_of(joining, proto::DeviceKind::Phone), kNow + 1);
  }
  NewDeviceSide new_side() { return new_side(pairing); }
};

// The full run, with every message passed through the codec, so it also shows that nothing needed
// for the checks is lost in encoding.
TEST(Enrollment, AcceptedExchange) {
  Fixture f;
  EnrollingSide a = f.enrolling_side();
  NewDeviceSide b = f.new_side();
  auto begin = a.begin();
  ASSERT_TRUE(begin);
  auto request = b.on_begin(over_the_wire(*begin));
  ASSERT_TRUE(request);
  // Both on_request and on_sealed take the Request's encoded bytes beside the message. The two
  // sides must be given the same bytes, so they are encoded once and kept.
  const proto::Bytes offer = payload_of(*request);
  auto sealed = a.on_request(over_the_wire(*request), offer);
  ASSERT_TRUE(sealed) << int(sealed.error().error.code);
  auto opened = b.on_sealed(over_the_wire(*sealed), offer);
  ASSERT_TRUE(opened) << int(opened.error().error.code);
  auto confirm = b.confirm(true);
  ASSERT_TRUE(confirm);
  auto bundle = a.on_confirm(over_the_wire(*confirm));
  ASSERT_TRUE(bundle) << int(bundle.error().error.code);

  const Digest32 fp = user_fp_digest(f.root.public_key(), f.handle);
  // What the enrolling side gets out of the exchange is the joining device's bundle, not its own;
  // the next two checks tie it to the account digest and the joining identity key.
  EXPECT_EQ(bundle->device_id, device_id(f.joining));
  EXPECT_EQ(bundle->fp_digest, fp);
  EXPECT_TRUE(verify_prekey_bundle(*bundle, f.joining.identity.public_key(), fp));

  // The new device holds the account: its root key, handle, the list naming it, the enrolling
  // device's bundle and the account records, unchanged.
  ASSERT_TRUE(b.account());
  const EnrolledAccount& acc = *b.account();
  EXPECT_EQ(acc.identity.public_key(), f.root.public_key());
  EXPECT_EQ(acc.handle, "alice");
  EXPECT_EQ(acc.fp_digest, fp);
  // Version 1 with one device has become version 2 with two.
  EXPECT_EQ(acc.device_list.version, 2u);
  EXPECT_EQ(acc.device_list.devices.size(), 2u);
  // Both sides must end with the very same list, otherwise they would disagree about the account's
  // devices.
  EXPECT_EQ(acc.device_list, a.new_device_list());
  EXPECT_TRUE(verify_device_list(acc.device_list, f.root.public_key(), fp, 1));
  EXPECT_EQ(acc.account_text, "{\"plan\":1}");
  EXPECT_EQ(acc.account_blob, (proto::Bytes{1, 2}));
  EXPECT_TRUE(verify_prekey_bundle(acc.enrolling_prekeys, f.enrolling.identity.public_key(), fp));

  // Finished: nothing more is taken.
  EXPECT_EQ(a.on_confirm(*confirm).error().error.code, EnrollError::kProtocolViolation);
  // These are the genuine messages that were accepted a moment ago, so it is the finished state
  // that refuses them, not their content.
  EXPECT_EQ(b.on_sealed(*sealed, offer).error().error.code, EnrollError::kProtocolViolation);
}

// Holds the last two messages so that a test can alter the Confirm before the enrolling side sees
// it.
struct Exchange {
  EnrollMessage sealed;
  EnrollMessage confirm;
};

// Drives both sides up to the decision and stops before on_confirm. The messages go across
// directly, without the codec.
Exchange run_to_confirm(EnrollingSide& a, NewDeviceSide& b, bool accept) {
  auto request = b.on_begin(*a.begin()).value();
  const proto::Bytes offer = payload_of(request);
  auto sealed = a.on_request(request, offer).value();
  // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(b.on_sealed(sealed, offer));
  auto confirm = b.confirm(accept).value();
  return {sealed, confirm};
}

TEST(Enrollment, DeclinedExchangeAndMacsForTheOtherDecision) {
  {
    Fixture f;
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    Exchange r = run_to_confirm(a, b, false);
    const auto& c = std::get<proto::EnrollConfirm>(r.confirm.message);
    EXPECT_FALSE(c.accepted);
    EXPECT_FALSE(c.prekeys);
    EXPECT_FALSE(b.account());
    auto out = a.on_confirm(over_the_wire(r.confirm));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (EnrollFailure{{EnrollError::kDeclined}, std::nullopt}));  // no Abort

    // The declining MAC presented as an acceptance.
    Fixture f2;
    // A second pair of sides is needed because the first exchange has already ended with the
    // decline.
    EnrollingSide a2 = f2.enrolling_side();
    NewDeviceSide b2 = f2.new_side();
    Exchange r2 = run_to_confirm(a2, b2, false);
    auto& c2 = std::get<proto::EnrollConfirm>(r2.confirm.message);
    // Only the flag changes; the MAC is still the one made for a decline.
    c2.accepted = true;
    auto forged = a2.on_confirm(r2.confirm);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().error.code, EnrollError::kVerifyFailed);
    EXPECT_TRUE(forged.error().reply);  // an Abort follows
  }
  {
    // The accepting MAC presented as a decline.
    Fixture f;
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    Exchange r = run_to_confirm(a, b, true);
    auto& c = std::get<proto::EnrollConfirm>(r.confirm.message);
    c.accepted = false;
    // Without pre-keys the message has the same shape as a real decline, which leaves the MAC to
    // tell them apart.
    c.prekeys.reset();
    EXPECT_EQ(a.on_confirm(r.confirm).error().error.code, EnrollError::kVerifyFailed);
  }
  // The two MACs differ for the same keys.
  EnrollExchangeKeys keys;
  // Key and transcript are arbitrary but shared by both calls, so a difference can only come from
  // the decision.
  keys.confirmation_key = random_key32().value();
  keys.transcript.fill(9);
  EXPECT_NE(enroll_confirm_mac(keys, true), enroll_confirm_mac(keys, false));
}

TEST(Enrollment, OutOfOrderMessagesAreRefused) {
  Fixture f;
  const EnrollMessage begin{proto::EnrollBegin{}};
  const EnrollMessage abort{proto::EnrollAbort{}};
  {
    // The enrolling device: a Request before Begin was sent, a Confirm before the Request, a
    // second Begin, an Abort where the Request is due. None gets an Abort back.
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    // A well-formed Request made from a bare Begin, so that the refusal below is due to the
    // missing begin() and not to the message.
    const auto request = b.on_begin(begin).value();
    EXPECT_EQ(f.enrolling_side().on_request(request, payload_of(request)).error(),
              (EnrollFailure{{EnrollError::kProtocolViolation}, std::nullopt}));
    ASSERT_TRUE(a.begin());
    EXPECT_EQ(a.begin().error().error.code, EnrollError::kProtocolViolation);
    // A fresh side for each wrong step, so that an earlier refusal cannot be the cause of the next
    // one.
    EnrollingSide a2 = f.enrolling_side();
    ASSERT_TRUE(a2.begin());
    EXPECT_EQ(a2.on_confirm(EnrollMessage{proto::EnrollConfirm{}}).error().error.code,
              EnrollError::kProtocolViolation);
    EnrollingSide a3 = f.enrolling_side();
    ASSERT_TRUE(a3.begin());
    EXPECT_EQ(a3.on_request(abort, payload_of(abort)).error(),
              (EnrollFailure{{EnrollError::kProtocolViolation}, std::nullopt}));
  }
  {
    // The new device: anything but Begin first, anything but Sealed second, each answered with
    // an Abort.
    const EnrollMessage wrong_first[] = {EnrollMessage{proto::EnrollSealed{}}, abort,
                                         EnrollMessage{proto::EnrollConfirm{}}};
    for (const auto& m : wrong_first) {
      // A refusal ends a side, so reusing one would make the later messages fail for the wrong
      // reason.
      NewDeviceSide b = f.new_side();
      auto out = b.on_begin(m);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), (EnrollFailure{{EnrollError::kProtocolViolation}, abort}));
    }
    NewDeviceSide early = f.new_side();
    EXPECT_EQ(early.on_sealed(EnrollMessage{proto::EnrollSealed{}}, {}).error().error.code,
              EnrollError::kProtocolViolation);
    NewDeviceSide b = f.new_side();
    ASSERT_TRUE(b.on_begin(begin));
    EXPECT_EQ(b.on_sealed(begin, {}).error(),
              (EnrollFailure{{EnrollError::kProtocolViolation}, abort}));
    // Begin is what a fresh side accepts first; after one refusal even that is turned down.
    EXPECT_EQ(b.on_begin(begin).error().error.code,
              EnrollError::kProtocolViolation);  // ended for good
  }
}

TEST(Enrollment, RefusalsOnTheWay) {
  const EnrollMessage abort{proto::EnrollAbort{}};
  {
    // A new device holding another pairing secret cannot open the payload.
    Fixture f;
    EnrollingSide a = f.enrolling_side();
    // A copy, so the enrolling side keeps the right secret. Device id and endpoint key still
    // match, and on_request succeeds; the difference shows only when the new device opens the
    // payload.
    PairingSecrets other = f.pairing;
    other.pairing_secret = random_key32().value();
    NewDeviceSide b = f.new_side(other);
    const auto request = b.on_begin(*a.begin()).value();
    auto sealed = a.on_request(request, payload_of(request)).value();
    EXPECT_EQ(b.on_sealed(sealed, payload_of(request)).error(),
              (EnrollFailure{{EnrollError::kAgreementFailed}, abort}));
    EXPECT_FALSE(b.account());
  }
  {
    // The Request comes from a device other than the paired one.
    Fixture f;
    // Changed before either side is built. The new device still answers Begin, and the enrolling
    // side is the one that refuses.
    f.pairing.device_id[0] ^= 1;
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    const auto request = b.on_begin(*a.begin()).value();
    auto out = a.on_request(request, payload_of(request));
    EXPECT_EQ(out.error(), (EnrollFailure{{EnrollError::kVerifyFailed}, abort}));
  }
  {
    // A tampered pre-key bundle in the Request.
    Fixture f;
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    auto request = b.on_begin(*a.begin()).value();
    // Changes a field after the bundle was signed. The payload below is encoded from the changed
    // Request, so message and bytes agree and the bundle itself is at fault.
    std::get<proto::EnrollRequest>(request.message).prekeys.created_at += 1;
    EXPECT_EQ(a.on_request(request, payload_of(request)).error().error.code,
              EnrollError::kVerifyFailed);
  }
  {
    // A full account: 16 devices already.
    Fixture f(15);
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    const auto request = b.on_begin(*a.begin()).value();
    // One enrolling device and 15 extra ones make 16, so the joining device would be the 17th.
    EXPECT_EQ(a.on_request(request, payload_of(request)).error().error.code,
              EnrollError::kTooManyDevices);
  }
  {
    // A changed ciphertext byte.
    Fixture f;
    EnrollingSide a = f.enrolling_side();
    NewDeviceSide b = f.new_side();
    const auto request = b.on_begin(*a.begin()).value();
    auto sealed = a.on_request(request, payload_of(request)).value();
    auto& s = std::get<proto::EnrollSealed>(sealed.message);
    proto::Bytes ct = s.ciphertext.bytes();
    // One flipped bit at the same length, so the value still fits its bounds and the failure comes
    // from opening it. The code is the same as for a wrong pairing secret.
    ct[ct.size() / 2] ^= 1;
    s.ciphertext = proto::BoundedBytes<proto::kEnrollCiphertextMaxLen>::from(ct).value();
    EXPECT_EQ(b.on_sealed(sealed, payload_of(request)).error().error.code,
              EnrollError::kAgreementFailed);
  }
}

TEST(Enrollment, PayloadChecks) {
  Fixture f;
  const Digest32 fp = user_fp_digest(f.root.public_key(), f.handle);
  std::vector<proto::DeviceListEntry> devices = f.list.devices.items();
  devices.push_back(entry_of(f.joining, proto::DeviceKind::Phone));
  // The list as a finished enrollment would leave it: version 2, the enrolling device first, the
  // joining one added.
  const proto::DeviceList with_new =
      sign_device_list(f.root, fp, 2, kNow, proto::DeviceEntries::from(devices).value()).value();
  // Returns a new payload on each call, because the check empties the seeds of the one it is
  // given.
  auto payload = [&] {
    proto::EnrollPayload p;
    p.handle = proto::BoundedString<32>::copy("Alice").value();  // normalised to lower case
    p.identity_seeds = proto::EnrollSeeds::copy(f.root.seeds().view()).value();
    p.device_list = with_new;
    p.prekeys = sign_prekey_bundle(f.enrolling, fp, kNow).value();
    return p;
  };
  {
    proto::EnrollPayload p = payload();
    auto ok = enroll_check_payload(p, f.joining);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->handle, "alice");
    // The check takes the payload by reference and clears the seeds there; the loop below expects
    // the same after a refusal.
    EXPECT_EQ(p.identity_seeds.size(), 0u);  // the payload's seeds are gone
  }
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture and get the fixture and the list as
    // arguments.
    void (*change)(proto::EnrollPayload&, const Fixture&, const proto::DeviceList&);
  };
  const Case cases[] = {
      {"63 seed bytes",
       [](proto::EnrollPayload& p, const Fixture& fx, const proto::DeviceList&) {
         p.identity_seeds = proto::EnrollSeeds::copy(fx.root.seeds().view().first(63)).value();
       }},
      {"seeds of another key",
       [](proto::EnrollPayload& p, const Fixture&, const proto::DeviceList&) {
         // The right length, 64 bytes, but they do not yield the root key that signed the list.
         p.identity_seeds = proto::EnrollSeeds::copy(proto::Bytes(64, 7)).value();
       }},
      {"handle that does not normalise",
       [](proto::EnrollPayload& p, const Fixture&, const proto::DeviceList&) {
         p.handle = proto::BoundedString<32>::copy("a!").value();
       }},
      {"list without this device", [](proto::EnrollPayload& p, const Fixture& fx,
                                      const proto::DeviceList&) { p.device_list = fx.list; }},
      {"list changed after signing",
       [](proto::EnrollPayload& p, const Fixture&, const proto::DeviceList&) {
         p.device_list.issued_at += 1;
       }},
      {"bundle of a device outside the list",
       [](proto::EnrollPayload& p, const Fixture& fx, const proto::DeviceList&) {
         // The joining device is in the list, so its bundle alone would name a listed device; the
         // flipped bit makes the id match neither entry.
         p.prekeys = sign_prekey_bundle(fx.joining, p.prekeys.fp_digest, kNow).value();
         p.prekeys.device_id[0] ^= 1;
       }},
  };
  for (const auto& c : cases) {
    proto::EnrollPayload p = payload();
    c.change(p, f, with_new);
    auto r = enroll_check_payload(p, f.joining);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, EnrollError::kVerifyFailed) << c.what;
    EXPECT_EQ(p.identity_seeds.size(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::crypto
