#include <gtest/gtest.h>

#include <string>

#include "vantrel/api/signature/images.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api::signature {
namespace {

using proto::ErrorKind;

TEST(SignatureImages, DataUrlsDecodeOnlyInTheirOneForm) {
  const proto::Bytes picture{0x89, 'P', 'N', 'G', 1, 2, 3};
  const std::string b64 = proto::base64_encode(picture);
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
  const std::string out = signature_inline_images(html, {{"a", "sig-1.png"}, {"ab", "x"}});
  EXPECT_EQ(out,
            "<img src=\"cid:sig-1.png\"><img src=\"cid:x\"><img SRC=\"cid:a\">"
            "<img src=\"cid:sig-1.png\">");
  EXPECT_EQ(signature_inline_images(html, {}), html);
}

}  // namespace
}  // namespace vantrel::api::signature
