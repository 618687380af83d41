/*
 * Checks the rules a policy document must meet and the name of the error each breach gives. The
 * tests begin with input that passes, such as a default document, the policy from s3_policy or an
 * empty signature section, and edit it for each case. expect_check then compares the outcome with
 * the expected name. validate_policy covers the whole document, while offsite_policy_check and
 * signature_template_validate are also called directly for finer cases. One error is returned at a
 * time, so cases with several faults also fix the order of the checks.
 */
#include "vantrel/crypto/org/policy_validation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using proto::PolicyDocument;

// A user id in canonical form: lower case, with dashes inside the part after the dot. Cases that
// use capitals or drop the dashes must be refused, not repaired.
constexpr std::string_view kAlice = "alice.072v-423w-1rzy";

// A text that copy refuses makes value() throw, so a case cannot run with a cut or empty text in
// its place.
template <class S>
S text(std::string_view s) {
  return S::copy(s).value();
}
proto::AddressText addr(std::string_view s) { return text<proto::AddressText>(s); }
// The parameter's type comes from L, which lets callers pass a braced list without naming the
// element type.
template <class L>
L list(std::vector<typename L::value_type> v) {
  return L::from(std::move(v)).value();
}

// Builds a card that passes, from fixed fill bytes instead of random ones. Cases copy it and then
// change a field.
proto::ArchiveNodeCard signed_node_card() {
  const IdentityKey identity = testing::fixed_identity(40);
  std::array<std::uint8_t, 32> secret{};
  secret.fill(41);
  std::array<std::uint8_t, 64> kem_seed{};
  kem_seed.fill(42);
  proto::ArchiveNodeCard card;
  card.org_id.fill(43);
  card.node.identity_key = identity.public_key();
  // Derived from the same identity key as the line above, so that id and key belong together.
  card.node.device_id = device_id_of_key(identity.public_key());
  card.node.kind = proto::DeviceKind::Archive;
  card.x25519_key.bytes = x25519_public_key(Key32{secret}.view());
  card.kem_key = kem_keypair_from_seed(kem_seed).public_key();
  card.stamp = 5;
  // Signing comes last because the signature has to fit the finished fields: raising the stamp
  // from 5 to 6 afterwards gets the card refused.
  return sign_archive_node_card(identity, card).value();
}

// Passes the offsite checks as it stands. Encryption is not turned on, since that would also need
// the archive node.
proto::OffsitePolicy s3_policy() {
  proto::OffsitePolicy p;
  p.members = proto::AllAccounts{};
  proto::S3Destination s3;
  s3.endpoint = text<proto::BoundedString<1024>>("https://s3.example");
  s3.region = text<proto::BoundedString<256>>("eu-west-1");
  // A dot and an underscore are allowed in a bucket; an underscore in a region, as in eu_1, is
  // refused.
  s3.bucket = text<proto::BoundedString<256>>("mail.copies_2");
  p.destination = s3;
  // At least one rule is needed, or the policy fails with "offsite rules".
  p.settings.rules = list<decltype(p.settings.rules)>({proto::OffsiteRule{{}, true, true, true}});
  return p;
}

using Edit = std::function<void(PolicyDocument&)>;

// Each edit is applied to a default document, which passes by itself, so a failure comes from what
// the edit sets.
struct Case {
  const char* what;
  Edit edit;
  std::string_view failure;  // empty: the document passes
};

// `failure` empty: the check passes; else it fails with exactly that name.
void expect_check(const char* what, const PolicyCheck& r, std::string_view failure) {
  // Reading error() from a check that passed is undefined, so the three outcomes are kept apart.
  if (failure.empty()) {
    EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().name);
  } else if (r) {
    // Records the failure and goes on, so the remaining cases of a table still run.
    ADD_FAILURE() << what << ": passed, expected \"" << failure << "\"";
  } else {
    // Compares the whole error, so the right name with another kind of error would still fail.
    EXPECT_EQ(r.error(), PolicyError::invalid(failure)) << what << ": " << r.error().name;
  }
}

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new document per case keeps one edit from leaking into the next.
    PolicyDocument d;
    c.edit(d);
    expect_check(c.what, validate_policy(d), c.failure);
  }
}

TEST(PolicyValidation, EveryDocumentCheckAndItsName) {
  // The edits below capture this by reference; expect_cases runs them before it returns, so the
  // card outlives them.
  const auto node = signed_node_card();
  // Limits are tried on both sides: a maximum of 36,500 days passes and 36,501 fails, wipe
  // attempts run from 3 to 100, devices from 1 to 16, and attachments up to 2^31 bytes. keep_days
  // may be 0 while archiving is off but fails once it is enabled. The confirmation hours are
  // checked either way, so 169 fails even with archiving off.
  expect_cases({
      {"default document", [](PolicyDocument&) {}, ""},
      {"max 36,500", [](PolicyDocument& d) { d.retention.max_days = 36'500; }, ""},
      {"max 36,501", [](PolicyDocument& d) { d.retention.max_days = 36'501; }, "retention days"},
      {"max 0", [](PolicyDocument& d) { d.retention.max_days = 0; }, "retention days"},
      {"bad trash with good max and min",
       [](PolicyDocument& d) {
         // Maximum and minimum are good here, which leaves the trash days as the cause; they share
         // the error name of the maximum.
         d.retention.max_days = 10;
         d.retention.min_days = 5;
         d.retention.trash_days = 0;
       },
       "retention days"},
      {"min equal to max",
       [](PolicyDocument& d) {
         // Equal values are allowed; the minimum only must not exceed the maximum.
         d.retention.max_days = 30;
         d.retention.min_days = 30;
       },
       ""},
      {"min above max",
       [](PolicyDocument& d) {
         // Both numbers are in range by themselves, so what fails is the relation between them,
         // and that has a name of its own.
         d.retention.max_days = 30;
         d.retention.min_days = 31;
       },
       "minimum retention above maximum"},
      {"min alone", [](PolicyDocument& d) { d.retention.min_days = 36'500; }, ""},
      {"legal hold canonical",
       [](PolicyDocument& d) { d.retention.legal_hold = list<proto::AddressList>({addr(kAlice)}); },
       ""},
      {"legal hold upper case",
       [](PolicyDocument& d) {
         d.retention.legal_hold = list<proto::AddressList>({addr("Alice.072v-423w-1rzy")});
       },
       "user id"},
      {"legal hold without dashes",
       [](PolicyDocument& d) {
         d.retention.legal_hold = list<proto::AddressList>({addr("alice.072v423w1rzy")});
       },
       "user id"},
      {"archive members",
       [](PolicyDocument& d) {
         // The good id comes first, so the check has to go past it to find the bad one.
         d.archive.scope = proto::ListedAccounts{
             list<decltype(proto::ListedAccounts::users)>({addr(kAlice), addr("nobody")})};
       },
       "user id"},
      {"keep days 0, archiving off", [](PolicyDocument& d) { d.archive.keep_days = 0; }, ""},
      {"keep days 0, archiving on", [](PolicyDocument& d) { d.archive.enabled = true; },
       "archive keep days"},
      {"confirmation 168", [](PolicyDocument& d) { d.archive.confirm_within_hours = 168; }, ""},
      {"confirmation 169, archiving off",
       [](PolicyDocument& d) { d.archive.confirm_within_hours = 169; },
       "archive confirmation hours"},
      {"signed node card", [&](PolicyDocument& d) { d.archive.node = node; }, ""},
      {"node card of another kind",
       [&](PolicyDocument& d) {
         d.archive.node = node;
         // The signed card has the kind Archive; a card that claims another kind of device is
         // refused.
         d.archive.node->node.kind = proto::DeviceKind::Desktop;
       },
       "archive node card"},
      {"node card altered",
       [&](PolicyDocument& d) {
         d.archive.node = node;
         d.archive.node->stamp += 1;
       },
       "archive node card"},
      {"auto-lock 1", [](PolicyDocument& d) { d.security.max_auto_lock_minutes = 1; }, ""},
      {"auto-lock 0", [](PolicyDocument& d) { d.security.max_auto_lock_minutes = 0; },
       "auto-lock minutes"},
      {"wipe 2", [](PolicyDocument& d) { d.security.wipe_after_failed_unlocks = 2; },
       "wipe attempts"},
      {"wipe 3", [](PolicyDocument& d) { d.security.wipe_after_failed_unlocks = 3; }, ""},
      {"wipe 100", [](PolicyDocument& d) { d.security.wipe_after_failed_unlocks = 100; }, ""},
      {"wipe 101", [](PolicyDocument& d) { d.security.wipe_after_failed_unlocks = 101; },
       "wipe attempts"},
      {"devices 0", [](PolicyDocument& d) { d.security.max_devices_per_user = 0; },
       "devices per user"},
      {"devices 1", [](PolicyDocument& d) { d.security.max_devices_per_user = 1; }, ""},
      {"devices 16", [](PolicyDocument& d) { d.security.max_devices_per_user = 16; }, ""},
      {"devices 17", [](PolicyDocument& d) { d.security.max_devices_per_user = 17; },
       "devices per user"},
      {"no device kind allowed",
       [](PolicyDocument& d) { d.security.allowed_device_kinds.emplace(); }, "device kinds"},
      {"other 7 and other 9",
       [](PolicyDocument& d) {
         // Both kinds are "other", but their numbers differ, so this is not a repeat. The numbers
         // have to be compared, not just the fact that neither has a name.
         d.security.allowed_device_kinds =
             list<decltype(d.security.allowed_device_kinds)::value_type>(
                 {proto::device_kind_from_wire(7), proto::device_kind_from_wire(9)});
       },
       ""},
      {"other 7 twice",
       [](PolicyDocument& d) {
         // Phone stands between the two equal kinds, so comparing neighbours alone would miss the
         // repeat.
         d.security.allowed_device_kinds =
             list<decltype(d.security.allowed_device_kinds)::value_type>(
                 {proto::device_kind_from_wire(7), proto::DeviceKind::Phone,
                  proto::device_kind_from_wire(7)});
       },
       "device kinds"},
      {"blocked type twice",
       [](PolicyDocument& d) {
         // Script is first and third, again a repeat that is not adjacent.
         d.content.blocked_types = list<decltype(d.content.blocked_types)>(
             {proto::AttachmentClass::Script, proto::AttachmentClass::Archive,
              proto::AttachmentClass::Script});
       },
       "blocked types"},
      {"attachment 2^31",
       [](PolicyDocument& d) { d.content.max_attachment_bytes = 2'147'483'648ULL; }, ""},
      {"attachment 2^31 + 1",
       [](PolicyDocument& d) { d.content.max_attachment_bytes = 2'147'483'649ULL; },
       "attachment limit"},
      {"attachment 0", [](PolicyDocument& d) { d.content.max_attachment_bytes = 0; },
       "attachment limit"},
      {"normalised domain",
       [](PolicyDocument& d) {
         // Already in normal form. The next case shows that capitals are refused rather than
         // folded to lower case.
         d.contacts.external = proto::DomainContacts{list<decltype(proto::DomainContacts::domains)>(
             {text<proto::BoundedString<proto::kDomainMaxLen>>("example.org")})};
       },
       ""},
      {"domain in capitals",
       [](PolicyDocument& d) {
         d.contacts.external = proto::DomainContacts{list<decltype(proto::DomainContacts::domains)>(
             {text<proto::BoundedString<proto::kDomainMaxLen>>("Example.org")})};
       },
       "domain"},
      {"discovery method twice",
       [](PolicyDocument& d) {
         d.contacts.discovery_off = list<decltype(d.contacts.discovery_off)>(
             {proto::DiscoveryMethod::Nearby, proto::DiscoveryMethod::Nearby});
       },
       "discovery methods"},
      {"sponsor list",
       [](PolicyDocument& d) {
         // Capitals after the dot are refused just like capitals in the name before it.
         d.sponsored.may_sponsor =
             proto::ListedSponsors{list<proto::AddressList>({addr("alice.072V-423W-1RZY")})};
       },
       "user id"},
      {"offsite fails", [](PolicyDocument& d) { d.offsite.enforced.emplace(); }, "offsite folder"},
      {"offsite encryption with the node",
       [&](PolicyDocument& d) {
         // Encryption needs the archive node's key. The node sits in another section of the same
         // document, so validate_policy has to carry its presence over to the offsite check.
         d.archive.node = node;
         d.offsite.enforced = s3_policy();
         d.offsite.enforced->settings.encrypt = true;
       },
       ""},
      {"offsite encryption without the node",
       [](PolicyDocument& d) {
         // The same policy without the node: the rest of it is valid, so the missing key is what
         // fails.
         d.offsite.enforced = s3_policy();
         d.offsite.enforced->settings.encrypt = true;
       },
       "offsite encryption needs the archive key"},
      {"sends 0", [](PolicyDocument& d) { d.sending.max_sends_per_minute = 0; },
       "sends per minute"},
      {"sends 100", [](PolicyDocument& d) { d.sending.max_sends_per_minute = 100; }, ""},
      {"sends 101", [](PolicyDocument& d) { d.sending.max_sends_per_minute = 101; },
       "sends per minute"},
      {"signature fails", [](PolicyDocument& d) { d.signature.locked = true; },
       "signature template"},
      {"the first failure only",
       [](PolicyDocument& d) {
         // Three faults at once. Retention is checked before security and signature, so its name
         // is the one returned.
         d.retention.max_days = 0;
         d.security.wipe_after_failed_unlocks = 1;
         d.signature.locked = true;
       },
       "retention days"},
  });
}

TEST(PolicyValidation, OffsiteChecksInOrder) {
  using proto::OffsitePolicy;
  using Url = proto::BoundedString<1024>;
  // Runs one edit on a fresh copy of the passing S3 policy. The false says that there is no
  // archive node, so a case that turns encryption on must fail.
  const auto run = [](const std::function<void(OffsitePolicy&)>& edit) {
    proto::OffsiteSection s;
    s.enforced = s3_policy();
    edit(*s.enforced);
    return offsite_policy_check(s, false);
  };
  // std::get throws unless the destination is an S3 one, which s3_policy ensures before the edit
  // runs.
  const auto with_s3 = [&](const std::function<void(proto::S3Destination&)>& edit) {
    return run([&](OffsitePolicy& p) { edit(std::get<proto::S3Destination>(p.destination)); });
  };
  // Sets only the destination. The Entra app belongs to the settings, so a case that needs one has
  // to add it there.
  const auto azure = [](std::string_view url, proto::AzureAuth auth) {
    proto::AzureBlobDestination a;
    a.container_url = text<Url>(url);
    a.auth = auth;
    return proto::OffsiteDestination{a};
  };
  const auto webdav = [](std::string_view url, std::string_view user) {
    return proto::OffsiteDestination{
        proto::WebDavDestination{text<Url>(url), text<proto::BoundedString<256>>(user)}};
  };
  const auto rule = [](proto::RuleSelect select, bool sent, bool received) {
    return proto::OffsiteRule{std::move(select), sent, received, false};
  };
  const auto names = [](std::vector<std::string_view> v) {
    proto::RuleNames out;
    for (auto n : v) (void)out.push(text<proto::BoundedString<256>>(n));
    return out;
  };
  // check is a callable, so a case can go through any of the helpers above. The cases capture
  // those by reference, and the helpers stay alive until the loop has run.
  struct OffsiteCase {
    const char* what;
    std::function<PolicyCheck()> check;
    std::string_view failure;
  };
  // Prefixes are judged part by part: a//b/ passes with its empty parts, while a part that is . or
  // .. fails, as does a backslash. The days before local deletion may be 1 to 36,500. Where a case
  // has two faults, the expected name shows which check comes first.
  const std::vector<OffsiteCase> cases = {
      {"nothing enforced, members may not configure",
       [] {
         // With nothing enforced there is no offsite policy to check, whatever users_may_configure
         // says.
         proto::OffsiteSection s;
         s.users_may_configure = false;
         return offsite_policy_check(s, false);
       },
       ""},
      {"s3 of letters, digits, dashes, dots, underscores", [&] { return run([](auto&) {}); }, ""},
      {"region with an underscore",
       [&] { return with_s3([](auto& s) { s.region = text<proto::BoundedString<256>>("eu_1"); }); },
       "offsite s3"},
      {"empty bucket", [&] { return with_s3([](auto& s) { s.bucket = {}; }); }, "offsite s3"},
      {"prefix with doubled and trailing slashes",
       [&] { return with_s3([](auto& s) { s.prefix = text<Url>("a//b/"); }); }, ""},
      {"prefix with ..", [&] { return with_s3([](auto& s) { s.prefix = text<Url>("a/../b"); }); },
       "offsite s3"},
      {"prefix with .", [&] { return with_s3([](auto& s) { s.prefix = text<Url>("./b"); }); },
       "offsite s3"},
      {"prefix with a backslash",
       [&] { return with_s3([](auto& s) { s.prefix = text<Url>("a\\b"); }); }, "offsite s3"},
      {"listed members not canonical",
       [&] {
         return run([](OffsitePolicy& p) {
           // A bad member id has the same error name here as in the retention and archive lists,
           // not one of the offsite names.
           p.members = proto::ListedAccounts{
               list<decltype(proto::ListedAccounts::users)>({addr("ALICE.072v-423w-1rzy")})};
         });
       },
       "user id"},
      {"empty folder path",
       [&] {
         // Two spaces count as an empty path. A default policy fails under the same name in the
         // document table.
         return run(
             [](OffsitePolicy& p) { p.destination = proto::FolderDestination{text<Url>("  ")}; });
       },
       "offsite folder"},
      {"folder path with a C1 control",
       [&] {
         return run([](OffsitePolicy& p) {
           // C2 85 is the UTF-8 form of U+0085, a control character above 7F, so looking only for
           // bytes below 20 would miss it. The x that follows is not a hex digit and so ends the
           // escape.
           p.destination = proto::FolderDestination{text<Url>("/mnt/\xC2\x85x")};
         });
       },
       "offsite folder"},
      {"webdav user with a colon",
       [&] {
         // HTTP Basic authentication joins user and password with a colon, so a colon in the user
         // name would make the split between them ambiguous.
         return run(
             [&](OffsitePolicy& p) { p.destination = webdav("https://dav.example", "a:b"); });
       },
       "offsite webdav"},
      {"azure with a signature needs no app",
       [&] {
         // A shared access signature carries its own authorisation, so the settings need no Entra
         // app.
         return run([&](OffsitePolicy& p) {
           p.destination = azure("https://acct.blob.example/c", proto::AzureAuth::Sas);
         });
       },
       ""},
      {"azure through entra without an app",
       [&] {
         // The same URL passes in the case above, so it is the choice of Entra that calls for an
         // app.
         return run([&](OffsitePolicy& p) {
           p.destination = azure("https://acct.blob.example/c", proto::AzureAuth::Entra);
         });
       },
       "offsite needs an entra app"},
      {"invalid azure URL before the app",
       [&] {
         // Two faults: the URL has a query and the app is missing. The destination is checked
         // first, so its name is returned.
         return run([&](OffsitePolicy& p) {
           p.destination = azure("https://acct.blob.example/c?sig=1", proto::AzureAuth::Entra);
         });
       },
       "offsite azure blob"},
      {"sharepoint without an app",
       [&] {
         return run([](OffsitePolicy& p) {
           // The site URL passes, so the check gets as far as the missing app.
           proto::SharePointDestination sp;
           sp.site_url = text<Url>("https://corp.example/sites/mail");
           p.destination = sp;
         });
       },
       "offsite needs an entra app"},
      {"onedrive with an app",
       [&] {
         return run([](OffsitePolicy& p) {
           p.destination = proto::OneDriveDestination{};
           // Dots, dashes, digits and underscores may appear in these texts; the slash in the next
           // case may not.
           p.settings.entra = proto::EntraApp{text<proto::BoundedString<256>>("tenant.example"),
                                              text<proto::BoundedString<256>>("abc-123_x")};
         });
       },
       ""},
      {"entra app with a slash",
       [&] {
         return run([](OffsitePolicy& p) {
           // An S3 destination does not need an app, but one that is present is checked all the
           // same.
           p.settings.entra = proto::EntraApp{text<proto::BoundedString<256>>("t/1"),
                                              text<proto::BoundedString<256>>("c")};
         });
       },
       "entra app"},
      {"no rules", [&] { return run([](OffsitePolicy& p) { p.settings.rules = {}; }); },
       "offsite rules"},
      {"received only",
       [&] {
         return run([&](OffsitePolicy& p) {
           // One direction is enough for a rule to copy something.
           p.settings.rules = list<decltype(p.settings.rules)>({rule({}, false, true)});
         });
       },
       ""},
      {"copies nothing before the names",
       [&] {
         return run([&](OffsitePolicy& p) {
           // Both directions are off and the folder selection has no names. The first fault is the
           // one reported, so directions are checked before names.
           p.settings.rules =
               list<decltype(p.settings.rules)>({rule(proto::FolderSelection{}, false, false)});
         });
       },
       "offsite rule copies nothing"},
      {"label names of spaces",
       [&] {
         return run([&](OffsitePolicy& p) {
           // "work" is a good name and comes first; the second, a single space, counts as empty.
           // Each name has to be looked at.
           p.settings.rules = list<decltype(p.settings.rules)>(
               {rule(proto::LabelSelection{names({"work", " "})}, true, true)});
         });
       },
       "offsite rule names"},
      {"no senders",
       [&] {
         return run([&](OffsitePolicy& p) {
           // The rules of the other passing cases leave their selection at its default, but a
           // sender selection has to name at least one sender.
           p.settings.rules =
               list<decltype(p.settings.rules)>({rule(proto::SenderSelection{}, true, false)});
         });
       },
       "offsite rule senders"},
      {"sender not canonical",
       [&] {
         return run([&](OffsitePolicy& p) {
           proto::SenderSelection s;
           // The dashes are missing. The error is that of a user id, not that of an empty sender
           // list.
           s.user_ids = list<decltype(s.user_ids)>({addr("alice.072v423w1rzy")});
           p.settings.rules = list<decltype(p.settings.rules)>({rule(s, true, false)});
         });
       },
       "user id"},
      {"encrypt without the node",
       [&] { return run([](OffsitePolicy& p) { p.settings.encrypt = true; }); },
       "offsite encryption needs the archive key"},
      {"delete days 0",
       [&] { return run([](OffsitePolicy& p) { p.settings.delete_local_after_days = 0; }); },
       "offsite delete days"},
      {"delete days 1",
       [&] { return run([](OffsitePolicy& p) { p.settings.delete_local_after_days = 1; }); }, ""},
      {"delete days 36,500",
       [&] { return run([](OffsitePolicy& p) { p.settings.delete_local_after_days = 36'500; }); },
       ""},
      {"delete days 36,501",
       [&] { return run([](OffsitePolicy& p) { p.settings.delete_local_after_days = 36'501; }); },
       "offsite delete days"},
  };
  for (const auto& c : cases) expect_check(c.what, c.check(), c.failure);
  // The destination URL rule, through the S3 endpoint.
  const std::vector<std::pair<std::string_view, bool>> urls = {
      {"http://localhost:9000", true},    {"http://[::1]/", true},
      {"http://127.0.0.1/x", true},       {"http://s3.example", false},
      {"https://u@s3.example", false},    {"https://:pw@s3.example", false},
      {"https://s3.example/?a", false},   {"https://s3.example/#f", false},
      {"ftp://s3.example", false},        {"https://s3.example/a b", false},
      {"https://s3.example/\x7f", false}, {"s3.example", false},
  };
  for (const auto& [url, ok] : urls) {
    const auto r = with_s3([&](auto& s) { s.endpoint = text<Url>(url); });
    // The temporary string lives until the call returns, so the pointer stays valid for the whole
    // check.
    expect_check(std::string(url).c_str(), r, ok ? "" : "offsite s3");
  }
  proto::OffsiteSection encrypted;
  encrypted.enforced = s3_policy();
  encrypted.enforced->settings.encrypt = true;
  // true stands for an archive node that is present; the same policy fails in the table, where the
  // helper passes false.
  EXPECT_TRUE(offsite_policy_check(encrypted, true));
}

TEST(PolicyValidation, SignatureTemplate) {
  using Section = proto::SignatureTemplateSection;
  using Detail = proto::BoundedString<proto::kMemberDetailMaxLen>;
  // bytes sets the length of the data; 0 makes the image without data.
  const auto image = [](std::string_view cid, std::size_t bytes = 3) {
    proto::TemplateImage i;
    i.cid = text<proto::BoundedString<proto::kSignatureImageCidMax>>(cid);
    i.data = proto::BoundedBytes<proto::kSignatureImageMax>::copy(proto::Bytes(bytes, 1)).value();
    return i;
  };
  // Fills in the name alone, so an empty name leaves a member with no details at all, which is
  // refused.
  const auto member = [](std::string_view id, std::string_view name) {
    proto::MemberDetails m;
    m.user_id = addr(id);
    m.name = text<Detail>(name);
    return m;
  };
  struct SigCase {
    const char* what;
    std::function<void(Section&)> edit;
    std::string_view failure;
  };
  // The flags need something to act on: locked and on_replies need a template,
  // disclaimer_external_only needs a disclaimer. An image name has the prefix org-, a middle part
  // and a suffix: org-abc.png passes, while an empty middle, a capital, an underscore, another
  // prefix or .gif fails.
  const std::vector<SigCase> cases = {
      {"only a disclaimer for external mail",
       [](Section& s) {
         // A disclaimer stands on its own and needs no template.
         s.disclaimer = text<proto::BoundedString<proto::kDisclaimerMax>>("<p>Confidential</p>");
         s.disclaimer_external_only = true;
       },
       ""},
      {"locked without a template", [](Section& s) { s.locked = true; }, "signature template"},
      {"replies without a template", [](Section& s) { s.on_replies = true; }, "signature template"},
      {"template of spaces",
       [](Section& s) { s.html = text<proto::BoundedString<proto::kSignatureTemplateMax>>("   "); },
       "signature template"},
      {"template with a NUL",
       [](Section& s) {
         // The length is given because the text holds a NUL: three bytes, the NUL and four more
         // make 8. Without it the view would end at the NUL, and the case would test just the
         // opening tag.
         s.html = text<proto::BoundedString<proto::kSignatureTemplateMax>>(
             std::string_view("<b>\0</b>", 8));
       },
       "signature template"},
      {"disclaimer of spaces",
       [](Section& s) { s.disclaimer = text<proto::BoundedString<proto::kDisclaimerMax>>(" "); },
       "disclaimer"},
      {"external only without a disclaimer", [](Section& s) { s.disclaimer_external_only = true; },
       "disclaimer"},
      {"image org-abc.png",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-abc.png")}); }, ""},
      {"image org-.png",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-.png")}); },
       "signature image"},
      {"image with capitals",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-ABC.png")}); },
       "signature image"},
      {"image with an underscore",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-a_c.jpg")}); },
       "signature image"},
      {"image of another prefix",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("img-abc.png")}); },
       "signature image"},
      {"image of another suffix",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-abc.gif")}); },
       "signature image"},
      {"image without data",
       [&](Section& s) { s.images = list<decltype(s.images)>({image("org-abc.png", 0)}); },
       "signature image"},
      {"two images of one name",
       [&](Section& s) {
         // org-def.jpg stands between the two equal names, so the repeat is not adjacent.
         s.images = list<decltype(s.images)>(
             {image("org-abc.png"), image("org-def.jpg"), image("org-abc.png")});
       },
       "signature image"},
      {"member in canonical form",
       [&](Section& s) { s.members = list<decltype(s.members)>({member(kAlice, "Alice")}); }, ""},
      {"member in capitals",
       [&](Section& s) {
         // A bad user id is reported here as a fault of the member details, not as "user id" like
         // in the other lists.
         s.members = list<decltype(s.members)>({member("ALICE.072V-423W-1RZY", "Alice")});
       },
       "member signature details"},
      {"member twice",
       [&](Section& s) {
         // The user id decides what counts as a repeat; the names A and B differ.
         s.members = list<decltype(s.members)>({member(kAlice, "A"), member(kAlice, "B")});
       },
       "member signature details"},
      {"member without details",
       [&](Section& s) { s.members = list<decltype(s.members)>({member(kAlice, "")}); },
       "member signature details"},
      {"name with a trailing space",
       [&](Section& s) { s.members = list<decltype(s.members)>({member(kAlice, "Alice ")}); },
       "member signature details"},
      {"title with a control",
       [&](Section& s) {
         // The name is good, so the check has to reach the title as well, where a tab counts as a
         // control character. As the case before shows for a trailing space, such texts are
         // refused, not tidied up.
         auto m = member(kAlice, "Alice");
         m.title = text<Detail>("a\tb");
         s.members = list<decltype(s.members)>({m});
       },
       "member signature details"},
  };
  for (const auto& c : cases) {
    Section s;
    c.edit(s);
    expect_check(c.what, signature_template_validate(s), c.failure);
  }
}

// 1,024 members whose five texts take 160 bytes each fill the 163,840 bytes exactly; one byte
// more anywhere is refused.
TEST(PolicyValidation, MemberDetailsTotalBound) {
  proto::SignatureTemplateSection s;
  std::vector<proto::MemberDetails> members;
  for (int i = 0; i < 1024; ++i) {
    proto::MemberDetails m;
    // The number makes each user id different, since a repeated member would be refused; the part
    // after the dot can stay the same.
    const std::string handle = "member" + std::to_string(i);
    m.user_id = addr(handle + ".072v-423w-1rzy");
    using Detail = proto::BoundedString<proto::kMemberDetailMaxLen>;
    // 64 + 64 + 32 gives 160 bytes for each member, and 1,024 * 160 = 163,840. The user ids come
    // on top of that and the list still passes, so they are not counted.
    m.name = text<Detail>(std::string(64, 'n'));
    m.title = text<Detail>(std::string(64, 't'));
    m.department = text<Detail>(std::string(32, 'd'));
    members.push_back(std::move(m));
  }
  // Copies the vector, because it is changed and used again below.
  s.members = list<decltype(s.members)>(members);
  EXPECT_TRUE(signature_template_validate(s));
  // One phone digit brings the total to 163,841. The digit is valid in itself, so the sum alone is
  // at fault, and it is reported under the same name as a bad detail.
  members.back().phone = proto::BoundedString<proto::kMemberDetailMaxLen>::copy("1").value();
  s.members = list<decltype(s.members)>(std::move(members));
  EXPECT_EQ(signature_template_validate(s).error(),
            PolicyError::invalid("member signature details"));
}

}  // namespace
}  // namespace vantrel::crypto
