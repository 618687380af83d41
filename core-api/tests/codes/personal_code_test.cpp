// The personal code's link, its documents laid out to the pixel and the point, the PDF read back
// by poppler, the PNG read back as a QR code, and the contact target reader.

#include "vantrel/api/codes/personal_code.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>
#include <png.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include <memory>
#include <string>

#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// Checks the text of a personal code's link, renders it as SVG, PNG, PDF and HTML, and reads
// contact targets back. The fixture builds one link from fixed bytes, and the tests pass it to the
// render functions with a QrMaker: zxing_qr where a real code must come out, sized_qr where only
// the layout counts. Layout is compared as exact text or pixel positions, while read_png and
// pdf_text decode the produced bytes independently of the code that wrote them. The time given to
// the target reader is this constant, so no result depends on the clock.
constexpr std::uint64_t kCodeNow = 1'700'000'000;

// The shell draws codes with zxing-cpp at level M and no quiet zone; the tests do the same.
CodeResult<ipc::QrCodeView> zxing_qr(std::string_view text) {
  // The writer throws when the text does not fit a QR code, as with the 8,000 characters used
  // below. The exception has to become an error value here, because QrMaker reports failure
  // through its result.
  try {
    const auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                       .setEccLevel(4)
                       .setMargin(0)
                       .encode(std::string(text), 0, 0);
    // A requested size of 0 by 0 with no margin makes the matrix one cell per module, so its width
    // is the module count.
    ipc::QrCodeView v;
    v.size = static_cast<std::uint32_t>(m.width());
    // Modules are stored row by row, so module (x, y) is at index y * size + x.
    for (int y = 0; y < m.height(); ++y)
      for (int x = 0; x < m.width(); ++x) v.modules.push_back(m.get(x, y) ? '1' : '0');
    return v;
  } catch (const std::exception&) {
    return std::unexpected(ErrorKind::Internal);
  }
}

// A code of the given size with every module dark.
QrMaker sized_qr(std::uint32_t n) {
  // The text is ignored, so layout tests can pick a module count without finding a link that
  // produces it. The size is captured by value because the returned function outlives this call.
  return [n](std::string_view) -> CodeResult<ipc::QrCodeView> {
    return ipc::QrCodeView{n, std::string(std::size_t{n} * n, '1')};
  };
}

// Gives distinct, repeatable bytes: seed 3 yields 51, 52 and so on up to 82. A swapped or shifted
// byte therefore shows up in a comparison.
proto::Digest32 code_digest(std::uint8_t seed) {
  proto::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 17 + i);
  return d;
}

// The fingerprint comes from the digest's first eight bytes, so an address and a digest passed
// together to the link builder must share the same source.
proto::UserAddress code_address(const proto::Digest32& digest) {
  return proto::UserAddress{
      "ada", proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8))};
}

struct Grey {
  std::uint32_t width = 0, height = 0;
  std::string pixels;
};
// Returns an empty Grey on any decoding failure. Width and height are set only after the pixels
// are complete, so a nonzero width means the whole image was read.
Grey read_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Grey g;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return g;
  // This must follow the begin call, which fills in the file's own format. Asking for 8-bit grey
  // makes one byte per pixel, so pixel (x, y) is pixels[y * width + x].
  image.format = PNG_FORMAT_GRAY;
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) return Grey{};
  g.width = image.width;
  g.height = image.height;
  return g;
}

// Also enforces the page count: a document without exactly one page gives the marker text, which
// makes the callers' searches for expected text fail.
std::string pdf_text(const std::string& bytes) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->pages() != 1) return "<unreadable>";
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  const auto utf8 = page->text().to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

class PersonalCodeTest : public ::testing::Test {
 protected:
  // The order of these members matters: address_ is computed from digest_, and link_ from all
  // three before it. Members are initialised in the order they are declared.
  proto::Digest32 digest_ = code_digest(3);
  proto::UserAddress address_ = code_address(digest_);
  std::array<std::uint8_t, 16> id_{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string link_ = personal_code_link_text(address_, digest_, id_, std::nullopt);
};

TEST_F(PersonalCodeTest, LinkForms) {
  // Building the link again from the same inputs must give the same text, so nothing random or
  // time-dependent may enter it.
  EXPECT_EQ(personal_code_link_text(address_, digest_, id_, std::nullopt), link_);
  const std::string head = "vantrel://invite/" + proto::fmt_user_address(address_) + "#";
  ASSERT_EQ(link_.substr(0, head.size()), head);
  auto token = proto::base64url_decode(link_.substr(head.size()));
  ASSERT_TRUE(token);
  // 56 bytes are the 32-byte digest, the 16-byte id and 8 bytes of 0xFF, in that order.
  ASSERT_EQ(token->size(), 56u);
  EXPECT_TRUE(std::equal(digest_.begin(), digest_.end(), token->begin()));
  EXPECT_TRUE(std::equal(id_.begin(), id_.end(), token->begin() + 32));
  EXPECT_TRUE(std::all_of(token->begin() + 48, token->end(), [](auto b) { return b == 0xFF; }));

  // Another id changes only the id part.
  auto other_id = id_;
  other_id[0] ^= 0xFF;
  auto other = proto::base64url_decode(
      personal_code_link_text(address_, digest_, other_id, std::nullopt).substr(head.size()));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::equal(token->begin(), token->begin() + 32, other->begin()));
  EXPECT_FALSE(std::equal(token->begin() + 32, token->begin() + 48, other->begin() + 32));
  EXPECT_TRUE(std::equal(token->begin() + 48, token->end(), other->begin() + 48));

  const std::string web =
      personal_code_link_text(address_, digest_, id_, std::string_view("https://vantrel.example"));
  // The 27 characters are the 23 of the base address, then "/i/" and the first letter of the
  // user's name.
  EXPECT_EQ(web.substr(0, 27), "https://vantrel.example/i/a");
  // Both forms read back as the invite they carry.
  for (const auto& text : {link_, web}) {
    auto target = parse_contact_target(text, kCodeNow);
    ASSERT_TRUE(target) << text;
    ASSERT_TRUE(std::holds_alternative<proto::InviteLink>(*target)) << text;
    EXPECT_EQ(std::get<proto::InviteLink>(*target).address, address_);
  }

  auto view = personal_code_view_record(link_, 4, true, zxing_qr);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->url, link_);
  EXPECT_EQ(view->generation, 4u);
  EXPECT_TRUE(view->ask_first);
  EXPECT_EQ(view->qr.modules.size(), std::size_t{view->qr.size} * view->qr.size);
  // 8,000 characters are beyond the largest QR code, so this shows that the maker's error is
  // passed on unchanged.
  auto too_long = personal_code_view_record(std::string(8000, 'a'), 0, false, zxing_qr);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ErrorKind::Internal);
}

TEST_F(PersonalCodeTest, LabelsAndFormats) {
  struct Case {
    std::string label;
    std::uint32_t format;
    std::optional<std::string> media;  // none: invalid_settings
    std::string file;
  };
  const Case cases[] = {
      {std::string(64, 'x'), 0, "image/png", "vantrel-personal-code.png"},
      {std::string(63, 'x') + "\u00e9", 1, "image/svg+xml", "vantrel-personal-code.svg"},
      {"", 2, "application/pdf", "vantrel-personal-code.pdf"},
      {"Mine", 3, "text/html", "vantrel-personal-code.html"},
      {"Mine", 77, "image/png", "vantrel-personal-code.png"},
      {std::string(65, 'x'), 1, std::nullopt, ""},
      {"a\tb", 1, std::nullopt, ""},
      {"a\xc2\x85", 1, std::nullopt, ""},  // U+0085
      {"a\xff", 1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = personal_code_render(link_, address_, c.label, c.format, zxing_qr);
    if (!c.media) {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error(), ErrorKind::InvalidSettings);
      continue;
    }
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->media_type, *c.media);
    EXPECT_EQ(r->file_name, c.file);
    EXPECT_FALSE(r->bytes.empty());
  }
  // The empty label is valid, so the error here comes from the code itself and is Internal, not
  // InvalidSettings.
  auto big = personal_code_render(std::string(8000, 'a'), address_, "", 1, zxing_qr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ErrorKind::Internal);
}

TEST_F(PersonalCodeTest, SvgLayout) {
  struct Case {
    std::uint32_t n, w, h;
  };
  // Each module is 8 units, and the heights are 8n + 202, so 25 gives 402. The width stays at 388
  // until the code needs more: 37 * 8 + 112 = 408.
  for (const Case c : {Case{25, 388, 402}, Case{37, 408, 498}, Case{1, 388, 210}}) {
    auto r = personal_code_render(link_, address_, "L", 1, sized_qr(c.n));
    ASSERT_TRUE(r);
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                             std::to_string(c.w) + "\" height=\"" + std::to_string(c.h) + "\"";
    EXPECT_EQ(r->bytes.substr(0, head.size()), head) << c.n;
  }
  // Rows "10" and "01" are a diagonal, which tells rows from columns. The 16-unit code is centred
  // on x = 194, so it starts at 186, and each dark module is its own 8 by 8 square in the path.
  const ipc::QrCodeView one{2, "1001"};
  EXPECT_EQ(personal_code_svg(one, "<a&'\">", "ada.x"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"388\" height=\"218\" "
            "viewBox=\"0 0 388 218\" role=\"img\" aria-label=\"&lt;a&amp;&apos;&quot;&gt; ada.x\">"
            "<rect x=\"1\" y=\"1\" width=\"386\" height=\"216\" rx=\"16\" fill=\"#ffffff\" "
            "stroke=\"#111111\" stroke-width=\"2\"/><text x=\"194\" y=\"54\" "
            "text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"24\" "
            "font-weight=\"bold\" fill=\"#111111\">&lt;a&amp;&apos;&quot;&gt;</text>"
            "<path d=\"M186 106h8v8h-8zM194 114h8v8h-8z\" fill=\"#000000\"/><text x=\"194\" "
            "y=\"184\" text-anchor=\"middle\" font-family=\"monospace\" font-size=\"18\" "
            "fill=\"#111111\">ada.x</text></svg>");
}

TEST_F(PersonalCodeTest, PngLayoutAndReadBack) {
  // 40 characters at 48 pixels each exceed a 25-module code's 660: 1,920 + 192.
  auto wide = personal_code_render(link_, address_, std::string(40, 'W'), 0, sized_qr(25));
  ASSERT_TRUE(wide);
  Grey g = read_png(wide->bytes);
  EXPECT_EQ(g.width, 2112u);
  // Two text lines of 7 rows at 8 pixels, two gaps of 16, the code's 660 and a 96-pixel border at
  // top and bottom make 996.
  EXPECT_EQ(g.height, 14u * 8 + 32 + 660 + 192);

  auto real = personal_code_render(link_, address_, "Ada's code", 0, zxing_qr);
  ASSERT_TRUE(real);
  g = read_png(real->bytes);
  ASSERT_GT(g.width, 0u);
  auto qr = zxing_qr(link_);
  // Four white modules on each side add 8 to the size, at 20 pixels a module.
  const std::uint32_t qr_px = (qr->size + 8) * 20;
  const auto address_chars = static_cast<std::uint32_t>(proto::fmt_user_address(address_).size());
  // The widest of code, label and address sets the width. A character takes 48 pixels, 6 columns
  // at 8 pixels each, and the label has 10 of them.
  EXPECT_EQ(g.width, std::max({qr_px, 48u * 10, 48u * address_chars}) + 192);
  // The code's first module (dark, a finder pattern) and the white margin around it.
  const std::uint32_t left = (g.width - qr_px) / 2 + 80, top = 96 + 56 + 80 + 16;
  EXPECT_EQ(static_cast<unsigned char>(g.pixels[std::size_t{top} * g.width + left]), 0);
  // One pixel higher is still in the white margin, so the two checks together fix the code's top
  // edge exactly.
  EXPECT_EQ(static_cast<unsigned char>(g.pixels[std::size_t{top - 1} * g.width + left]), 255);
  auto text = decode_qr_image(g.width, g.height, proto::base64_encode(proto::as_bytes(g.pixels)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, link_);

  // The font: "?" for a character outside the table, capitals for small letters.
  GreyCanvas a{6, 7, std::string(42, '\xff')}, b = a, q = a, u = a;
  draw_text_5x7(a, "a", 0, 1);
  draw_text_5x7(b, "A", 0, 1);
  draw_text_5x7(q, "?", 0, 1);
  draw_text_5x7(u, "\u00e9", 0, 1);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(u.pixels, q.pixels);
  // Row value 0e is 01110 in binary: three dark pixels between light ones, then the blank column
  // that separates characters. The explicit length is needed because the string contains zero
  // bytes.
  EXPECT_EQ(q.pixels.substr(0, 6), std::string("\xff\0\0\0\xff\xff", 6));  // 0e
}

TEST_F(PersonalCodeTest, PdfEscapesItsStringsAndPrintsFiveLinesOfTheLink) {
  // The first 260 characters repeat the alphabet, so no letter is doubled there. "kk" can only
  // come from the last 40, which must not be printed.
  std::string link(300, 'k');
  for (std::size_t i = 0; i < 260; ++i) link[i] = static_cast<char>('a' + i % 26);
  auto r = personal_code_render(link, address_, "a(b)c\\", 2, sized_qr(21));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.substr(0, 8), "%PDF-1.7");
  const std::string text = pdf_text(r->bytes);
  EXPECT_NE(text.find("a(b)c\\"), std::string::npos) << text;
  // Lines hold 52 characters, so offset 208 is the start of the fifth and last one.
  EXPECT_NE(text.find(link.substr(208, 52)), std::string::npos) << text;
  EXPECT_EQ(text.find("kk"), std::string::npos) << text;  // the 40 characters after 260

  std::string ops;
  pdf_text_line(ops, "x(\\)\u00e9\u20ac\u4e00", 10, 50);
  EXPECT_EQ(ops, "BT\n/F1 10 Tf\n126.5 50 Td\n(x\\(\\\\\\)\xe9\x80?) Tj\nET\n");
  ops.clear();
  pdf_text_line(ops, std::string(100, 'x'), 12, 1);
  // A line of 100 characters starts at x = 12 instead of being centred.
  EXPECT_EQ(ops.substr(0, 21), "BT\n/F1 12 Tf\n12 1 Td\n");

  auto utf8 = personal_code_render(link_, address_, "Caf\u00e9 \u4e00", 2, zxing_qr);
  ASSERT_TRUE(utf8);
  EXPECT_NE(pdf_text(utf8->bytes).find("Caf\u00e9 ?"), std::string::npos);
}

TEST_F(PersonalCodeTest, HtmlSnippet) {
  const ipc::QrCodeView one{1, "1"};
  auto html = personal_code_html(one, "A&B", "vantrel://invite/x#\"y");
  ASSERT_TRUE(html);
  const std::string prefix =
      "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>"
      "<td valign=\"middle\"><a href=\"vantrel://invite/x#&quot;y\"><img src=\"data:image/png;"
      "base64,";
  ASSERT_EQ(html->substr(0, prefix.size()), prefix);
  const std::string suffix =
      "\" width=\"27\" height=\"27\" alt=\"A&amp;B\" style=\"display:block;border:0\"></a></td>"
      "<td valign=\"middle\" style=\"padding-left:10px;font-family:Arial,sans-serif;"
      "font-size:13px\"><a href=\"vantrel://invite/x#&quot;y\">A&amp;B</a></td></tr></table>\n";
  // Must hold before the subtraction below, since the unsigned length would otherwise wrap.
  ASSERT_GT(html->size(), prefix.size() + suffix.size());
  EXPECT_EQ(html->substr(html->size() - suffix.size()), suffix);
  const std::string b64 = html->substr(prefix.size(), html->size() - prefix.size() - suffix.size());
  auto png = proto::base64_decode(b64);
  ASSERT_TRUE(png);
  Grey g = read_png(std::string(png->begin(), png->end()));
  // One module plus four white ones on each side, at 3 pixels each, is 9 * 3 = 27. The dark module
  // covers pixels 12 to 14, so 15 is already white.
  ASSERT_EQ(g.width, 27u);
  EXPECT_EQ(static_cast<unsigned char>(g.pixels[12 * 27 + 12]), 0);
  EXPECT_EQ(static_cast<unsigned char>(g.pixels[12 * 27 + 15]), 255);
}

TEST_F(PersonalCodeTest, ContactTargets) {
  const std::string canonical = proto::fmt_user_address(address_);
  std::string upper = canonical;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool accepted;
  };
  // Surrounding whitespace is dropped, but a link must match in case, in both scheme and address.
  // A bare address may be in capitals and still reads back as the same address.
  const Case cases[] = {
      {own_contact_link(address_), true},
      {"  " + own_contact_link(address_) + "\n", true},
      {"vantrel://contact/" + upper, false},
      {"VANTREL://contact/" + canonical, false},
      {"vantrel://contact/" + canonical + std::string(600, ' ') + "x", false},
      {canonical, true},
      {upper, true},
      {"", false},
      {"vantrel://contact/", false},
      {"https://example.org/", false},
  };
  for (const auto& c : cases) {
    auto r = parse_contact_target(c.text, kCodeNow);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (r) {
      ASSERT_TRUE(std::holds_alternative<proto::UserAddress>(*r));
      EXPECT_EQ(std::get<proto::UserAddress>(*r), address_);
    } else {
      // Every refused text gives the same error, whether it is empty, too long, lacks an address
      // or has a foreign scheme.
      EXPECT_EQ(r.error(), ErrorKind::InvalidUserId);
    }
  }
  EXPECT_EQ(own_contact_link(address_), "vantrel://contact/" + canonical);
}

}  // namespace
}  // namespace vantrel::api
