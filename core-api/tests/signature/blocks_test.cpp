/*
 * Covers how signature blocks get into an outgoing body and how an administrator's template is
 * stored and shown. Blocks are recognised by their opening div, and the resolved settings together
 * with the recipients decide which are replaced, added or removed. The template tests run input
 * through normalisation, where a blank text, a refusal and a kept template are three separate
 * outcomes. The last test joins the template section with the directory and checks the view that
 * results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace vantrel::api::signature {
namespace {

const std::string kOrg = "<div data-signature=\"org\"><p>Acme</p></div>";
const std::string kDisclaimer = "<div data-signature=\"disclaimer\"><p>Private</p></div>";
const std::string kUser = "<div data-signature=\"user\">Ann</div>";

// The disclaimer fields keep their defaults, so these cases show the placing of the organisation
// block alone.
ResolvedSignatures enforced() {
  ResolvedSignatures r;
  r.org_block = kOrg;
  r.enforce_org_block = true;
  return r;
}
// The organisation block stays unset. With the default empty set no recipient can be recognised as
// internal, which is what the case without known internal addresses uses.
ResolvedSignatures with_disclaimer(bool external_only, std::set<std::string> internal = {}) {
  ResolvedSignatures r;
  r.disclaimer_block = kDisclaimer;
  r.disclaimer_external_only = external_only;
  r.internal_addresses = std::move(internal);
  return r;
}

TEST(SignatureResolutionBlocks, PlacingTheOrganisationBlockAndTheDisclaimer) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    ResolvedSignatures resolved;
    std::string body;
    List to, cc, bcc;
    std::string sent;
  };
  const std::set<std::string> internal = {"bob.1111", "cy.2222"};
  // In the first case the edited block holds a nested div, so its end has to be found by counting
  // depth; stopping at the first closing tag would leave a stray one before <p>b</p>. A div with
  // another attribute ahead of data-signature isn't recognised: it stays as ordinary content and a
  // fresh block is still placed after the user's. For external-only disclaimers, the to, cc and
  // bcc lists count together: one outside address in bcc is enough, and no recipients at all means
  // no disclaimer. Case matters, so Bob.1111 isn't bob.1111.
  const std::vector<Case> cases = {
      {"an edited org block is replaced, the text around it kept",
       enforced(),
       "<p>a</p><div data-signature=\"org\">edited<div>n</div></div><p>b</p>",
       {"x"},
       {},
       {},
       "<p>a</p>" + kOrg + "<p>b</p>"},
      {"no org block: right after the user block, before the quote",
       enforced(),
       kUser + "<blockquote>q</blockquote>",
       {"x"},
       {},
       {},
       kUser + kOrg + "<blockquote>q</blockquote>"},
      {"neither block: appended", enforced(), "<p>a</p>", {"x"}, {}, {}, "<p>a</p>" + kOrg},
      {"an unrecognised org block stays",
       enforced(),
       kUser + "<div class=\"c\" data-signature=\"org\">old</div>",
       {"x"},
       {},
       {},
       kUser + kOrg + "<div class=\"c\" data-signature=\"org\">old</div>"},
      {"a block not enforced is not placed",
       [] {
         ResolvedSignatures r = enforced();
         // The block text is still present; the flag alone keeps it out of the body.
         r.enforce_org_block = false;
         return r;
       }(),
       "<p>a</p>",
       {"x"},
       {},
       {},
       "<p>a</p>"},
      {"two disclaimers removed, one appended",
       with_disclaimer(false),
       kDisclaimer + "<p>a</p><div data-signature=\"disclaimer\">mine</div><p>b</p>",
       {"x"},
       {},
       {},
       "<p>a</p><p>b</p>" + kDisclaimer},
      {"external-only, every recipient internal: none, not even a pasted one",
       with_disclaimer(true, internal),
       "<p>a</p><div data-signature=\"disclaimer\">p</div>",
       {"bob.1111"},
       {"cy.2222"},
       {"bob.1111"},
       "<p>a</p>"},
      {"external-only, no recipient at all: none",
       with_disclaimer(true, internal),
       "<p>a</p>",
       {},
       {},
       {},
       "<p>a</p>"},
      {"external-only, one bcc outside: added",
       with_disclaimer(true, internal),
       "<p>a</p>",
       {"bob.1111"},
       {},
       {"dee.3333"},
       "<p>a</p>" + kDisclaimer},
      {"external-only, no internal address known: added",
       with_disclaimer(true),
       "<p>a</p>",
       {"bob.1111"},
       {},
       {},
       "<p>a</p>" + kDisclaimer},
      {"internal addresses compare exactly",
       with_disclaimer(true, internal),
       "<p>a</p>",
       {"Bob.1111"},
       {},
       {},
       "<p>a</p>" + kDisclaimer},
      {"both: org after the user block, disclaimer at the very end",
       [] {
         ResolvedSignatures r = enforced();
         // With both in force, the two land in different places: the organisation block directly
         // after the user block, the disclaimer after everything, including the text that follows.
         r.disclaimer_block = kDisclaimer;
         return r;
       }(),
       kUser + "<p>q</p>",
       {"x"},
       {},
       {},
       kUser + kOrg + "<p>q</p>" + kDisclaimer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply_signature_blocks(c.resolved, c.body, c.to, c.cc, c.bcc), c.sent);
  }
}

TEST(SignatureResolutionBlocks, RemovalTakesEveryBlockOfTheKindWhole) {
  // The first block contains an inner div, and its trailing "z" must go too. The second block
  // comes after the user block, which shows that removal carries on past the first match and
  // leaves other kinds alone.
  EXPECT_EQ(remove_signature_blocks("a<div data-signature=\"org\">x<div>y</div>z</div>b" + kUser +
                                        "<div data-signature=\"org\">2</div>c",
                                    SignatureBlockKind::Org),
            "ab" + kUser + "c");
  // A block that is never closed has no known end, so the text is returned unchanged instead of
  // being cut to the end of the body.
  EXPECT_EQ(remove_signature_blocks("<div data-signature=\"org\">open", SignatureBlockKind::Org),
            "<div data-signature=\"org\">open");
}

TEST(SignatureResolutionBlocks, AnAdministratorsTemplateIsStoredNormalised) {
  // The result has two layers: the outer one tells success from refusal, the inner one whether
  // there is a template. Whitespace alone succeeds with no template.
  const auto blank = normalize_org_template(" \n\t");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  // A variable name that isn't known is refused, as is a brace left open in the next check;
  // neither is kept as literal text.
  EXPECT_EQ(normalize_org_template("<p>{nome}</p>").error(), proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(normalize_org_template("<p>{name</p>").error(), proto::ErrorKind::InvalidSettings);
  // The template's own limit (16,384 bytes) comes before the normalisation's.
  EXPECT_EQ(normalize_org_template(std::string(16'385, 'a')).error(),
            proto::ErrorKind::InvalidSettings);
  // Markup the outgoing allow-list refuses goes; what is left must still be a template.
  EXPECT_EQ(normalize_org_template("<script>x</script> ").error(),
            proto::ErrorKind::InvalidSettings);
  // The event attribute is dropped, while the conditional part around the title and the variables
  // come through unchanged.
  const auto kept = normalize_org_template("<p onclick=\"x\">{#title}{title}, {/title}{name}</p>");
  ASSERT_TRUE(kept);
  // Both layers are checked before the double dereference below, which would otherwise read a
  // value that isn't there.
  ASSERT_TRUE(*kept);
  EXPECT_EQ(**kept, "<p>{#title}{title}, {/title}{name}</p>");
}

template <std::size_t N>
proto::BoundedString<N> text(std::string_view s) {
  // value() is called without a check first, so callers have to pass texts that fit in N.
  return proto::BoundedString<N>::copy(s).value();
}

// The details not passed here stay at their defaults and appear as empty strings in the expected
// rows.
proto::MemberDetails member_entry(std::string_view user_id, std::string_view name,
                                  std::string_view phone) {
  proto::MemberDetails m;
  m.user_id = text<proto::kUserAddressMaxLen>(user_id);
  m.name = text<proto::kMemberDetailMaxLen>(name);
  m.phone = text<proto::kMemberDetailMaxLen>(phone);
  return m;
}

TEST(SignatureOrgView, TheAdministratorsViewOverTheDirectory) {
  proto::SignatureTemplateSection section;
  section.html = text<proto::kSignatureTemplateMax>("<p>{name}</p>");
  section.locked = true;
  section.disclaimer_external_only = true;
  // A real one-pixel picture is needed because the view decodes and encodes each image again; the
  // two bytes stored as org-broken.png can't pass that step.
  scan::images::RgbImage pixel{1, 1, {10, 20, 30}};
  const proto::Bytes png = scan::images::encode_rgb_png(pixel).value();
  using Image = proto::TemplateImage;
  (void)section.images.push(
      Image{text<proto::kSignatureImageCidMax>("org-logo.png"),
            proto::BoundedBytes<proto::kSignatureImageMax>::copy(png).value()});
  (void)section.images.push(
      Image{text<proto::kSignatureImageCidMax>("org-broken.png"),
            proto::BoundedBytes<proto::kSignatureImageMax>::copy(proto::Bytes{1, 2}).value()});
  (void)section.members.push(member_entry("gone.9", "Former", ""));
  (void)section.members.push(member_entry("bob.2", "Bob B", "+2"));

  // bob.2 and Bob.2 differ in case alone. The section's details belong to bob.2, so the third row
  // must stay empty apart from its id and address.
  const DirectoryMember directory[] = {{"ann.1", "ann@acme.example"},
                                       {"bob.2", "bob@acme.example"},
                                       {"Bob.2", "other@acme.example"}};
  const ipc::OrgSignatureView v = org_signature_view_build(section, directory);
  EXPECT_EQ(v.template_html, "<p>{name}</p>");
  EXPECT_EQ(v.disclaimer, "");
  EXPECT_TRUE(v.locked);
  EXPECT_FALSE(v.on_replies);
  EXPECT_TRUE(v.disclaimer_external_only);
  // The broken picture is left out; the other is written out again.
  ASSERT_EQ(v.images.size(), 1u);
  // The section stores the bare name; the view adds the "cid:" prefix that the template's markup
  // uses.
  EXPECT_EQ(v.images[0].cid, "cid:org-logo.png");
  // Just the prefix is compared, so the test doesn't depend on the exact bytes the encoder
  // produces.
  EXPECT_TRUE(v.images[0].data_url.starts_with("data:image/png;base64,"));
  EXPECT_EQ(v.variables, (std::vector<std::string>{"name", "title", "department", "company",
                                                   "phone", "mobile", "email", "org"}));
  // Directory members first, in order, with the section's details of the exact same user id;
  // then the section's entries for users outside the directory, without an address.
  EXPECT_EQ(v.members, (std::vector<ipc::MemberDetailsView>{
                           {"ann.1", "ann@acme.example", "", "", "", "", ""},
                           {"bob.2", "bob@acme.example", "Bob B", "", "", "+2", ""},
                           {"Bob.2", "other@acme.example", "", "", "", "", ""},
                           {"gone.9", "", "Former", "", "", "", ""}}));

  const auto empty = org_signature_view_build(proto::SignatureTemplateSection{}, {});
  EXPECT_EQ(empty.template_html, "");
  EXPECT_TRUE(empty.images.empty());
  EXPECT_TRUE(empty.members.empty());
  // The variable list is the same size with no template and no members, so it doesn't depend on
  // the section's content.
  EXPECT_EQ(empty.variables.size(), 8u);
}

}  // namespace
}  // namespace vantrel::api::signature
