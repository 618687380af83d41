/*
 * Follows signature pictures from a data URL, through names derived from their content, to the
 * inline attachments of a draft. References in the HTML link these steps: one function rewrites
 * them, another collects them, and the draft's attachments are brought in line with what was
 * collected. Rewriting is exact about case, while collecting ignores it. The draft tests also
 * cover repeated runs and drafts that can take no further attachment.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/signature/images.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api::signature {
namespace {

using proto::ErrorKind;

TEST(SignatureImages, DataUrlsDecodeOnlyInTheirOneForm) {
  // Seven bytes leave one over after two groups of three, so the base64 text ends in padding. The
  // case that cuts the text at '=' needs this: without padding, find() would return npos, the
  // whole text would be kept and nothing would be refused.
  const proto::Bytes picture{0x89, 'P', 'N', 'G', 1, 2, 3};
  const std::string b64 = proto::base64_encode(picture);
  // The text must start with exactly "data:image/" and contain ";base64,", though the subtype may
  // be empty and whitespace in the payload is tolerated. The size bound applies to the encoded
  // characters, not the decoded bytes, and has its own error kind.
  struct Case {
    std::string url;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"data:image/png;base64," + b64, std::nullopt},
      {"data:image/png;base64, " + b64 + "\n", std::nullopt},
      {"data:image/;base64," + b64, std::nullopt},
      {"image/png;base64," + b64, ErrorKind::InvalidDraft},
      {"DATA:image/png;base64," + b64, ErrorKind::InvalidDraft},
      {"data:text/plain;base64," + b64, ErrorKind::InvalidDraft},
      {"data:image;base64," + b64, ErrorKind::InvalidDraft},
      {"data:image/png," + b64, ErrorKind::InvalidDraft},
      {"data:image/png;base64," + b64.substr(0, b64.find('=')), ErrorKind::InvalidDraft},
      {"data:image/png;base64," + std::string(kDataUrlPayloadMax + 1, 'A'),
       ErrorKind::AttachmentTooLarge},
  };
  for (const auto& c : cases) {
    auto r = parse_image_data_url(c.url);
    // One URL is longer than the payload bound, so failure messages show just the first 40
    // characters.
    const std::string shown = c.url.substr(0, 40);
    if (c.error) {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error(), *c.error) << shown;
    } else {
      ASSERT_TRUE(r) << shown;
      EXPECT_EQ(*r, picture) << shown;
    }
  }
  // At the bound the payload is decoded.
  EXPECT_TRUE(
      parse_image_data_url("data:image/png;base64," + std::string(kDataUrlPayloadMax, 'A')));
}

TEST(SignatureImages, ReferencesAreRewrittenExactlyAndInKeyOrder) {
  const std::string html =
      "<img src=\"cid:a\"><img src=\"cid:ab\"><img SRC=\"cid:a\"><img src=\"cid:a\">";
  // The key "a" is also the start of "ab", so a match has to reach the closing quote; otherwise
  // cid:ab would become cid:sig-1.pngb. The upper-case SRC isn't rewritten.
  const std::string out = signature_inline_images(html, {{"a", "sig-1.png"}, {"ab", "x"}});
  EXPECT_EQ(out,
            "<img src=\"cid:sig-1.png\"><img src=\"cid:x\"><img SRC=\"cid:a\">"
            "<img src=\"cid:sig-1.png\">");
  EXPECT_EQ(signature_inline_images(html, {}), html);
}

constexpr std::string_view kOwn = "sig-0123456789abcdef.png";

TEST(SignatureImages, ReferencesAreFoundLowerCasedAndOnlyForImageNames) {
  // Left out are photo.png, which has neither prefix, org-.png, which has nothing after its
  // prefix, and the sig- name ending in .gif. The repeated org-logo.png collapses in the set, and
  // the last reference is found although its quote is never closed.
  const std::string html =
      "<img SRC=\"CID:SIG-0123456789ABCDEF.PNG\"><img src=\"cid:org-logo.png\">"
      "<img src=\"cid:org-a-1.jpg\"><img src=\"cid:photo.png\"><img src=\"cid:org-.png\">"
      "<img src=\"cid:sig-0123456789abcdef.gif\"><img src=\"cid:org-logo.png\">"
      "<img src=\"cid:sig-fedcba9876543210.jpg";
  EXPECT_EQ(signature_image_refs(html),
            (std::set<std::string>{std::string(kOwn), "org-a-1.jpg", "org-logo.png",
                                   "sig-fedcba9876543210.jpg"}));
  EXPECT_TRUE(signature_image_refs("<p>no pictures</p>").empty());
}

TEST(SignatureImages, ADraftsInlineSignatureImagesFollowItsBody) {
  const std::map<std::string, proto::SignatureImage> images = {
      {std::string(kOwn), {"image/png", {1, 2}}}, {"org-logo.png", {"image/jpeg", {3}}}};
  compose::ComposeDraft d;
  d.html =
      "<img src=\"cid:org-logo.png\"><img SRC=\"cid:sig-0123456789abcdef.png\">"
      "<img src=\"cid:org-unknown.png\">";
  // The counter is the next id to hand out, so the two added images get 7 and 8 and it ends at 9.
  d.attachment_counter = 7;
  d.attachments = {{0, "sig-fedcba9876543210.png", "image/png", true, {9}},  // no longer named
                   {1, "photo.png", "image/png", true, {9}},                 // not a signature name
                   {2, "org-old.png", "image/png", false, {9}}};             // not inline
  // The return value tells whether the draft changed, which is why the second call on the same
  // draft gives false.
  EXPECT_TRUE(sync_draft_signature_images(d, images));
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& a : d.attachments) got.emplace_back(a.id, a.name);
  // Kept in order, then the referenced images in ascending name order; the unknown one is not
  // added.
  EXPECT_EQ(
      got, (std::vector<std::pair<std::uint32_t, std::string>>{
               {1, "photo.png"}, {2, "org-old.png"}, {7, "org-logo.png"}, {8, std::string(kOwn)}}));
  // The type comes from the image map, not from the name: org-logo.png is stored there as a JPEG.
  EXPECT_EQ(d.attachments[2].mime, "image/jpeg");
  EXPECT_TRUE(d.attachments[3].inline_);
  EXPECT_EQ(d.attachment_counter, 9u);
  // In step: nothing changes.
  EXPECT_FALSE(sync_draft_signature_images(d, images));

  // Only drops: the body no longer refers to anything.
  std::vector<compose::ComposeAttachment> list = d.attachments;
  // With nothing referenced, both inline signature images go. photo.png stays because of its name,
  // and org-old.png because it isn't inline.
  drop_unreferenced_signature_images(list, {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "photo.png");

  // A draft with 100 attachments, or whose counter is at its end, gets none.
  compose::ComposeDraft full;
  full.html = d.html;
  for (std::uint32_t i = 0; i < 100; ++i)
    full.attachments.push_back({i, "f" + std::to_string(i), "text/plain", false, {1}});
  full.attachment_counter = 100;
  EXPECT_FALSE(sync_draft_signature_images(full, images));
  EXPECT_EQ(full.attachments.size(), 100u);
  compose::ComposeDraft last;
  last.html = d.html;
  // At the largest 32-bit value the counter can't advance without wrapping to 0 and repeating ids.
  last.attachment_counter = std::numeric_limits<std::uint32_t>::max();
  EXPECT_FALSE(sync_draft_signature_images(last, images));
  EXPECT_TRUE(last.attachments.empty());
}

TEST(SignatureImages, NamesFollowTheContent) {
  const proto::Bytes a{1, 2, 3};
  // The name is the four-character prefix, 16 characters taken from the content and an extension.
  // JPEG gives .jpg, while GIF shares .png with PNG, so the first 20 characters are the same for
  // all three types.
  const std::string png = content_image_name("sig-", a, "image/png");
  EXPECT_TRUE(compose::signature_image_name_ok(png)) << png;
  EXPECT_EQ(content_image_name("sig-", a, "image/gif"), png);
  EXPECT_EQ(content_image_name("sig-", a, "image/jpeg"), png.substr(0, 20) + ".jpg");
  EXPECT_NE(content_image_name("sig-", proto::Bytes{1, 2, 4}, "image/png"), png);
  EXPECT_TRUE(compose::org_image_name_ok(content_image_name("org-", a, "image/png")));
  EXPECT_EQ(image_data_url("image/png", a), "data:image/png;base64,AQID");
}

}  // namespace
}  // namespace vantrel::api::signature
