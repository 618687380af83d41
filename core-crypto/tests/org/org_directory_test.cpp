/*
 * Takes an organisation directory from plain value to signed, sealed and encoded record and back,
 * and checks what refuses it on the way. The helpers build one valid directory, owned by a key
 * pair made once per process, and most tests change one thing in it or in its bytes. The error
 * kind is what tells the stages apart: content check, signer, signature, decryption, header and
 * decoding each answer differently. Some expectations depend on that order, so a refusal moved to
 * another stage shows up here even if the record is still refused.
 */
#include "vantrel/crypto/org/org_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::crypto {
namespace {

using proto::DirectoryEntry;
using proto::OrgDirectory;
using proto::SignedOrgDirectory;

// The owner's key hashes to the organisation id used throughout. The admin is an equally valid
// identity whose hash is a different id, so its signatures are well formed but foreign.
struct Keys {
  IdentityKey owner = generate_identity_key().value();
  IdentityKey admin = generate_identity_key().value();
};
// The static keeps one pair for the whole run. Fresh keys on a later call would change owner_org()
// and break comparisons with directories signed earlier.
const Keys& keys() {
  static const Keys k;
  return k;
}
// The id is the BLAKE3 hash of the owner's public key, which lets verification tie a signer to an
// organisation without a separate list.
proto::OrgId owner_org() { return blake3_hash(keys().owner.public_key().bytes); }

Key32 shared_key() {
  Key32 k;
  std::fill(k.writable().begin(), k.writable().end(), 0x3B);
  return k;
}

// A string longer than N makes value() throw, so a fixture that breaks its bound stops the test
// instead of being cut short.
template <std::size_t N>
proto::BoundedString<N> text(std::string_view s) {
  return proto::BoundedString<N>::copy(s).value();
}

DirectoryEntry entry(std::string_view address, std::string_view user, std::string_view name) {
  return DirectoryEntry{text<254>(address), text<47>(user), text<64>(name)};
}

// Zero padding keeps byte order equal to number order, which the ascending-address rule needs:
// unpadded, "m10" would sort before "m2". The largest index used here is 1023, giving "m1023".
std::string member_handle(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%04zu", i);
  return buf;
}

OrgDirectory directory(std::size_t members = 3) {
  OrgDirectory d;
  d.org_id = owner_org();
  // BoundsOnReading and ForeignSignersAndOrganisations repeat this 4 as the header version when
  // they seal raw bytes, so the two must change together.
  d.version = 4;
  // As a varint this takes five bytes, since it lies between 2^28 and 2^35. The byte offsets in
  // BoundsOnReading count on that width.
  d.issued_at = 1'700'000'000;
  d.org_name = text<64>("Example Ltd");
  (void)d.domains.push(text<253>("example.com"));
  (void)d.domains.push(text<253>("example.org"));
  for (std::size_t i = 0; i < members; ++i) {
    const std::string h = member_handle(i);
    (void)d.entries.push(entry(h + "@example.com", h + ".7k2m-9qpr-x4td", i == 0 ? "" : "Member"));
  }
  return d;
}

proto::Bytes sealed_wire(const proto::SealedOrgRecord& r) {
  return proto::encode_sealed_org_record(r).value();
}

// Opening works on a record that went through its wire bytes, so the encoder and decoder are
// covered along with the cryptography.
TEST(OrgDirectoryRecord, SignSealOpen) {
  const auto signed_dir = sign_org_directory(keys().owner, directory()).value();
  EXPECT_EQ(*signed_dir.signer_key, keys().owner.public_key());
  ASSERT_TRUE(verify_org_directory(signed_dir, owner_org()));

  const auto sealed = seal_org_directory(shared_key(), signed_dir).value();
  EXPECT_EQ(sealed.org_id, owner_org());
  EXPECT_EQ(sealed.version, 4u);
  auto decoded = org_directory_decode(sealed_wire(sealed));
  ASSERT_TRUE(decoded);
  auto opened = open_org_directory(shared_key(), owner_org(), *decoded);
  ASSERT_TRUE(opened) << int(opened.error().code());
  // The comparison covers the signer key and signature as well as the body, so the result can be
  // verified again later.
  EXPECT_EQ(*opened, signed_dir);

  // Only the id and the policy key are filled in, because opening with an identity has to work
  // from those two alone.
  proto::OrgIdentity identity;
  identity.org_id = owner_org();
  identity.policy_key = proto::WipedArray<32>(shared_key().view());
  EXPECT_TRUE(open_org_directory_with(identity, sealed));
}

TEST(OrgDirectoryRecord, ContentCheck) {
  using Change = void (*)(OrgDirectory&);
  struct Case {
    const char* what;
    Change change;
  };
  // The baseline ends at m0002, so a second m0002 is an equal address and a0000 sorts below it.
  // The z addresses sort above it, which keeps order from being the reason those cases fail.
  const Case cases[] = {
      {"version 0", [](OrgDirectory& d) { d.version = 0; }},
      {"empty org name", [](OrgDirectory& d) { d.org_name = text<64>(""); }},
      {"padded org name", [](OrgDirectory& d) { d.org_name = text<64>(" Example Ltd"); }},
      {"org name with a line feed", [](OrgDirectory& d) { d.org_name = text<64>("Example\nLtd"); }},
      {"upper-case domain",
       [](OrgDirectory& d) {
         d.domains = {};
         (void)d.domains.push(text<253>("Example.com"));
       }},
      {"trailing-dot domain",
       [](OrgDirectory& d) {
         d.domains = {};
         (void)d.domains.push(text<253>("example.com."));
       }},
      {"repeated domain", [](OrgDirectory& d) { (void)d.domains.push(text<253>("example.com")); }},
      {"equal addresses",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("m0002@example.com", "other.7k2m-9qpr-x4td", ""));
       }},
      {"descending addresses",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("a0000@example.com", "other.7k2m-9qpr-x4td", ""));
       }},
      {"address outside the domains",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("z@example.net", "other.7k2m-9qpr-x4td", ""));
       }},
      {"address not canonical",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("zz@Example.com", "other.7k2m-9qpr-x4td", ""));
       }},
      {"user id without dashes",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("z@example.com", "other.7k2m9qprx4td", ""));
       }},
      {"two equal user ids",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("z@example.com", "m0000.7k2m-9qpr-x4td", ""));
       }},
      {"name with a trailing space",
       [](OrgDirectory& d) {
         (void)d.entries.push(entry("z@example.com", "other.7k2m-9qpr-x4td", "Zed "));
       }},
  };
  // If the baseline itself were refused, the cases below would pass without testing their change.
  ASSERT_TRUE(check_org_directory(directory()));
  // A prefix sorts first; an empty name is allowed.
  OrgDirectory prefix = directory(0);
  (void)prefix.entries.push(entry("ab@example.com", "ab1.7k2m-9qpr-x4td", ""));
  (void)prefix.entries.push(entry("ab@example.org", "ab2.7k2m-9qpr-x4td", ""));
  (void)prefix.entries.push(entry("abc@example.com", "ab3.7k2m-9qpr-x4td", ""));
  // The order is by bytes of the whole address: '@' is 0x40 and 'c' is 0x63, so "ab@" comes before
  // "abc", and ".com" before ".org".
  EXPECT_TRUE(check_org_directory(prefix));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case keeps one change from leaking into the next.
    OrgDirectory d = directory();
    c.change(d);
    EXPECT_EQ(check_org_directory(d), std::unexpected(PolicyError::invalid("directory")));
    // Nothing that fails the check is signed.
    EXPECT_EQ(sign_org_directory(keys().owner, d),
              std::unexpected(PolicyError::invalid("directory")));
  }
}

TEST(OrgDirectoryRecord, BoundsOnReading) {
  // 1,024 entries and 16 domains read; one more of either is Malformed.
  OrgDirectory full = directory(proto::kDirectoryEntriesMax);
  // directory() already lists two domains, so the loop adds fourteen, d2 to d15, to reach sixteen.
  for (int i = 2; i < 16; ++i)
    (void)full.domains.push(text<253>("d" + std::to_string(i) + ".example.com"));
  // The push results are dropped above, so this is where a refused push would show.
  ASSERT_EQ(full.domains.size(), 16u);
  auto signed_full = sign_org_directory(keys().owner, full).value();
  auto sealed = seal_org_directory(shared_key(), signed_full).value();
  EXPECT_TRUE(open_org_directory(shared_key(), owner_org(), sealed));

  const auto plain = proto::encode_signed_org_directory(signed_full).value();
  ASSERT_TRUE(proto::decode_signed_org_directory(plain));
  // Raise the counts by hand: the record type cannot hold more.
  const std::size_t key_end = 1 + proto::kHybridPublicKeyLen;
  // org id, version 4, issued_at (5 bytes), org name (1 + 11), then the domain count.
  const std::size_t domains_at = key_end + 32 + 1 + 5 + 12;
  // Pins the computed offset. If the layout shifts, the test stops here instead of editing an
  // unrelated byte.
  ASSERT_EQ(plain[domains_at], 16);
  proto::Bytes domains17(plain.begin(), plain.end());
  domains17[domains_at] = 17;
  const std::string extra = "x.example.com";
  proto::Bytes extra_bytes{static_cast<std::uint8_t>(extra.size())};
  extra_bytes.insert(extra_bytes.end(), extra.begin(), extra.end());
  // The new domain goes in right after the count, as a length byte of 13 and its text. It is well
  // formed and not a repeat, so the count is what is wrong.
  domains17.insert(domains17.begin() + domains_at + 1, extra_bytes.begin(), extra_bytes.end());

  // Steps over the count byte and then, per domain, one length byte plus the text: "example.com"
  // moves the offset by 12.
  std::size_t entries_at = domains_at + 1;
  for (const auto& d : full.domains) entries_at += 1 + d.size();
  ASSERT_EQ(plain[entries_at], 0x80);  // 1,024 as 0x80 0x08
  ASSERT_EQ(plain[entries_at + 1], 0x08);
  proto::Bytes entries1025(plain.begin(), plain.end());
  // The low seven bits of the varint go from 0 to 1, so the value becomes 1 + 8 * 128 = 1,025.
  entries1025[entries_at] = 0x81;
  // "zz" sorts after m1023 and the user id is new, so the extra entry would be acceptable in a
  // shorter list.
  const DirectoryEntry last = entry("zz@example.com", "zz9.7k2m-9qpr-x4td", "");
  const auto last_bytes = proto::encode(last).value();
  // The signature closes the record, so the entry list ends just before it.
  entries1025.insert(entries1025.end() - proto::kHybridSignatureLen, last_bytes.begin(),
                     last_bytes.end());

  const Key32 key = shared_key();
  for (const proto::Bytes* p : {&domains17, &entries1025}) {
    EXPECT_FALSE(proto::decode_signed_org_directory(*p));
    // seal_org_record takes raw bytes, which is how a plaintext that does not decode gets sealed.
    // The signature no longer fits either, but Malformed shows that decoding comes first.
    auto s = seal_org_record(proto::SealedOrgKind::Directory, key, owner_org(), 4, *p).value();
    EXPECT_EQ(open_org_directory(key, owner_org(), s).error().kind, PolicyErrorKind::Malformed);
  }
  // A 48-byte user address is not a record.
  OrgDirectory small = directory(0);
  proto::Bytes body = proto::encode(small).value();
  // With no entries the encoding ends in the entry count, so the last byte turns from 0 to 1 and
  // one entry must follow.
  body.back() = 1;  // one entry
  auto mail = proto::encode(text<254>("a@example.com")).value();
  body.insert(body.end(), mail.begin(), mail.end());
  body.push_back(48);
  body.insert(body.end(), 48, 'a');
  // A zero length for the name completes the entry, leaving the 48-byte user, one over the bound
  // of 47, as its only fault.
  body.push_back(0);
  EXPECT_FALSE(proto::decode_canonical<OrgDirectory>(body));
}

TEST(OrgDirectoryRecord, ForeignSignersAndOrganisations) {
  // Only the owner signs; the directory names the owner's org id.
  auto by_admin = sign_org_directory(keys().admin, directory());
  ASSERT_FALSE(by_admin);
  EXPECT_EQ(by_admin.error().kind, PolicyErrorKind::Foreign);

  // A directory signed by another identity, for an org id that is that identity's, verified
  // against the owner's org id.
  OrgDirectory theirs = directory();
  // The id now matches the admin's key, so signing succeeds and the refusal has to come from
  // verification.
  theirs.org_id = blake3_hash(keys().admin.public_key().bytes);
  const auto signed_theirs = sign_org_directory(keys().admin, theirs).value();
  EXPECT_EQ(verify_org_directory(signed_theirs, owner_org()).error().kind,
            PolicyErrorKind::Foreign);
  // The owner's body with a non-owner key put in: Foreign before the signature is looked at.
  auto swapped = sign_org_directory(keys().owner, directory()).value();
  swapped.signer_key = keys().admin.public_key();
  EXPECT_EQ(verify_org_directory(swapped, owner_org()).error().kind, PolicyErrorKind::Foreign);
  auto tampered = sign_org_directory(keys().owner, directory()).value();
  // One second later is still valid content under the owner's key, so only the signature can catch
  // it.
  tampered.body.issued_at += 1;
  EXPECT_EQ(verify_org_directory(tampered, owner_org()).error().kind,
            PolicyErrorKind::BadSignature);

  // Another expected org id: Foreign before any decryption (a wrong key would fail to open).
  const auto sealed =
      seal_org_directory(shared_key(), sign_org_directory(keys().owner, directory()).value())
          .value();
  proto::OrgId other{};
  other.fill(0x99);
  Key32 wrong;
  std::fill(wrong.writable().begin(), wrong.writable().end(), 0x01);
  EXPECT_EQ(open_org_directory(wrong, other, sealed).error().kind, PolicyErrorKind::Foreign);
  EXPECT_EQ(open_org_directory(wrong, owner_org(), sealed).error().kind,
            PolicyErrorKind::OpenFailed);
  // A directory sealed under another version than its body, or as a policy bundle.
  const auto plain =
      proto::encode_signed_org_directory(sign_org_directory(keys().owner, directory()).value())
          .value();
  // Header version 5 is sealed consistently and decrypts. The mismatch appears when it is compared
  // with the body's 4.
  auto other_version =
      seal_org_record(proto::SealedOrgKind::Directory, shared_key(), owner_org(), 5, plain).value();
  EXPECT_EQ(open_org_directory(shared_key(), owner_org(), other_version).error().kind,
            PolicyErrorKind::HeaderMismatch);
  // Key, id and version are all right here. The record still does not open, so the kind takes part
  // in the sealing.
  auto as_bundle =
      seal_org_record(proto::SealedOrgKind::PolicyBundle, shared_key(), owner_org(), 4, plain)
          .value();
  EXPECT_EQ(open_org_directory(shared_key(), owner_org(), as_bundle).error().kind,
            PolicyErrorKind::OpenFailed);
}

TEST(OrgDirectoryRecord, CleanText) {
  struct Case {
    std::string_view text;
    bool clean;
  };
  // Two literals are split because 'b' is a hex digit and would otherwise be read as part of the
  // escape. The bytes C2 85 are the control character U+0085, and FF never occurs in UTF-8.
  const Case cases[] = {
      {"", true},
      {"Example Ltd", true},
      {"Ex\xC3\xA4mple", true},
      {" x", false},
      {"x ", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(proto::is_clean_text(c.text), c.clean);
  }
}

}  // namespace
}  // namespace vantrel::crypto

namespace vantrel::crypto {
namespace {

// The content check takes an entry's address exactly when the mail address reader takes it as
// canonical and its domain is listed.
TEST(OrgDirectoryRecord, EntryAddressesAsTheCanonicalReaderSeesThem) {
  // No outcome is listed per address, as the expected value comes from the reader. The 64 and 65
  // character names sit on either side of a length step.
  const std::vector<std::string> addresses = {
      "ann@example.com",
      "a.b-c_d@example.org",
      "ANN@example.com",
      "ann@EXAMPLE.com",
      "ann@example.com.",
      " ann@example.com",
      "ann@example.net",
      "@example.com",
      ".ann@example.com",
      "ann.@example.com",
      "a..b@example.com",
      "a+b@example.com",
      "ann@@example.com",
      "ann@sub.example.com",
      "\xc3\xa9@example.com",
      "ann",
      std::string(64, 'a') + "@example.com",
      std::string(65, 'a') + "@example.com",
      "a\"b@example.com",
      "a b@example.com",
      "ann@example.com\n",
  };
  for (const auto& a : addresses) {
    OrgDirectory d = directory(0);
    auto e = proto::BoundedString<254>::copy(a);
    // An address over 254 bytes cannot be held in an entry at all. None in the list is that long,
    // so this matters only for additions.
    if (!e) continue;
    (void)d.entries.push(DirectoryEntry{*e, text<47>("m0000.7k2m-9qpr-x4td"), text<64>("")});
    const auto parsed = proto::parse_canonical_mail_address(a);
    // Must name the same domains as directory(). The match is exact, so sub.example.com is not
    // covered by example.com.
    const bool expected =
        parsed && (parsed->domain == "example.com" || parsed->domain == "example.org");
    EXPECT_EQ(check_org_directory(d).has_value(), expected) << a;
  }
}

}  // namespace
}  // namespace vantrel::crypto
