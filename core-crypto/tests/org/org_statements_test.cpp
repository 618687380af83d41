// Admin requests and approvals, address bindings, join requests, the account deletion statement
// and deployment trust keys, with real hybrid keys.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "vantrel/crypto/deployment/trust_key.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using proto::AccountDeleteError;
using proto::AdminRequestError;
using proto::BindingError;
using proto::JoinError;

// Each identity is made once: ML-DSA key expansion is the slow part.
const IdentityKey& alice_key() {
  // A function-local static is built on the first call, even when several threads make that call,
  // and later calls return a reference to the same object. The test numbers 1 to 4 stand for four
  // separate identities, and the mismatch cases depend on them being different.
  static const IdentityKey k = fixed_identity(1);
  return k;
}
const IdentityKey& bob_key() {
  static const IdentityKey k = fixed_identity(2);
  return k;
}
const IdentityKey& org_key() {
  static const IdentityKey k = fixed_identity(3);
  return k;
}
const IdentityKey& admin_signing_key() {
  static const IdentityKey k = fixed_identity(4);
  return k;
}

// The address is derived from the public key and the handle together. Giving Bob's key with the
// handle "alice" therefore yields a well-formed address that does not belong to Alice's key, which
// the signing refusals below use.
proto::UserAddress address_of(const IdentityKey& k, const char* handle) {
  return user_fingerprint(k.public_key().view(), handle);
}

// The text must fit in N bytes, 47 for a user address and 254 for a mail address. value() ends the
// test if the copy is refused, so this suits texts known to fit.
template <std::size_t N>
proto::BoundedString<N> bstr(std::string_view s) {
  return proto::BoundedString<N>::copy(s).value();
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF. Digits, dots and dashes stay as they are, so a changed address differs in letter case
// alone.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------------------------

class AdminRequest : public ::testing::Test {
 protected:
  // The window cases are offsets from this fixed time, so no test reads the clock.
  static constexpr std::uint64_t kIssued = 1'800'000'000;
  static proto::OrgId org() {
    proto::OrgId id{};
    id.fill(0x0A);
    return id;
  }
  // The first byte 0x04 marks an uncompressed point, and a later case swaps in 0x02 to have the
  // key refused. The remaining bytes are filler, and a request that carries them still verifies.
  static proto::ChipPublicKey seal_key() {
    proto::ChipPublicKey k{};
    k.fill(0x31);
    k[0] = 0x04;
    return k;
  }
  // Signed once and shared by the tests of this fixture. It is const, so a test that wants to
  // change a field must work on a copy.
  static const proto::OrgAdminRequest& request() {
    static const proto::OrgAdminRequest r =
        sign_org_admin_request(alice_key(), address_of(alice_key(), "alice"), org(),
                               admin_signing_key().public_key(), seal_key(), kIssued)
            .value();
    return r;
  }
};

TEST_F(AdminRequest, SignsVerifiesAndTravelsAsText) {
  const auto& r = request();
  EXPECT_EQ(r.identity_key, alice_key().public_key());
  EXPECT_EQ(r.address.view(), proto::fmt_user_address(address_of(alice_key(), "alice")));
  // Verification hands back the address itself, not just a yes, so a caller can take the proven
  // address from the result.
  EXPECT_EQ(verify_org_admin_request(r, kIssued).value(), address_of(alice_key(), "alice"));

  const auto text = proto::encode_org_admin_text(r).value();
  // The parser drops white space around the text, as pasting may add it. What comes back must
  // equal the signed request in full, or the signature would no longer match.
  const auto back = proto::parse_org_admin_text("  " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(verify_org_admin_request(*back, kIssued));
}

TEST_F(AdminRequest, TimeWindowAtItsEdges) {
  struct Case {
    std::uint64_t now;
    bool ok;
  };
  // The window reaches 300 s ahead and 14 days back: 14 * 86,400 = 1,209,600 s, both ends
  // included. The clock values 0 and UINT64_MAX lie far outside it on either side and must give
  // Stale as well.
  const Case cases[] = {
      {kIssued - 300, true},        // issued 300 s ahead of the clock
      {kIssued - 301, false},       // 301 s ahead
      {kIssued + 1'209'600, true},  // exactly 14 days old
      {kIssued + 1'209'601, false}, {0, false}, {UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    auto v = verify_org_admin_request(request(), c.now);
    if (c.ok) {
      EXPECT_TRUE(v) << c.now;
    } else {
      ASSERT_FALSE(v) << c.now;
      EXPECT_EQ(v.error(), AdminRequestError::Stale) << c.now;
    }
  }
  // An issue time near the top of the range does not wrap the "300 s ahead" sum.
  auto late = request();
  // The request is 10 s ahead of the clock, so it is inside the window. A plain sum of UINT64_MAX
  // - 10 + 300 would wrap to 289 and give Stale. The answer is NotAuthentic instead, because the
  // time passes and the signature was made over another issue time.
  late.issued_at = UINT64_MAX;
  EXPECT_EQ(verify_org_admin_request(late, UINT64_MAX - 10).error(),
            AdminRequestError::NotAuthentic);
}

TEST_F(AdminRequest, RefusalsInTheirOrder) {
  // Signing for an address that is not the identity key's.
  EXPECT_EQ(sign_org_admin_request(alice_key(), address_of(bob_key(), "alice"), org(),
                                   admin_signing_key().public_key(), seal_key(), kIssued)
                .error(),
            AdminRequestError::NotAuthentic);
  // The admin key equal to the identity key, with a correct signature.
  auto same = sign_org_admin_request(alice_key(), address_of(alice_key(), "alice"), org(),
                                     alice_key().public_key(), seal_key(), kIssued);
  // Signing does not compare the two keys, so this request is made without error. The rule that
  // the admin key must differ from the identity key is enforced on verification, and a correct
  // signature does not override it.
  ASSERT_TRUE(same);
  EXPECT_EQ(verify_org_admin_request(*same, kIssued).error(), AdminRequestError::Invalid);

  // The change is a plain function pointer, which the lambdas convert to because they capture
  // nothing.
  struct Tamper {
    const char* what;
    void (*change)(proto::OrgAdminRequest&);
    AdminRequestError want;
  };
  // The fields are changed without signing again, so the signature is wrong in these cases too.
  // Invalid therefore shows that the form of a field is judged before the signature, while
  // NotAuthentic is for well-formed values that do not match the key or the signature.
  const Tamper tampers[] = {
      {"upper-case address",
       [](proto::OrgAdminRequest& r) {
         // The address must be in its canonical spelling. The upper-case text is refused for its
         // form and is not converted to lower case first.
         r.address = bstr<47>(upper(std::string(r.address.view())));
       },
       AdminRequestError::Invalid},
      {"address without dashes",
       [](proto::OrgAdminRequest& r) {
         std::string a(r.address.view());
         // Dropping the dashes leaves the other characters in their order, so this tests the
         // spelling rule and not a different address.
         std::erase(a, '-');
         r.address = bstr<47>(a);
       },
       AdminRequestError::Invalid},
      {"another identity key",
       [](proto::OrgAdminRequest& r) { r.identity_key = bob_key().public_key(); },
       AdminRequestError::NotAuthentic},
      {"admin key not a key", [](proto::OrgAdminRequest& r) { r.admin_key.bytes.fill(0); },
       AdminRequestError::Invalid},
      {"seal key compressed", [](proto::OrgAdminRequest& r) { r.seal_key[0] = 0x02; },
       AdminRequestError::Invalid},
      {"signature byte", [](proto::OrgAdminRequest& r) { r.signature.bytes[10] ^= 1; },
       AdminRequestError::NotAuthentic},
      {"ML-DSA half", [](proto::OrgAdminRequest& r) { r.signature.bytes[3000] ^= 1; },
       AdminRequestError::NotAuthentic},
      {"org id", [](proto::OrgAdminRequest& r) { r.org_id[0] ^= 1; },
       AdminRequestError::NotAuthentic},
      {"issue time", [](proto::OrgAdminRequest& r) { r.issued_at += 1; },
       AdminRequestError::NotAuthentic},
  };
  for (const auto& t : tampers) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    auto r = request();
    t.change(r);
    auto v = verify_org_admin_request(r, kIssued);
    ASSERT_FALSE(v) << t.what;
    EXPECT_EQ(v.error(), t.want) << t.what;
  }
  // The statement check on its own: a key that does not parse is 0, a signature that does not
  // parse or verify is 1.
  const proto::Bytes msg = {1, 2, 3};
  const auto sig = sign_hybrid(alice_key(), msg).value();
  std::array<std::uint8_t, kHybridPublicKeyLen> bad_key{};
  EXPECT_EQ(verify_statement_signature(bad_key, msg, sig.view()).error(),
            StatementSignatureError::BadKey);
  // One cut signature stands for the parsing failure. It gives the same BadSignature as a
  // signature that parses but does not verify, so callers cannot tell the two apart by the error.
  EXPECT_EQ(verify_statement_signature(alice_key().public_key().view(), msg,
                                       ByteView(sig.bytes.data(), 3372))
                .error(),
            StatementSignatureError::BadSignature);
  // The same key, message and uncut signature pass, so the two refusals above come from the input
  // that was changed.
  EXPECT_TRUE(verify_statement_signature(alice_key().public_key().view(), msg, sig.view()));
}

// The signature covers the organisation id, the change id and the hash together. An approval
// therefore holds for one change in one organisation, with one content hash.
TEST(OrgApproval, VerifiesOverTheApprovalBytes) {
  proto::OrgId org{};
  org.fill(7);
  Id16 change{};
  change.fill(8);
  Digest32 hash = blake3_hash(std::array<std::uint8_t, 3>{1, 2, 3});
  const auto sig =
      sign_hybrid(admin_signing_key(), proto::org_approval_signing_bytes(org, change, hash))
          .value();
  const auto key = admin_signing_key().public_key();
  EXPECT_TRUE(verify_org_approval(key.view(), org, change, hash, sig.view()));
  hash[0] ^= 1;
  EXPECT_EQ(verify_org_approval(key.view(), org, change, hash, sig.view()).error(),
            StatementSignatureError::BadSignature);
  // Flipping the same bit again restores the hash. The key cut to 100 bytes is then the sole wrong
  // input, and the error must be BadKey.
  hash[0] ^= 1;
  EXPECT_EQ(
      verify_org_approval(ByteView(key.bytes.data(), 100), org, change, hash, sig.view()).error(),
      StatementSignatureError::BadKey);
}

// ---------------------------------------------------------------------------------------------

class Binding : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFrom = 1'800'000'000;
  // 365 days is 31,536,000 s, which is below the longest validity accepted, 34,560,000 s.
  static constexpr std::uint64_t kUntil = kFrom + 86'400 * 365;
  static proto::MailAddress mail() { return {"j.doe", "example.org"}; }
  static proto::UserAddress bob() { return address_of(bob_key(), "bob"); }
  // The order of the two steps matters: the organisation signs first, then Bob signs over a record
  // that already holds the organisation's signature. The lambda runs once, and tests copy the
  // result before they change it.
  static const proto::OrgBinding& countersigned() {
    static const proto::OrgBinding b = [] {
      auto signed_by_org = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil).value();
      return countersign_org_binding(bob_key(), bob(), std::move(signed_by_org)).value();
    }();
    return b;
  }
  static ByteView bob_pk() { return bob_key().public_key().view(); }
  // Re-signs the organisation part after a test changed the addresses.
  static void org_resign(proto::OrgBinding& b) {
    b.org_signature = sign_hybrid(org_key(), proto::org_binding_signing_bytes(b).value()).value();
  }
};

// GoogleTest wants one fixture class per suite name, so a separate suite needs its own class.
// Deriving from Binding keeps the shared helpers and the countersigned record.
class BindingTexts : public Binding {};

TEST_F(BindingTexts, RoundTripAndEveryRefusal) {
  using proto::ErrorKind;
  // A binding that lacks the member's signature must travel as text too, since that is the form
  // the member receives in order to countersign it.
  const auto org_only = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil).value();
  for (const auto& b : {countersigned(), org_only}) {
    const std::string text = binding_text(b).value();
    EXPECT_TRUE(text.starts_with("vantrel-binding:"));
    EXPECT_LE(text.size(), kBindingTextMax);
    // Spaces, tabs and both kinds of line end are accepted around the text. White space inside it
    // is refused further down.
    for (const std::string& copy : {text, "  " + text + "\n", "\t" + text + " \r\n"}) {
      auto parsed = parse_binding_text(copy);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, b);
    }
  }
  const std::string text = binding_text(countersigned()).value();
  // The prefix "vantrel-binding:" is 16 characters long, so this leaves the encoded record alone.
  const std::string body = text.substr(16);
  // A record that is not version 0, and one byte of valid_until changed under the signature.
  auto bytes = proto::encode_versioned(countersigned()).value();
  auto versioned = bytes;
  // The version is the first byte of the encoding, so this changes the version and leaves the
  // record behind it intact.
  versioned[0] = 1;
  std::string version1 = "vantrel-binding:";
  proto::base64url_encode_into(version1, versioned);
  auto moved = countersigned();
  // The record still decodes, but its signatures were made over the earlier end time. That
  // separates VerificationFailed from InvalidLink, which is given when the text cannot be read at
  // all.
  moved.valid_until -= 1;
  struct Case {
    const char* name;
    std::string text;
    ErrorKind want;
  };
  // The long case holds 16 prefix characters and kBindingTextMax - 15 letters, which is one
  // character over the limit. The cut case drops four base64 characters, exactly three bytes, so
  // the alphabet is still right but the record is too short.
  const std::vector<Case> cases{
      {"prefix alone", "vantrel-binding:", ErrorKind::InvalidLink},
      {"over the limit (16,385 bytes)", "vantrel-binding:" + std::string(kBindingTextMax - 15, 'A'),
       ErrorKind::InvalidLink},
      {"other letter case", "Vantrel-Binding:" + body, ErrorKind::InvalidLink},
      {"another prefix", "vantrel-family:" + body, ErrorKind::InvalidLink},
      {"padding", text + "=", ErrorKind::InvalidLink},
      {"white space inside", "vantrel-binding:" + body.substr(0, 10) + " " + body.substr(10),
       ErrorKind::InvalidLink},
      {"version 1", version1, ErrorKind::InvalidLink},
      {"cut short", text.substr(0, text.size() - 4), ErrorKind::InvalidLink},
      {"changed validity", binding_text(moved).value(), ErrorKind::VerificationFailed},
  };
  for (const auto& c : cases) {
    auto parsed = parse_binding_text(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.want) << c.name;
  }
}

TEST_F(Binding, Lifecycle) {
  auto org_signed = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil);
  ASSERT_TRUE(org_signed);
  // The member's signature stays at its default value until the countersigning step fills it in.
  EXPECT_EQ(org_signed->user_signature, HybridSignature{});
  EXPECT_EQ(org_signed->mail_address.view(), "j.doe@example.org");
  // The organisation's part can be checked with the binding alone. The full check further down
  // also takes the member's key and the current time.
  EXPECT_TRUE(verify_org_binding(*org_signed));
  // Only the organisation has signed: not yet a valid binding.
  EXPECT_EQ(verify_bound_address(*org_signed, bob_pk(), kFrom).error(), BindingError::BadSignature);

  const auto& b = countersigned();
  auto bound = verify_bound_address(b, bob_pk(), kFrom);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->mail_address, mail());
  EXPECT_EQ(bound->user_address, bob());
  // The result names the organisation by the BLAKE3 hash of its public key bytes, so a caller can
  // compare it with a key it already holds.
  EXPECT_EQ(bound->org_key_hash, blake3_hash(org_key().public_key().view()));

  // One changed byte of the organisation signature breaks both signatures: the
  // countersignature covers it.
  auto forged = b;
  forged.org_signature.bytes[5] ^= 1;
  EXPECT_EQ(verify_org_binding(forged).error(), BindingError::BadSignature);
  EXPECT_EQ(verify_bound_address(forged, bob_pk(), kFrom).error(), BindingError::BadSignature);
  // verify_bound_address already fails on the organisation signature, so it cannot show that the
  // countersignature is broken too. The member's signature is therefore checked directly over the
  // bytes rebuilt from the forged record.
  EXPECT_FALSE(verify_hybrid_signature(bob_key().public_key(),
                                       proto::org_binding_user_signing_bytes(forged).value(),
                                       forged.user_signature));
  auto user_forged = b;
  // The dependence runs one way. The organisation signed before the member did, so a broken
  // countersignature leaves the organisation's part valid while the full check fails.
  user_forged.user_signature.bytes[5] ^= 1;
  EXPECT_TRUE(verify_org_binding(user_forged));
  EXPECT_EQ(verify_bound_address(user_forged, bob_pk(), kFrom).error(), BindingError::BadSignature);

  // The revocation is signed by the organisation over its own bytes.
  auto revoke = sign_org_binding_revoke(org_key(), mail(), bob(), kFrom + 10);
  ASSERT_TRUE(revoke);
  EXPECT_TRUE(verify_hybrid_signature(org_key().public_key(),
                                      proto::org_binding_revoke_signing_bytes(*revoke).value(),
                                      revoke->signature));
  EXPECT_EQ(revoke->org_key, org_key().public_key());
  // The address is written as 64 + 1 + 190 = 255 bytes, one more than the 254 that the field
  // holds. A revocation refuses it just as a binding does.
  EXPECT_EQ(
      sign_org_binding_revoke(org_key(), {std::string(64, 'a'), std::string(190, 'b')}, bob(), 1)
          .error(),
      BindingError::InvalidAddress);
}

TEST_F(Binding, TimeAndWindowEdges) {
  const auto& b = countersigned();
  struct Case {
    std::uint64_t now;
    // An empty value means the binding is accepted at that time.
    std::optional<BindingError> want;
  };
  // The start allows 300 s for a clock that runs behind, so kFrom - 300 passes. The end has no
  // such allowance and is exclusive: kUntil - 1 passes and kUntil itself is Expired.
  const Case cases[] = {
      {kFrom - 300, std::nullopt},         {kFrom - 301, BindingError::NotYetValid},
      {kUntil - 1, std::nullopt},          {kUntil, BindingError::Expired},
      {UINT64_MAX, BindingError::Expired},
  };
  for (const auto& c : cases) {
    auto v = verify_bound_address(b, bob_pk(), c.now);
    if (!c.want) {
      EXPECT_TRUE(v) << c.now;
    } else {
      ASSERT_FALSE(v) << c.now;
      EXPECT_EQ(v.error(), *c.want) << c.now;
    }
  }
  // The longest validity is 400 days: 400 * 86,400 = 34,560,000 s. One second more is refused, and
  // so is an empty window whose end equals its start.
  EXPECT_TRUE(sign_org_binding(org_key(), mail(), bob(), kFrom, kFrom + 34'560'000));
  EXPECT_EQ(sign_org_binding(org_key(), mail(), bob(), kFrom, kFrom + 34'560'001).error(),
            BindingError::InvalidValidity);
  EXPECT_EQ(sign_org_binding(org_key(), mail(), bob(), kFrom, kFrom).error(),
            BindingError::InvalidValidity);
  auto wide = b;
  // The signatures no longer match here, yet the answer is InvalidValidity. The length of the
  // window is checked before the signatures, and on verification as well as on signing.
  wide.valid_until = wide.valid_from + 34'560'001;
  EXPECT_EQ(verify_bound_address(wide, bob_pk(), kFrom).error(), BindingError::InvalidValidity);
}

TEST_F(Binding, AddressChecks) {
  // An upper-case domain: countersigning takes it, verification refuses the form.
  auto b = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil).value();
  // The text is replaced in the finished record because sign_org_binding writes the address itself
  // from its parts. Signing again then makes the odd spelling properly signed.
  b.mail_address = bstr<254>("j.doe@Example.ORG");
  org_resign(b);
  auto counter = countersign_org_binding(bob_key(), bob(), b);
  ASSERT_TRUE(counter);
  EXPECT_EQ(verify_bound_address(*counter, bob_pk(), kFrom).error(), BindingError::InvalidAddress);

  // An upper-case user address: the same.
  auto u = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil).value();
  u.user_address = bstr<47>(upper(proto::fmt_user_address(bob())));
  org_resign(u);
  auto counter_u = countersign_org_binding(bob_key(), bob(), u);
  // Countersigning compares the member's address without insisting on its letter case, so the
  // strict spelling rule rests on verify_bound_address.
  ASSERT_TRUE(counter_u);
  EXPECT_EQ(verify_bound_address(*counter_u, bob_pk(), kFrom).error(),
            BindingError::InvalidUserAddress);

  // Another member countersigning fails before any signature work.
  const auto alice = address_of(alice_key(), "alice");
  auto theirs = sign_org_binding(org_key(), mail(), bob(), kFrom, kUntil).value();
  theirs.org_signature.bytes.fill(0);  // would be BadSignature if it were reached
  EXPECT_EQ(countersign_org_binding(alice_key(), alice, theirs).error(),
            BindingError::UserMismatch);
  // A member whose own address is not their key's.
  EXPECT_EQ(countersign_org_binding(alice_key(), bob(), countersigned()).error(),
            BindingError::UserMismatch);
  // Verification against another key.
  EXPECT_EQ(verify_bound_address(countersigned(), alice_key().public_key().view(), kFrom).error(),
            BindingError::UserMismatch);
  // The first 32 bytes of the right key do not form a hybrid key. This gives InvalidKey and not
  // UserMismatch, so the key is parsed before it is compared with the address.
  EXPECT_EQ(verify_bound_address(countersigned(), ByteView(bob_pk().data(), 32), kFrom).error(),
            BindingError::InvalidKey);
  // An organisation key that does not parse.
  auto bad_key = countersigned();
  bad_key.org_key.bytes.fill(0);
  EXPECT_EQ(verify_org_binding(bad_key).error(), BindingError::InvalidKey);
  // A mail address that writes to 255 bytes cannot be bound.
  EXPECT_EQ(sign_org_binding(org_key(), {std::string(64, 'a'), std::string(190, 'b')}, bob(), kFrom,
                             kUntil)
                .error(),
            BindingError::InvalidAddress);
}

// ---------------------------------------------------------------------------------------------

TEST(JoinRequest, MacChecks) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  std::array<std::uint8_t, 32> other = secret;
  // The second secret differs from the first in a single bit, which must be enough to make the MAC
  // fail.
  other[31] ^= 1;
  const proto::MailAddress mail{"j.doe", "example.org"};
  const auto user = address_of(bob_key(), "bob");

  auto req = make_join_request(secret, mail, user);
  ASSERT_TRUE(req);
  // The MAC is the keyed hash of the two length-prefixed texts under the derived key.
  const Key32 key = blake3_derive_key("vantrel/v1/family-join", secret);
  proto::Bytes msg = {17};
  const std::string mail_text = "j.doe@example.org";
  msg.insert(msg.end(), mail_text.begin(), mail_text.end());
  const std::string user_text = proto::fmt_user_address(user);
  // One byte is enough for this length, as a user address has at most 47 characters.
  msg.push_back(static_cast<std::uint8_t>(user_text.size()));
  msg.insert(msg.end(), user_text.begin(), user_text.end());
  EXPECT_EQ(req->mac, blake3_keyed_hash(key.view(), msg));

  // Success returns the parsed mail address first and the user address second.
  auto ok = verify_join_request(*req, secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, mail);
  EXPECT_EQ(ok->second, user);
  EXPECT_EQ(verify_join_request(*req, other).error(), JoinError::BadMac);

  // A MAC over a non-canonical address is right, yet the request is refused for the address; and
  // with the wrong secret the MAC is what fails, whatever the addresses.
  proto::JoinRequest upper_domain;
  upper_domain.mail_address = bstr<254>("j.doe@Example.org");
  upper_domain.user_address = req->user_address;
  // The MAC is made directly over the texts as they are spelled, so it is correct for the
  // upper-case domain and the refusal can come from the address alone.
  upper_domain.mac =
      family_join_mac(secret, upper_domain.mail_address.view(), upper_domain.user_address.view());
  EXPECT_EQ(verify_join_request(upper_domain, secret).error(), JoinError::InvalidAddress);
  EXPECT_EQ(verify_join_request(upper_domain, other).error(), JoinError::BadMac);
  // Encoding does not look at the spelling of the address, so value() succeeds for the bad
  // request. Parsing refuses it, for both kinds of invitation.
  for (const auto kind : {proto::InviteKind::Organisation, proto::InviteKind::Family}) {
    EXPECT_FALSE(proto::parse_join_text(kind, proto::encode_join_text(upper_domain, kind).value()));
    EXPECT_EQ(proto::parse_join_text(kind, proto::encode_join_text(*req, kind).value()), *req);
  }
  EXPECT_EQ(make_join_request(secret, {std::string(64, 'a'), std::string(190, 'b')}, user).error(),
            JoinError::InvalidAddress);
}

// ---------------------------------------------------------------------------------------------

TEST(AccountDelete, SignsVerifiesAndHashes) {
  const auto alice = address_of(alice_key(), "alice");
  const auto alice_pk = alice_key().public_key().view();
  auto s = sign_account_delete(alice_key(), alice, 9, 1'800'000'000);
  ASSERT_TRUE(s);
  // The statement carries a digest of the key and the handle, which must equal the one worked out
  // here separately.
  EXPECT_EQ(s->fp_digest, user_fp_digest(alice_key().public_key(), "alice"));
  EXPECT_EQ(verify_account_delete(*s, alice_pk).value(), alice);
  EXPECT_TRUE(verify_hybrid_signature(
      alice_key().public_key(), proto::account_delete_signing_bytes(*s).value(), s->signature));

  const auto hash = account_delete_hash(*s).value();
  // The hash is taken over the whole encoding, signature included, and not over the signing bytes.
  EXPECT_EQ(hash, blake3_hash(proto::encode_account_delete(*s).value()));
  // Decoding and encoding again gives the same bytes, so the same hash.
  const auto decoded =
      proto::decode_account_delete(proto::encode_account_delete(*s).value()).value();
  EXPECT_EQ(account_delete_hash(decoded).value(), hash);

  // The address has Alice's handle but comes from Bob's key, so signing itself refuses it.
  EXPECT_EQ(sign_account_delete(alice_key(), address_of(bob_key(), "alice"), 9, 1).error(),
            AccountDeleteError::NotAuthentic);

  struct Tamper {
    const char* what;
    void (*change)(proto::AccountDeleteStatement&);
    AccountDeleteError want;
  };
  // Invalid is kept for text that cannot be read as an address. The upper-case address can still
  // be read, so it fails later as NotAuthentic, whereas the admin request above treats the same
  // change as Invalid.
  const Tamper tampers[] = {
      {"not an address", [](proto::AccountDeleteStatement& t) { t.address = bstr<47>("no-dot"); },
       AccountDeleteError::Invalid},
      {"upper case",
       [](proto::AccountDeleteStatement& t) {
         t.address = bstr<47>(upper(std::string(t.address.view())));
       },
       AccountDeleteError::NotAuthentic},
      {"digest", [](proto::AccountDeleteStatement& t) { t.fp_digest[31] ^= 1; },
       AccountDeleteError::NotAuthentic},
      {"device list version", [](proto::AccountDeleteStatement& t) { t.device_list_version += 1; },
       AccountDeleteError::NotAuthentic},
      {"issue time", [](proto::AccountDeleteStatement& t) { t.issued_at -= 1; },
       AccountDeleteError::NotAuthentic},
      {"signature", [](proto::AccountDeleteStatement& t) { t.signature.bytes[100] ^= 1; },
       AccountDeleteError::NotAuthentic},
  };
  for (const auto& t : tampers) {
    auto changed = *s;
    t.change(changed);
    auto v = verify_account_delete(changed, alice_pk);
    ASSERT_FALSE(v) << t.what;
    EXPECT_EQ(v.error(), t.want) << t.what;
    // Hashing succeeds for a changed statement, as it does not verify anything, so a matching
    // signature has to be checked separately. The differing hashes show that each changed field is
    // covered.
    EXPECT_NE(account_delete_hash(changed).value(), hash) << t.what;
  }
  // Another account's key fails at the fingerprint, before any signature work.
  EXPECT_EQ(verify_account_delete(*s, bob_key().public_key().view()).error(),
            AccountDeleteError::NotAuthentic);
  // A key of the wrong length has no error of its own here and is reported as NotAuthentic.
  EXPECT_EQ(verify_account_delete(*s, ByteView(alice_pk.data(), 10)).error(),
            AccountDeleteError::NotAuthentic);
}

// ---------------------------------------------------------------------------------------------

TEST(TrustKey, TextsAndLists) {
  // The text is the raw 1984-byte key in base64url without padding: 661 groups of three bytes and
  // one byte left over make 661 * 4 + 2 = 2646 characters.
  const std::string good = proto::base64url_encode(alice_key().public_key().view());
  ASSERT_LE(good.size(), kTrustKeyTextMaxLen);
  EXPECT_EQ(decode_trust_key_text(" " + good + "\n"), alice_key().public_key());
  EXPECT_FALSE(decode_trust_key_text(good + "=="));
  EXPECT_FALSE(decode_trust_key_text(good.substr(0, good.size() - 4)));  // too short for a key
  std::string standard = good;
  // This rewrites the text in the standard base64 alphabet, which differs from the URL-safe one in
  // two characters.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // A key whose text has neither '-' nor '_' reads the same in both alphabets and would rightly be
  // accepted, so the refusal is expected just when the texts differ.
  if (standard != good) {
    EXPECT_FALSE(decode_trust_key_text(standard));
  }
  EXPECT_FALSE(decode_trust_key_text(std::string(4097, 'A')));
  // 1984 bytes whose Ed25519 half is not an acceptable point.
  std::array<std::uint8_t, kHybridPublicKeyLen> zero{};
  EXPECT_FALSE(decode_trust_key_text(proto::base64url_encode(zero)));

  const std::vector<std::string> none;
  // An empty list is valid and gives no keys; it is not an error.
  EXPECT_TRUE(read_trust_key_list(none).value().empty());
  const std::vector<std::string> two = {good,
                                        proto::base64url_encode(bob_key().public_key().view())};
  const auto keys = read_trust_key_list(two).value();
  ASSERT_EQ(keys.size(), 2u);
  // The keys keep the order of the texts.
  EXPECT_EQ(keys[1], bob_key().public_key());
  // One unreadable entry fails the whole list, even with good keys on both sides of it. The
  // message names the setting and not the position of the entry.
  const std::vector<std::string> broken = {good, "!", good};
  const auto err = read_trust_key_list(broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(config::display(err.error()), "invalid trust anchor: rule_pack_keys");
}

}  // namespace
}  // namespace vantrel::crypto
