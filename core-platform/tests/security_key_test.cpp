// Security keys through libfido2 against the software CTAP2 authenticator: libfido2 parses its
// real answers and every check of ours runs on them.
#include <gtest/gtest.h>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/platform/webauthn.hpp"
#include "vantrel/testing/soft_authenticator.hpp"

namespace vantrel::platform {
namespace {

using vantrel::testing::SoftAuthenticator;
using Fault = SoftAuthenticator::Fault;
using Kind = PlatformKeyError::Kind;

// Enrolment, assertion and verification all have to use this same ID, because the authenticator
// data carries its hash and verification compares it.
constexpr std::string_view kRp = "vantrel-unlock";

// Fills all 32 bytes with one value. Enrolments here use 1 and assertions use 2, so their client
// data differs in the challenge as well as in the type.
std::array<std::uint8_t, 32> challenge(std::uint8_t b) {
  std::array<std::uint8_t, 32> c{};
  c.fill(b);
  return c;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct Enrolled {
  NewCredential credential;
  std::vector<std::uint8_t> client_data;
};

// Enrols one credential and returns it with the client data it was made for. It is the setup step
// of these tests, so faults and missing features are switched on only after it has run.
Enrolled enroll(WebAuthnAuthenticator& a, bool prf = true,
                std::span<const CredentialId> exclude = {}) {
  const auto json = bytes_of(*client_data_json(false, challenge(1), kRp));
  // Only the first byte is 7; the other 31 are zero. That is enough for a user handle that isn't
  // empty.
  const std::array<std::uint8_t, 32> user{7};
  MakeCredentialRequest req{kRp, "App unlock", user, "alice", json, exclude, prf, true};
  auto cred = webauthn_make_credential(a, req);
  // ASSERT_TRUE can't be used in a function that returns a value. A failed enrolment is therefore
  // recorded here and the caller gets an empty credential.
  EXPECT_TRUE(cred.has_value()) << (cred ? "" : platform_key_error_message(cred.error()));
  return {cred.value_or(NewCredential{}), json};
}

// The bytes run 0, 3, 6 up to 93, so the value stays within a byte and a reordered or shortened
// input would change the PRF output.
std::array<std::uint8_t, 32> prf_input() {
  std::array<std::uint8_t, 32> in{};
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 3);
  return in;
}

PlatformResult<Assertion> assert_with(WebAuthnAuthenticator& a, std::span<const CredentialId> allow,
                                      const std::vector<std::uint8_t>& json,
                                      UserVerification uv = UserVerification::Preferred) {
  // The request holds only a span over this array, so the array must outlive the call; being
  // static, it does.
  static const auto input = prf_input();
  GetAssertionRequest req{kRp, allow, json, std::span<const std::uint8_t, 32>(input), uv, true};
  return webauthn_get_assertion(a, req);
}

TEST(SecurityKey, EnrolAssertVerifyAndThePrfOutputIsTheBrowserOne) {
  // Both PIN/UV auth protocols have to give the same results. Each round starts with a fresh
  // authenticator, so the signature counts start over too.
  for (const int protocol : {2, 1}) {
    SCOPED_TRACE(protocol);
    SoftAuthenticator soft;
    soft.pin_protocol = protocol;
    auto a = soft.authenticator();
    const auto enrolled = enroll(a);
    ASSERT_TRUE(verify_new_credential(kRp, enrolled.credential));
    EXPECT_TRUE(enrolled.credential.prf_enabled);
    // Points at the authenticator's own record, which gives the test the per-credential secret it
    // needs below to work out the PRF output independently.
    const auto* stored = soft.credential(enrolled.credential.credential_id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->public_key, enrolled.credential.public_key);

    const auto json = bytes_of(*client_data_json(true, challenge(2), kRp));
    const std::vector<CredentialId> allow = {enrolled.credential.credential_id};
    auto assertion = assert_with(a, allow, json);
    ASSERT_TRUE(assertion) << platform_key_error_message(assertion.error());
    auto check = verify_assertion_signature(enrolled.credential.public_key, kRp, json, *assertion);
    ASSERT_TRUE(check) << platform_key_error_message(check.error());
    // The first assertion reports 1, so the enrolment itself did not raise the count.
    EXPECT_EQ(check->sign_count, 1u);
    EXPECT_TRUE(check->user_verified);

    // HMAC-SHA-256(CredRandomWithUV, SHA-256("WebAuthn PRF" || 0x00 || input)).
    const auto input = prf_input();
    // Builds the hashed input by hand: 12 bytes of label, one zero byte and 32 bytes of input, 45
    // in all. Browsers apply the same prefix, so a secret derived here matches theirs.
    std::vector<std::uint8_t> joined = bytes_of("WebAuthn PRF");
    joined.push_back(0x00);
    joined.insert(joined.end(), input.begin(), input.end());
    const auto salt = crypto::sha256(joined);
    // The hmac-secret extension keeps two secrets per credential, one for verified users and one
    // for the rest. The user was verified here, so the output must come from the first.
    const auto expected = crypto::hmac_sha256(stored->cred_random_with_uv, salt);
    ASSERT_TRUE(assertion->prf_output.has_value());
    EXPECT_EQ(assertion->prf_output->bytes(), expected);

    // The count goes up with each assertion.
    auto again = assert_with(a, allow, json);
    ASSERT_TRUE(again);
    EXPECT_EQ(
        verify_assertion_signature(enrolled.credential.public_key, kRp, json, *again)->sign_count,
        2u);
  }
}

// Each row injects one fault and names the exact error expected. Some faults are caught by
// libfido2, some while the answer is read and some only in the signature check, so the test
// gathers all of them into one result.
TEST(SecurityKey, MalformedAnswersGetTheirNamedErrors) {
  struct Case {
    const char* what;
    Fault fault;
    // When true, the fault is active while the credential is made and the case ends there, with no
    // assertion.
    bool at_enrolment;
    std::optional<PlatformKeyError> error;  // none: the answer is taken
    // When false, the assertion asks for no PRF, so the answer carries no extension data. The two
    // rows with attested data differ in this alone and end in different errors.
    bool prf = true;
    // When true, a second credential is enrolled and allowed, so an answer without an ID no longer
    // says which one signed.
    bool two_allowed = false;
  };
#define am(text) PlatformKeyError::authenticator_malformed(text)
  const PlatformKeyError rejected = PlatformKeyError::of(Kind::AuthenticatorRejected);
  // libfido2 reports failures as negative integers and the error stores them unsigned, so -4 is
  // kept as 4294967292 and the casts in the table are needed for the comparison.
  const std::vector<Case> cases = {
      {"flipped rpIdHash", Fault::FlipRpIdHash, false, rejected},
      {"user presence clear", Fault::ClearUserPresent, false, rejected},
      {"flipped signature byte", Fault::FlipSignatureByte, false, rejected},
      {"attested data in an assertion", Fault::AttestedInAssertion, false, rejected, false},
      // With the extension flag set, libfido2 reads the attested data as the extension map.
      {"attested data before extensions", Fault::AttestedInAssertion, false,
       PlatformKeyError::webauthn("fido_dev_get_assert", static_cast<std::uint32_t>(-4))},
      {"a sixth COSE entry", Fault::SixthCoseEntry, true, am("COSE key")},
      {"an off-curve point", Fault::OffCurvePoint, true, am("COSE key point")},
      {"trailing authenticator data", Fault::TrailingAuthData, false,
       am("trailing authenticator data")},
      // 4,097 bytes do not fit libfido2's 2,048-byte answer buffer: libfido2 itself refuses.
      {"4,097-byte authenticator data", Fault::LongAuthData, false,
       PlatformKeyError::webauthn("fido_dev_get_assert", static_cast<std::uint32_t>(-2))},
      {"a 73-byte signature", Fault::LongSignature, false, am("platform response")},
      {"a 16-byte PRF output", Fault::ShortPrfOutput, false, am("PRF output")},
      {"an id outside the allow list", Fault::IdOutsideAllow, false, am("credential ID")},
      {"an empty id, one allowed: that one", Fault::EmptyId, false, std::nullopt},
      {"an empty id, two allowed", Fault::EmptyId, false, am("credential ID"), true, true},
  };
#undef am
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoftAuthenticator soft;
    auto a = soft.authenticator();
    if (c.at_enrolment) {
      // The key's data is what gets damaged in these rows, so the fault must be set before the
      // credential is made.
      soft.fault = c.fault;
      const auto json = bytes_of(*client_data_json(false, challenge(1), kRp));
      const std::array<std::uint8_t, 32> user{7};
      MakeCredentialRequest req{kRp, "App unlock", user, "alice", json, {}, true, true};
      auto cred = webauthn_make_credential(a, req);
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error(), *c.error) << platform_key_error_message(cred.error());
      continue;
    }
    const auto enrolled = enroll(a);
    std::vector<CredentialId> allow = {enrolled.credential.credential_id};
    // The second credential goes to the back, so allow.front() stays the one whose public key is
    // used for verification.
    if (c.two_allowed) allow.push_back(enroll(a).credential.credential_id);
    // Set only after enrolment, which has to succeed for the assertion to be what fails.
    soft.fault = c.fault;
    const auto json = bytes_of(*client_data_json(true, challenge(2), kRp));
    auto assertion =
        c.prf ? assert_with(a, allow, json)
              : webauthn_get_assertion(a, GetAssertionRequest{kRp, allow, json, std::nullopt,
                                                              UserVerification::Preferred, true});
    // The starting NotFound is a placeholder that both branches below replace. They bring errors
    // from the call and errors from the verification into one variable, so a row needn't say which
    // stage refuses.
    PlatformResult<AssertionCheck> check = platform_fail(PlatformKeyError::Kind::NotFound);
    if (assertion) {
      check = verify_assertion_signature(enrolled.credential.public_key, kRp, json, *assertion);
    } else {
      check = platform_fail(assertion.error());
    }
    if (!c.error) {
      ASSERT_TRUE(check) << platform_key_error_message(check.error());
      // With a single allowed credential, an empty ID is filled in with that credential's ID, so
      // the caller still learns which one was used.
      EXPECT_EQ(assertion->credential_id, allow.front());
      continue;
    }
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), *c.error) << platform_key_error_message(check.error());
  }
}

TEST(SecurityKey, FeaturesTheKeyLacksAreRefusedBeforeAnyTouch) {
  SoftAuthenticator soft;
  auto a = soft.authenticator();
  const auto enrolled = enroll(a);
  const std::vector<CredentialId> allow = {enrolled.credential.credential_id};
  const auto json = bytes_of(*client_data_json(true, challenge(2), kRp));
  // Enrolment needed the user as well; clearing the log lets user_requests() below count only what
  // follows.
  soft.clear_log();

  // The extension is withdrawn after enrolment. A credential that was made with PRF still can't be
  // used for it, and making a new one with PRF is refused too.
  soft.hmac_secret = false;
  auto no_prf = assert_with(a, allow, json);
  ASSERT_FALSE(no_prf);
  EXPECT_EQ(no_prf.error().kind, Kind::Unsupported);
  const std::array<std::uint8_t, 32> user{7};
  MakeCredentialRequest req{kRp, "App unlock", user, "alice", json, {}, true, true};
  auto no_prf_cred = webauthn_make_credential(a, req);
  ASSERT_FALSE(no_prf_cred);
  EXPECT_EQ(no_prf_cred.error().kind, Kind::Unsupported);

  // hmac-secret comes back first, so the missing user verification is the only reason left for a
  // refusal.
  soft.hmac_secret = true;
  soft.built_in_uv = false;
  // Verification has to be Required here, since Preferred would let a key without it go ahead.
  auto no_uv = assert_with(a, allow, json, UserVerification::Required);
  ASSERT_FALSE(no_uv);
  EXPECT_EQ(no_uv.error().kind, Kind::Unsupported);
  // Zero covers all three refusals above: the user is not asked to touch a key that can't do the
  // job.
  EXPECT_EQ(soft.user_requests(), 0u);

  soft.plugged_in = false;
  auto none = assert_with(a, allow, json);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PlatformKeyError::unavailable("security key not found"));
}

TEST(SecurityKey, UserAnswersAndUnknownCredentials) {
  SoftAuthenticator soft;
  auto a = soft.authenticator(300);
  const auto enrolled = enroll(a);
  const std::vector<CredentialId> allow = {enrolled.credential.credential_id};
  const auto json = bytes_of(*client_data_json(true, challenge(2), kRp));

  soft.answer = SoftAuthenticator::UserAnswer::Cancel;
  // A refusal on the key and a user who doesn't respond in time both surface as Cancelled, so
  // callers can't tell them apart by kind.
  EXPECT_EQ(assert_with(a, allow, json).error().kind, Kind::Cancelled);
  soft.answer = SoftAuthenticator::UserAnswer::TimeOut;
  EXPECT_EQ(assert_with(a, allow, json).error().kind, Kind::Cancelled);
  // The normal answer is restored, so the errors below come from the credential lists and not from
  // the user.
  soft.answer = SoftAuthenticator::UserAnswer::Touch;

  // A well-formed 16-byte ID that this key never issued. An empty allow list below gives the same
  // kind of error.
  const std::vector<CredentialId> other = {CredentialId(16, 0xAB)};
  EXPECT_EQ(assert_with(a, other, json).error().kind, Kind::UnknownCredential);
  EXPECT_EQ(assert_with(a, {}, json).error().kind, Kind::UnknownCredential);
  // WebAuthn limits credential IDs to 1,023 bytes, so 1,024 is the first length that is malformed
  // rather than unknown.
  const std::vector<CredentialId> too_long = {CredentialId(1024, 1)};
  EXPECT_EQ(assert_with(a, too_long, json).error(),
            PlatformKeyError::authenticator_malformed("credential ID"));

  // A key that already holds an excluded credential refuses to make another.
  const std::vector<CredentialId> exclude = {enrolled.credential.credential_id};
  const std::array<std::uint8_t, 32> user{7};
  MakeCredentialRequest req{kRp, "App unlock", user, "alice", json, exclude, true, true};
  auto excluded = webauthn_make_credential(a, req);
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error().kind, Kind::WebAuthn);
  // This refusal comes from the key through libfido2, so the error names the library call that
  // returned it.
  EXPECT_EQ(excluded.error().call, "fido_dev_make_cred");
  // Everything is valid but the user handle, which is empty. This gets a malformed error of its
  // own instead of a libfido2 error as above.
  MakeCredentialRequest no_handle{kRp, "App unlock", {}, "alice", json, {}, true, true};
  EXPECT_EQ(webauthn_make_credential(a, no_handle).error(),
            PlatformKeyError::authenticator_malformed("user handle"));
}

}  // namespace
}  // namespace vantrel::platform
