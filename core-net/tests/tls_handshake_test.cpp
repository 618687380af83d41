/*
 * Checks TLS 1.3 and QUIC key derivation against published vectors, then drives client and server
 * handshakes against each other in memory. `run` carries each side's Send events to the other
 * until nothing moves or one side refuses its input, and returns both handshakes with the result.
 * The failure table edits one of two fresh profiles before calling `run`. Malformed input skips
 * the client and goes directly into a server.
 */
#include "transport/tls/handshake.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "transport/tls/key_schedule.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::net::quic::tls {
namespace {

using ::vantrel::testing::from_hex;
using ::vantrel::testing::to_hex;

// The hex must not decode to more bytes than `Hash` holds, because `std::copy` does not check the
// destination. Shorter input would leave zeros at the end.
Hash hash_of(std::string_view hex) {
  Hash h{};
  auto b = from_hex(hex);
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// The key schedule of RFC 8448's simple 1-RTT handshake, from its shared secret and its
// transcript hashes.
TEST(TlsKeySchedule, Rfc8448SimpleHandshake) {
  // The handshake and master secrets follow from the shared secret alone; the traffic secrets
  // below also need a transcript hash.
  auto ks = KeySchedule::from_shared(
      from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
  EXPECT_EQ(to_hex(ks.handshake_secret.view()),
            "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  EXPECT_EQ(to_hex(ks.master_secret.view()),
            "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  // The same hash feeds both directions. The client and server secrets still differ because each
  // is derived under its own label.
  const Hash ch_sh = hash_of("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  EXPECT_EQ(to_hex(ks.client_handshake(ch_sh).view()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(to_hex(ks.server_handshake(ch_sh).view()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // The server handshake write key and IV of the same trace.
  std::array<std::uint8_t, 16> key{};
  // The size of the array passed in sets how many bytes `expand_label` derives: 16 for the key, 12
  // for the IV. TLS 1.3 also puts that length into the label, so another size would change the
  // bytes and not merely cut them short.
  std::array<std::uint8_t, 12> iv{};
  const Secret shs = ks.server_handshake(ch_sh);
  expand_label(shs.view(), "key", {}, key);
  expand_label(shs.view(), "iv", {}, iv);
  EXPECT_EQ(to_hex(key), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(to_hex(iv), "5d313eb2671276ee13000b30");
  const Secret chs = ks.client_handshake(ch_sh);
  // Overwrites the server's key and IV in the same arrays, so the server's checks have to come
  // before this call.
  expand_label(chs.view(), "key", {}, key);
  expand_label(chs.view(), "iv", {}, iv);
  EXPECT_EQ(to_hex(key), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(to_hex(iv), "5bd3c71b836e0b76bb73265f");
  // Both Finished keys.
  EXPECT_EQ(to_hex(expand_label32(shs.view(), "finished", {}).view()),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
  // A Finished key is as long as the hash, 32 bytes, and is expanded from the handshake traffic
  // secret with an empty context.
  EXPECT_EQ(to_hex(expand_label32(chs.view(), "finished", {}).view()),
            "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
  // The application traffic secrets of the trace and the write keys drawn from them.
  struct AppCase {
    const char* secret;
    const char* key;
    const char* iv;
  };
  // These rows start from the traffic secrets themselves. They check the expansion into key and
  // IV, not the step from the master secret to those secrets.
  for (const AppCase c :
       {AppCase{"9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5",
                "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9"},
        AppCase{"a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
                "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"}}) {
    const auto secret = from_hex(c.secret);
    expand_label(secret, "key", {}, key);
    expand_label(secret, "iv", {}, iv);
    EXPECT_EQ(to_hex(key), c.key);
    EXPECT_EQ(to_hex(iv), c.iv);
  }
}

// RFC 9001 appendix A.1 and A.5: Initial secrets and QUIC packet keys.
TEST(TlsKeySchedule, QuicInitialAndPacketKeys) {
  // Initial secrets come from the connection ID alone, before any key exchange, so both sides can
  // compute both of them.
  auto init = quic_initial_secrets(from_hex("83987db708c8b0e3"));
  EXPECT_EQ(to_hex(init.client.view()),
            "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(to_hex(init.server.view()),
            "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  auto ck = quic_packet_keys(crypto::PacketCipher::Aes128Gcm, init.client);
  // The key buffers have room for a 32-byte ChaCha20 key. AES-128 uses only the first 16 bytes, so
  // only those are compared, here and for the header protection key.
  EXPECT_EQ(to_hex(std::span(ck.key.view()).first(16)), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(to_hex(ck.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(to_hex(std::span(ck.hp.view()).first(16)), "9f50449e04a0e810283a1e9933adedd2");

  Secret chacha;
  auto raw = from_hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  std::copy(raw.begin(), raw.end(), chacha.writable().begin());
  auto k = quic_packet_keys(crypto::PacketCipher::ChaCha20Poly1305, chacha);
  EXPECT_EQ(to_hex(k.key.view()),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(k.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(k.hp.view()),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // The secret for the next key phase is derived from the current one alone, with no new handshake
  // input.
  EXPECT_EQ(to_hex(quic_next_secret(chacha).view()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
}

// Repeating one byte makes identities that are the same on each run: `seed(1)` and `seed(2)` stand
// for two different keys.
std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// Runs both sides against each other in memory; the first failure, if any.
struct Outcome {
  // Named after the side whose call returned the error, not the side that caused it. A client with
  // a bad signature therefore appears as `server_failure`.
  std::optional<Failure> client_failure, server_failure;
  // Both stay false when `run` returns early on a failure.
  bool client_complete = false, server_complete = false;
  // Handed back so that a test can read the negotiated protocol, group and peer key after the run.
  std::unique_ptr<Handshake> client, server;
  std::size_t client_hello_share_size = 0;
};

Outcome run(std::shared_ptr<const Profile> cp, std::shared_ptr<const Profile> sp) {
  Outcome o;
  // The bytes 1, 2, 3 are the client's transport parameters; the server must report the same bytes
  // in its PeerParameters event.
  o.client = Handshake::client(cp, {1, 2, 3});
  o.server = Handshake::server(sp, {4, 5});
  if (auto r = o.client->start(); !r) {
    o.client_failure = r.error();
    return o;
  }
  // The cap ends a run in which the two sides never stop sending. Otherwise the loop ends as soon
  // as a round moves nothing.
  for (int round = 0; round < 10; ++round) {
    bool moved = false;
    for (auto& e : o.client->take_events()) {
      // Events of other kinds are passed over: the bytes cross directly with their level, with no
      // packet protection between the two sides.
      if (e.kind != Event::Kind::Send) continue;
      moved = true;
      if (auto r = o.server->receive(e.level, e.data); !r) {
        o.server_failure = r.error();
        return o;
      }
    }
    // Taken after the client's messages were delivered, so the server's answer to them goes back
    // in the same round.
    for (auto& e : o.server->take_events()) {
      if (e.kind == Event::Kind::PeerParameters) {
        EXPECT_EQ(e.data, (Bytes{1, 2, 3}));
      }
      if (e.kind != Event::Kind::Send) continue;
      moved = true;
      if (auto r = o.client->receive(e.level, e.data); !r) {
        o.client_failure = r.error();
        return o;
      }
    }
    if (!moved) break;
  }
  // Running out of messages is not success in itself, so each side is asked whether it completed.
  o.client_complete = o.client->complete();
  o.server_complete = o.server->complete();
  return o;
}

TEST(TlsHandshake, ProductProfileAuthenticatesBothKeys) {
  const auto a = seed(1), b = seed(2);
  auto o = run(product_profile(a, {"vantrel/1"}), product_profile(b, {"vantrel/1"}));
  ASSERT_FALSE(o.client_failure || o.server_failure);
  ASSERT_TRUE(o.client_complete && o.server_complete);
  EXPECT_EQ(o.client->alpn(), "vantrel/1");
  EXPECT_EQ(o.server->alpn(), "vantrel/1");
  EXPECT_EQ(o.client->group(), kGroupX25519MlKem768);
  // Both keys are optional; this ASSERT keeps the dereferences below from reading an empty one.
  ASSERT_TRUE(o.client->peer().ed25519_key && o.server->peer().ed25519_key);
  const auto ka = crypto::ed25519_keypair_from_seed(a).public_key;
  const auto kb = crypto::ed25519_keypair_from_seed(b).public_key;
  EXPECT_EQ(*o.client->peer().ed25519_key, kb);
  EXPECT_EQ(*o.server->peer().ed25519_key, ka);
}

// A signer that signs something else: its CertificateVerify does not verify.
class WrongSigner final : public Credential {
 public:
  explicit WrongSigner(std::shared_ptr<const Credential> real) : real_(std::move(real)) {}
  CertificateType type() const override { return real_->type(); }
  std::vector<Bytes> chain() const override { return real_->chain(); }
  bool supports(std::uint16_t s) const override { return real_->supports(s); }
  std::expected<Bytes, Alert> sign(std::uint16_t s, std::span<const std::uint8_t>) const override {
    // Signs the single byte 'x' in place of the handshake content. The signature is well formed
    // and made with the right key, so it fails only when checked against the transcript, which is
    // what DecryptError reports.
    return real_->sign(s, Bytes{'x'});
  }

 private:
  std::shared_ptr<const Credential> real_;
};

TEST(TlsHandshake, FailuresGiveTheirAlerts) {
  const auto a = seed(1), b = seed(2);
  // Copies the profile into one that can be modified. Each case makes its own pair, so an edit
  // does not carry over to the next row.
  auto product = [&](const std::array<std::uint8_t, 32>& s) {
    return std::make_shared<Profile>(*product_profile(s, {"vantrel/1"}));
  };
  struct Case {
    const char* name;
    std::function<void(Profile& client, Profile& server)> change;
    bool server_side;  // which side detects the failure
    Alert alert;
  };
  // Each row changes one thing in otherwise matching profiles. Only the last row is detected by
  // the client; the others are refused by the server.
  const Case cases[] = {
      {"wrong ALPN", [](Profile& c, Profile&) { c.alpns = {"h3"}; }, true,
       Alert::NoApplicationProtocol},
      {"classical-only client", [](Profile& c, Profile&) { c.groups = {kGroupX25519}; }, true,
       Alert::HandshakeFailure},
      {"client offers the group without a share",
       [](Profile& c, Profile&) {
         // The hybrid group is listed but comes second, so the client sends no share for it. TLS
         // 1.3 would allow a server to ask for another ClientHello; here the expected answer is a
         // handshake failure.
         c.groups = {kGroupX25519, kGroupX25519MlKem768};
       },
       true, Alert::HandshakeFailure},
      {"missing client credential", [](Profile& c, Profile&) { c.credential = nullptr; }, true,
       Alert::CertificateRequired},
      {"bad client CertificateVerify",
       [&](Profile& c, Profile&) {
         // Wraps the credential of the client's own seed, so type, chain and key are right and
         // only the signature is wrong.
         c.credential = std::make_shared<WrongSigner>(raw_ed25519_credential(a));
       },
       true, Alert::DecryptError},
      {"bad server CertificateVerify",
       [&](Profile&, Profile& s) {
         s.credential = std::make_shared<WrongSigner>(raw_ed25519_credential(b));
       },
       false, Alert::DecryptError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = product(a), sp = product(b);
    // The edits must be made before `run`, which builds both handshakes from these profiles.
    c.change(*cp, *sp);
    auto o = run(cp, sp);
    // `run` stops at the first failure, so only the detecting side's field is filled; reading the
    // other one would fail the ASSERT below.
    const auto& f = c.server_side ? o.server_failure : o.client_failure;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->alert, c.alert) << f->text;
  }
}

TEST(TlsHandshake, MalformedInputIsRefusedWithoutCrashing) {
  const auto b = seed(2);
  auto server = Handshake::server(product_profile(b, {"vantrel/1"}), {});
  // A ClientHello whose length runs past its extensions.
  auto r = server->receive(Level::Initial, from_hex("0100000603030000000000"));
  // The header declares a six-byte body: two bytes of version and four of the 32-byte random, so
  // the fields end long before a ClientHello is complete.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, Alert::DecodeError);
  // A message declaring more than the largest accepted size.
  auto s2 = Handshake::server(product_profile(b, {"vantrel/1"}), {});
  // Only the four header bytes are given, declaring 0xffffff (16777215) bytes. The refusal has to
  // come from the header, without waiting for the body.
  r = s2->receive(Level::Initial, from_hex("01ffffff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, Alert::DecodeError);
  // Handshake bytes at a level the handshake has not reached.
  auto s3 = Handshake::server(product_profile(b, {"vantrel/1"}), {});
  // Type 0x14 is a Finished message with an empty body. A new server is still at the Initial
  // level, so the error concerns order and not decoding.
  r = s3->receive(Level::Handshake, from_hex("14000000"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, Alert::UnexpectedMessage);
}

}  // namespace
}  // namespace vantrel::net::quic::tls
