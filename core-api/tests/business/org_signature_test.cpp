/*
 * Checks how the signature form an administrator fills in becomes the stored signature section, or
 * is refused with a particular error. The tests call org_signature_from_input directly on plain
 * input values, so no organisation, key store or approval is involved. A shared valid input is the
 * starting point: one test extends it to follow image renaming, merging and trimming, the other
 * breaks it one rule at a time. That valid input must itself stay accepted, or the refusals would
 * prove nothing about the edits.
 */
#include "vantrel/api/business/org_signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantrel/ipc/shared_records.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;

// A small PNG of one colour.
std::string picture(std::uint8_t shade) {
  scan::images::RgbImage img;
  img.width = 4;
  img.height = 4;
  // The pixels depend on the shade alone, so two calls with one shade describe the same picture
  // and different shades describe different ones. The tests for merging and for the picture limit
  // rely on this.
  img.rgb.assign(4 * 4 * 3, shade);
  auto png = scan::images::encode_rgb_png(img).value();
  return ipc::data_url("image/png", png);
}

// Title, phone and address stay at their defaults, so a case that sets one of them tests that
// field alone.
ipc::MemberDetailsView member(std::string user, std::string name) {
  ipc::MemberDetailsView m;
  m.user_id = std::move(user);
  m.name = std::move(name);
  return m;
}

ipc::OrgSignatureInput base_input() {
  ipc::OrgSignatureInput in;
  in.template_html = "<p>{name}</p><img src=\"cid:logo\">";
  in.images = {{"logo", picture(10)}};
  in.members = {member(std::string(vantrel::testing::kOwnerUser), "Ann")};
  return in;
}

TEST(OrgSignatureInput, ImagesAreRenamedAfterTheirContentAndOnlyReferencedOnesKept) {
  ipc::OrgSignatureInput in = base_input();
  // One picture is referenced twice and another once, while the image "unused" in the list below
  // has no reference here.
  in.template_html =
      "<p>{name}</p><img src=\"cid:logo\"><img src=\"cid:logo\">"
      "<img src=\"cid:same\">";
  // The first two entries hold the same picture under different names, one of them given with the
  // "cid:" prefix. They should end up as one stored image, and the third should be dropped.
  in.images = {{"logo", picture(10)}, {"cid:same", picture(10)}, {"unused", picture(99)}};
  in.disclaimer = "  <p>Confidential</p> ";
  in.disclaimer_external_only = true;
  in.locked = true;
  // This entry has a user id and an address but no name, title or phone, so it carries no text for
  // the signature.
  ipc::MemberDetailsView only_address;
  only_address.user_id = std::string(vantrel::testing::kMemberUser);
  only_address.address = "cat@example.com";
  in.members.push_back(only_address);
  in.members.push_back(member(std::string(vantrel::testing::kAuditorUser), "  Bob  "));

  auto section = org_signature_from_input(in);
  ASSERT_TRUE(section) << int(section.error());
  ASSERT_EQ(section->images.size(), 1u);
  const std::string name = section->images[0].cid.str();
  // The 24 characters are "org-" with 4, a middle part of 16 and ".png" with 4.
  EXPECT_TRUE(name.starts_with("org-") && name.ends_with(".png") && name.size() == 24) << name;
  ASSERT_TRUE(section->html);
  // The old names must be gone from the template as well; a reference left behind would point to
  // an image that is no longer stored under that name.
  EXPECT_NE(section->html->view().find("cid:" + name), std::string::npos);
  EXPECT_EQ(section->html->view().find("cid:logo"), std::string::npos);
  EXPECT_EQ(section->html->view().find("cid:same"), std::string::npos);
  ASSERT_TRUE(section->disclaimer);
  EXPECT_TRUE(section->locked);
  EXPECT_TRUE(section->disclaimer_external_only);
  // The entry with only an address is gone; the texts are trimmed.
  ASSERT_EQ(section->members.size(), 2u);
  EXPECT_EQ(section->members[1].name.view(), "Bob");

  // Without a template no image is kept, and a blank disclaimer is none.
  ipc::OrgSignatureInput plain = base_input();
  // The base input still supplies its logo, but a template of spaces counts as none, so nothing
  // refers to the picture any more.
  plain.template_html = "   ";
  plain.disclaimer = "<p>Legal</p>";
  auto no_template = org_signature_from_input(plain).value();
  EXPECT_FALSE(no_template.html);
  EXPECT_TRUE(no_template.images.empty());
}

TEST(OrgSignatureInput, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ipc::OrgSignatureInput&)> change;
    ErrorKind expected;
  };
  // The expected error tells where the input fails: a malformed data URL or a type that is no
  // image gives InvalidDraft, while a well-formed image URL whose bytes don't decode gives
  // InvalidSettings. Size has its own errors, except for the template, which counts as invalid
  // when too long.
  const std::vector<Case> cases = {
      {"17 images",
       [](ipc::OrgSignatureInput& in) {
         // The 17 entries hold one and the same picture, which could merge into a single image, so
         // the refusal has to come from the list as given.
         in.images.assign(17, {"logo", picture(1)});
       },
       ErrorKind::InvalidSettings},
      {"a data URL without base64",
       [](ipc::OrgSignatureInput& in) { in.images[0].data_url = "data:image/png,abc"; },
       ErrorKind::InvalidDraft},
      {"not an image type",
       [](ipc::OrgSignatureInput& in) { in.images[0].data_url = "data:text/plain;base64,AAAA"; },
       ErrorKind::InvalidDraft},
      {"bytes that are no picture",
       [](ipc::OrgSignatureInput& in) { in.images[0].data_url = "data:image/png;base64,AAAA"; },
       ErrorKind::InvalidSettings},
      {"a payload over 10 MiB",
       [](ipc::OrgSignatureInput& in) {
         // 10 MiB is 10,485,760, so this text is four characters over. The limit applies to the
         // base64 text: decoded, it would be only 7,864,323 bytes. The length is a multiple of
         // four, so the encoding itself is well formed.
         in.images[0].data_url = "data:image/png;base64," + std::string(10'485'764, 'A');
       },
       ErrorKind::AttachmentTooLarge},
      {"five referenced pictures",
       [](ipc::OrgSignatureInput& in) {
         in.images.clear();
         in.template_html = "<p>{name}</p>";
         for (int i = 0; i < 5; ++i) {
           const std::string n = "i" + std::to_string(i);
           // The shades run 20, 50, 80, 110 and 140, so the five pictures differ and can't merge.
           // Each is also referenced, so none is dropped before the limit is checked.
           in.images.push_back({n, picture(static_cast<std::uint8_t>(20 + 30 * i))});
           in.template_html += "<img src=\"cid:" + n + "\">";
         }
       },
       ErrorKind::InvalidSettings},
      {"locked with a template of spaces",
       [](ipc::OrgSignatureInput& in) {
         // Spaces alone count as no template, and a locked signature needs one to enforce.
         in.template_html = "    ";
         in.locked = true;
       },
       ErrorKind::InvalidSettings},
      {"a template that is not one",
       [](ipc::OrgSignatureInput& in) { in.template_html = "<p>{bogus}</p>"; },
       ErrorKind::InvalidSettings},
      {"a member text with a control character",
       [](ipc::OrgSignatureInput& in) { in.members[0].title = "Head\x01of"; },
       ErrorKind::InvalidSettings},
      {"a member text over 64 bytes",
       [](ipc::OrgSignatureInput& in) { in.members[0].phone = std::string(65, '1'); },
       ErrorKind::InvalidSettings},
      {"a user id over 47 bytes",
       [](ipc::OrgSignatureInput& in) { in.members[0].user_id = std::string(48, 'a'); },
       ErrorKind::InvalidSettings},
      {"a user id in capitals",
       [](ipc::OrgSignatureInput& in) { in.members[0].user_id = "ANN.0123-4567-89AB"; },
       ErrorKind::InvalidSettings},
      // Over 16,384 bytes a text is no template at all.
      {"a template over 16,384 bytes",
       [](ipc::OrgSignatureInput& in) {
         // The tags add 7 bytes, so the text has 16,407 bytes against the limit of 16,384.
         in.template_html = "<p>" + std::string(16'400, 'x') + "</p>";
       },
       ErrorKind::InvalidSettings},
      {"a disclaimer over 8,192 bytes",
       [](ipc::OrgSignatureInput& in) { in.disclaimer = "<p>" + std::string(8'200, 'x') + "</p>"; },
       ErrorKind::ContentTooLarge},
  };
  for (const auto& c : cases) {
    // The input is built anew for each case, so a change can't leak into the next one.
    ipc::OrgSignatureInput in = base_input();
    c.change(in);
    auto section = org_signature_from_input(in);
    ASSERT_FALSE(section) << c.name;
    EXPECT_EQ(section.error(), c.expected) << c.name << " got " << int(section.error());
  }
  // The unchanged input must pass, which ties each refusal above to its own edit.
  EXPECT_TRUE(org_signature_from_input(base_input()));
}

}  // namespace
}  // namespace vantrel::api::business
