/*
 * Makes personal contact links, renders them as files and reads them back. personal_code_render
 * checks the label, has the QrMaker encode the link, and hands the result to the PNG, SVG, PDF or
 * HTML renderer chosen by number. Each renderer leaves four light modules around the code. PNG and
 * HTML draw on a GreyCanvas and share encode_grey_png, while PDF writes drawing operators that
 * single_page_pdf wraps into a file. parse_contact_target accepts invite links, contact links and
 * bare addresses.
 */
#include "vantrel/api/codes/personal_code.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <vector>

#include "pdf_page.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

constexpr std::string_view kContactLinkHead = "vantrel://contact/";
// Limits the whole trimmed link in bytes, its head included.
constexpr std::size_t kContactLinkMax = 512;
constexpr std::string_view kScheme = "vantrel";

// These two clamp instead of wrapping. personal_code_png computes its canvas with them, so an
// oversized input ends at the maximum and fails the size test there, where a wrapped sum could
// pass as a small canvas.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  // The product of two 32-bit values always fits in 64 bits, so the comparison sees the true
  // result.
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

// The code points of a UTF-8 text; a byte that begins no sequence counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const proto::Utf8Char c = proto::utf8_char_at(text.substr(i));
    if (c.len == 0) {
      out.push_back(U'\uFFFD');
      // A bad byte is skipped alone, so the loop always advances and decoding resumes at the next
      // byte.
      ++i;
    } else {
      out.push_back(c.code);
      i += c.len;
    }
  }
  return out;
}

// The limit counts code points, not bytes: a two-byte letter counts once. Validity is tested
// first, so the count is of real characters and not of replacements for broken bytes.
bool label_allowed(std::string_view label) {
  if (!proto::is_valid_utf8(label)) return false;
  const auto points = code_points(label);
  if (points.size() > kPersonalCodeLabelMax) return false;
  return std::none_of(points.begin(), points.end(),
                      [](char32_t c) { return proto::is_control_char(c); });
}

// Both kinds of quotes are escaped as well, so the result fits attribute values and element text
// alike. Bytes of multi-byte UTF-8 characters are all 0x80 or above, match none of the cases and
// pass through unchanged.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Appends the pieces in order (one append each: chains of operator+ trip a false -Wrestrict).
void append_all(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) out.append(p);
}

// Modules are stored row by row as characters, '1' being dark. With size 21, row 2 and column 3 is
// index 2 * 21 + 3 = 45. An index past the end of the string counts as light.
bool dark(const ipc::QrCodeView& qr, std::uint32_t r, std::uint32_t c) {
  const std::size_t at = std::size_t{r} * qr.size + c;
  return at < qr.modules.size() && qr.modules[at] == '1';
}

// ---- PNG

using Glyph = std::array<std::uint8_t, 7>;
// A glyph has seven rows from top to bottom, with five columns in the low bits of each byte. Bit 4
// is the leftmost column, so a row of 0x10 sets only the left pixel.
constexpr Glyph kQuestion = {0x0e, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04};

// Characters 32 to 95; the "?" glyph stands for every character the table leaves out.
constexpr std::array<Glyph, 64> make_font() {
  std::array<Glyph, 64> f{};
  for (auto& g : f) g = kQuestion;
  // The slot is the character code less 32, so 'A' (65) goes to slot 33. Characters must lie in 32
  // to 95; since kFont is built at compile time, one outside that range stops the build.
  auto set = [&](char c, Glyph g) { f[static_cast<std::size_t>(c - 32)] = g; };
  set(' ', {0, 0, 0, 0, 0, 0, 0});
  set('-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00});
  set('.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c});
  set('_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f});
  set('0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e});
  set('1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e});
  set('2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f});
  set('3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e});
  set('4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02});
  set('5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e});
  set('6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e});
  set('7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08});
  set('8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e});
  set('9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c});
  set('A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11});
  set('B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e});
  set('C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e});
  set('D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e});
  set('E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f});
  set('F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10});
  set('G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f});
  set('H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11});
  set('I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e});
  set('J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c});
  set('K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11});
  set('L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f});
  set('M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11});
  set('N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11});
  set('O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e});
  set('P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10});
  set('Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d});
  set('R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11});
  set('S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e});
  set('T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04});
  set('U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e});
  set('V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04});
  set('W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a});
  set('X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11});
  set('Y', {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04});
  set('Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f});
  return f;
}
constexpr std::array<Glyph, 64> kFont = make_font();

const Glyph& glyph_of(char32_t c) {
  // The table has no lower-case letters, so 'b' (98) becomes 'B' (66) and uses slot 34. This must
  // come before the range test, which would otherwise turn every lower-case letter into a question
  // mark.
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c < 32 || c > 95) return kQuestion;
  return kFont[c - 32];
}

// Paints a black square with its upper left corner at x, y. Whatever reaches past the right or
// bottom edge is clipped, so callers may draw partly or wholly outside the canvas. The 64-bit
// coordinates keep sums such as y + side from wrapping.
void fill(GreyCanvas& canvas, std::uint64_t x, std::uint64_t y, std::uint32_t side) {
  for (std::uint64_t yy = y; yy < y + side && yy < canvas.height; ++yy)
    for (std::uint64_t xx = x; xx < x + side && xx < canvas.width; ++xx)
      canvas.pixels[yy * canvas.width + xx] = 0;
}

CodeResult<std::string> encode_grey_png(const GreyCanvas& canvas) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = canvas.width;
  image.height = canvas.height;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // libpng's simplified writer is called twice: with a null buffer it only reports the size
  // needed, then it writes into a buffer of that size. The row stride of 0 means tightly packed
  // rows, which matches how fill() addresses pixels.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, canvas.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected(ErrorKind::Internal);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, canvas.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::unexpected(ErrorKind::Internal);
  }
  // The second call stores the number of bytes it wrote in `size`, so the string is trimmed to
  // that.
  out.resize(size);
  return out;
}

// ---- PDF

// A number as the content stream writes it: at most four decimals, no trailing zeros.
std::string pdf_number(double v) {
  char buf[64];
  // Fixed notation, since PDF numbers have no exponent form. 7.2 is printed as "7.2000" and cut to
  // "7.2"; 100 becomes "100.0000", then "100." and then "100", the point keeping the integer's own
  // zeros; -0.00001 ends as "-0" and is written "0".
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// The WinAnsi byte of a code point, or '?'.
char win_ansi(char32_t c) {
  // In these two ranges the WinAnsi byte equals the code point. The table covers characters whose
  // bytes lie between 0x80 and 0x9F, such as the euro sign, U+20AC, at 0x80; control characters
  // and everything else become '?'.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  static constexpr std::pair<char32_t, std::uint8_t> kHigh[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto& [point, byte] : kHigh)
    if (point == c) return static_cast<char>(byte);
  return '?';
}

}  // namespace

// Any other number, 0 included, selects PNG, so rendering never fails for an unknown format.
PersonalCodeFormat personal_code_format(std::uint32_t number) noexcept {
  switch (number) {
    case 1:
      return PersonalCodeFormat::Svg;
    case 2:
      return PersonalCodeFormat::Pdf;
    case 3:
      return PersonalCodeFormat::Html;
    default:
      return PersonalCodeFormat::Png;
  }
}

std::string personal_code_link_text(const proto::UserAddress& address,
                                    const proto::Digest32& user_digest,
                                    std::span<const std::uint8_t, 16> id,
                                    std::optional<std::string_view> web_base) {
  const proto::InviteLink link = proto::invite_link_new(address, user_digest, id);
  // Without a web base the link gets the app's own scheme, the one parse_contact_target passes to
  // parse_invite_link.
  return web_base ? proto::format_invite_web_link(link, *web_base)
                  : proto::format_invite_link(link, kScheme);
}

CodeResult<ipc::PersonalCodeView> personal_code_view_record(std::string link,
                                                            std::uint32_t generation,
                                                            bool ask_first, const QrMaker& qr) {
  // The QR code has to be made before the link is moved into the record below.
  auto code = qr(link);
  if (!code) return std::unexpected(code.error());
  return ipc::PersonalCodeView{std::move(link), std::move(*code), generation, ask_first};
}

void draw_text_5x7(GreyCanvas& canvas, std::string_view text, std::uint32_t top,
                   std::uint32_t scale) {
  const auto points = code_points(text);
  // Five columns and one blank column per character. Two characters at scale 8 take 96 pixels, so
  // on a canvas 1000 wide they start at (1000 - 96) / 2 = 452. A line wider than the canvas starts
  // at 0 and loses its right end to the clipping in fill().
  const std::uint64_t advance = 6ULL * scale;
  const std::uint64_t line = advance * points.size();
  const std::uint64_t x0 = line > canvas.width ? 0 : (canvas.width - line) / 2;
  for (std::size_t index = 0; index < points.size(); ++index) {
    const Glyph& g = glyph_of(points[index]);
    for (std::uint32_t y = 0; y < 7; ++y)
      for (std::uint32_t x = 0; x < 5; ++x)
        if ((g[y] >> (4 - x)) & 1)
          fill(canvas, x0 + (6ULL * index + x) * scale,
               std::uint64_t{top} + std::uint64_t{y} * scale, scale);
  }
}

// `e` is the pixel size of a module, `s` the text scale and `m` the outer margin. From top to
// bottom come the label, the code and the address, with 16 pixels between them. With 25 modules
// and 20, 8, 96, qr_px is 33 * 20 = 660 and the height 112 + 32 + 660 + 192 = 996.
CodeResult<std::string> personal_code_png(const ipc::QrCodeView& qr, std::string_view label,
                                          std::string_view address, std::uint32_t e,
                                          std::uint32_t s, std::uint32_t m) {
  const std::uint32_t n = qr.size;
  const std::uint32_t qr_px = sat_mul(sat_add(n, 8), e);
  const auto chars = [](std::string_view t) {
    // Capped at 2^30 so the count fits 32 bits; the saturating products below then carry a huge
    // value on to the size test.
    return static_cast<std::uint32_t>(std::min<std::size_t>(code_points(t).size(), 1u << 30));
  };
  // The wider text can widen the canvas beyond the code, so neither line is clipped.
  const std::uint32_t text_w =
      std::max(sat_mul(sat_mul(6, s), chars(label)), sat_mul(sat_mul(6, s), chars(address)));
  GreyCanvas canvas;
  canvas.width = sat_add(std::max(qr_px, text_w), sat_mul(2, m));
  canvas.height = sat_add(sat_add(sat_add(sat_mul(14, s), 32), qr_px), sat_mul(2, m));
  // The PNG writer takes at most 2^31 - 1 rows and columns; the canvas must fit in memory.
  if (canvas.width >= (1u << 31) || canvas.height >= (1u << 31) ||
      std::uint64_t{canvas.width} * canvas.height > (1ULL << 32))
    return std::unexpected(ErrorKind::Internal);
  // The canvas starts white; fill() only ever writes black.
  canvas.pixels.assign(std::size_t{canvas.width} * canvas.height, static_cast<char>(255));
  draw_text_5x7(canvas, label, m, s);
  // The canvas is at least qr_px wide once the size test has passed, so the subtraction cannot go
  // below zero. The 4 * e skips the light border, here and in `top`: with the figures above, the
  // first dark row can begin at 96 + 56 + 80 + 16 = 248.
  const std::uint64_t left = (canvas.width - qr_px) / 2 + 4ULL * e;
  const std::uint64_t top = std::uint64_t{m} + 7ULL * s + 4ULL * e + 16;
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t c = 0; c < n; ++c)
      if (dark(qr, r, c)) fill(canvas, left + std::uint64_t{c} * e, top + std::uint64_t{r} * e, e);
  // Measured up from the bottom edge: 996 - 96 - 56 = 844, which is 16 below the end of the code
  // at 828.
  const std::uint64_t address_top = std::uint64_t{canvas.height} - m - 7ULL * s;
  draw_text_5x7(canvas, address, static_cast<std::uint32_t>(address_top), s);
  return encode_grey_png(canvas);
}

// One module is 8 units wide. For 25 modules q is 264, w is 340 + 48 = 388, h is 402 and left is
// 62 + 32 = 94. The 340 keeps room for the text when the code is small; the 138 is 74 units above
// the code's light border and 64 below it.
std::string personal_code_svg(const ipc::QrCodeView& qr, std::string_view label,
                              std::string_view address) {
  const std::uint64_t n = qr.size;
  const std::uint64_t q = (n + 8) * 8;
  const std::uint64_t w = std::max<std::uint64_t>(q, 340) + 48;
  const std::uint64_t h = q + 138;
  const std::uint64_t cx = w / 2;
  const std::uint64_t left = (w - q) / 2 + 32;
  // All dark modules go into one path, each as a closed square. With the figures above, the one at
  // row 0, column 0 is "M94 106h8v8h-8z".
  std::string path;
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c)
      if (dark(qr, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)))
        append_all(path, {"M", std::to_string(left + 8 * c), " ", std::to_string(106 + 8 * r),
                          "h8v8h-8z"});
  // The escaped texts are used both in aria-label and as element text. Escaping does not remove
  // control characters; personal_code_render has refused those in the label beforehand.
  const std::string l = xml_escaped(label);
  const std::string a = xml_escaped(address);
  const std::string W = std::to_string(w), H = std::to_string(h), CX = std::to_string(cx);
  std::string out;
  append_all(out,
             {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", W, "\" height=\"", H,
              "\" viewBox=\"0 0 ", W, " ", H, "\" role=\"img\" aria-label=\"", l, " ", a, "\">"});
  append_all(out, {"<rect x=\"1\" y=\"1\" width=\"", std::to_string(w - 2), "\" height=\"",
                   std::to_string(h - 2),
                   "\" rx=\"16\" fill=\"#ffffff\" stroke=\"#111111\" stroke-width=\"2\"/>"});
  append_all(out, {"<text x=\"", CX,
                   "\" y=\"54\" text-anchor=\"middle\" font-family=\"sans-serif\" "
                   "font-size=\"24\" font-weight=\"bold\" fill=\"#111111\">",
                   l, "</text>"});
  append_all(out, {"<path d=\"", path, "\" fill=\"#000000\"/>"});
  append_all(out, {"<text x=\"", CX, "\" y=\"", std::to_string(h - 34),
                   "\" text-anchor=\"middle\" font-family=\"monospace\" font-size=\"18\" "
                   "fill=\"#111111\">",
                   a, "</text></svg>"});
  return out;
}

// Appends one line of text with its baseline y points above the bottom of the page. The width is
// estimated at half the font size per character, so the centring is approximate: ten characters at
// size 18 count as 90 points and start at x = 99. Long lines start at 12 and may run off the right
// edge.
void pdf_text_line(std::string& ops, std::string_view text, double size, double y) {
  const auto points = code_points(text);
  const double x = std::max((288.0 - size * static_cast<double>(points.size()) * 0.5) / 2.0, 12.0);
  std::string literal;
  for (char32_t c : points) {
    const char b = win_ansi(c);
    // Backslash and parentheses have a meaning inside a PDF string literal, so an unescaped one
    // could end the string early or change it.
    if (b == '\\' || b == '(' || b == ')') literal += '\\';
    literal += b;
  }
  append_all(ops, {"BT\n/F1 ", pdf_number(size), " Tf\n", pdf_number(x), " ", pdf_number(y),
                   " Td\n(", literal, ") Tj\nET\n"});
}

// PDF coordinates start at the bottom left. The code with its border always fills a 216-point
// square, from x 36 to 252 and y 136 to 352, so a module shrinks as n grows: for n = 37, g is 216
// / 45 = 4.8 and the module at row 0, column 0 has its lower left corner at 55.2, 328. The extra
// 0.05 makes neighbouring squares overlap slightly.
CodeResult<std::string> personal_code_pdf(const ipc::QrCodeView& qr, std::string_view label,
                                          std::string_view address, std::string_view link) {
  const double n = qr.size;
  const double g = 216.0 / (n + 8.0);
  std::string ops = "0 0 0 rg\n";
  for (std::uint32_t r = 0; r < qr.size; ++r)
    for (std::uint32_t c = 0; c < qr.size; ++c)
      if (dark(qr, r, c))
        append_all(ops, {pdf_number(36 + 4 * g + c * g), " ", pdf_number(352 - 4 * g - (r + 1) * g),
                         " ", pdf_number(g + 0.05), " ", pdf_number(g + 0.05), " re\n"});
  // One operator paints all the rectangles gathered so far. It must come before the text, since a
  // text object may not begin while a path is open.
  ops += "f\n";
  pdf_text_line(ops, label, 18, 382);
  pdf_text_line(ops, address, 12, 100);
  const auto link_points = code_points(link);
  // Room for 260 characters of the link. Anything beyond that is not printed as text, though the
  // QR code still comes from the whole link.
  constexpr std::size_t kLine = 52, kLines = 5;
  std::size_t byte = 0, point = 0;
  // `byte` and `point` advance together by the same rule as code_points, so a line never splits a
  // character. A link of 120 characters gives lines of 52, 52 and 16 at heights 76, 67 and 58.
  for (std::size_t line = 0; line < kLines && point < link_points.size(); ++line) {
    const std::size_t begin = byte;
    for (std::size_t k = 0; k < kLine && point < link_points.size(); ++k, ++point) {
      const proto::Utf8Char c = proto::utf8_char_at(link.substr(byte));
      byte += c.len == 0 ? 1 : c.len;
    }
    pdf_text_line(ops, link.substr(begin, byte - begin), 7, 76.0 - 9.0 * static_cast<double>(line));
  }
  auto document = single_page_pdf(ops);
  if (!document) return std::unexpected(ErrorKind::Internal);
  return std::move(*document);
}

CodeResult<std::string> personal_code_html(const ipc::QrCodeView& qr, std::string_view label,
                                           std::string_view link) {
  GreyCanvas canvas;
  // Three pixels per module including the border: 25 modules give 33 * 3 = 99. The limit is tested
  // before the pixels are allocated and keeps side * side within 32 bits.
  const std::uint64_t side = (std::uint64_t{qr.size} + 8) * 3;
  if (side >= (1u << 16)) return std::unexpected(ErrorKind::Internal);
  canvas.width = canvas.height = static_cast<std::uint32_t>(side);
  canvas.pixels.assign(side * side, static_cast<char>(255));
  for (std::uint32_t r = 0; r < qr.size; ++r)
    for (std::uint32_t c = 0; c < qr.size; ++c)
      if (dark(qr, r, c)) fill(canvas, (std::uint64_t{c} + 4) * 3, (std::uint64_t{r} + 4) * 3, 3);
  auto png = encode_grey_png(canvas);
  if (!png) return std::unexpected(png.error());
  // The image is embedded in the markup as a data URI, so the snippet needs no separate image
  // file. Image and label both link to the same target.
  const std::string b64 = proto::base64_encode(proto::as_bytes(*png));
  const std::string href = xml_escaped(link);
  const std::string alt = xml_escaped(label);
  const std::string p = std::to_string(side);
  std::string out;
  append_all(out, {"<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
                   "border=\"0\"><tr><td valign=\"middle\"><a href=\"",
                   href, "\"><img src=\"data:image/png;base64,", b64, "\" width=\"", p,
                   "\" height=\"", p, "\" alt=\"", alt,
                   "\" style=\"display:block;border:0\"></a></td><td valign=\"middle\" "
                   "style=\"padding-left:10px;font-family:Arial,sans-serif;font-size:13px\">"
                   "<a href=\"",
                   href, "\">", alt, "</a></td></tr></table>\n"});
  return out;
}

CodeResult<PersonalCodeExport> personal_code_render(std::string_view link,
                                                    const proto::UserAddress& address,
                                                    std::string_view label, std::uint32_t number,
                                                    const QrMaker& make_qr) {
  // The label is tested before the QR code is made, so that the renderers get only valid UTF-8
  // without control characters.
  if (!label_allowed(label)) return std::unexpected(ErrorKind::InvalidSettings);
  auto qr = make_qr(link);
  if (!qr) return std::unexpected(qr.error());
  const std::string address_text = proto::fmt_user_address(address);
  PersonalCodeExport out;
  CodeResult<std::string> bytes;
  switch (personal_code_format(number)) {
    case PersonalCodeFormat::Png:
      bytes = personal_code_png(*qr, label, address_text, 20, 8, 96);
      out.media_type = "image/png";
      out.file_name = "vantrel-personal-code.png";
      break;
    case PersonalCodeFormat::Svg:
      bytes = personal_code_svg(*qr, label, address_text);
      out.media_type = "image/svg+xml";
      out.file_name = "vantrel-personal-code.svg";
      break;
    case PersonalCodeFormat::Pdf:
      bytes = personal_code_pdf(*qr, label, address_text, link);
      out.media_type = "application/pdf";
      out.file_name = "vantrel-personal-code.pdf";
      break;
    case PersonalCodeFormat::Html:
      bytes = personal_code_html(*qr, label, link);
      out.media_type = "text/html";
      out.file_name = "vantrel-personal-code.html";
      break;
  }
  // Whatever a renderer reports, the caller sees Internal; only the label test and the QR maker
  // return errors of their own.
  if (!bytes) return std::unexpected(ErrorKind::Internal);
  out.bytes = std::move(*bytes);
  return out;
}

// Writes the address in its standard form, which parse_contact_target insists on for links with
// this head.
std::string own_contact_link(const proto::UserAddress& address) {
  std::string out(kContactLinkHead);
  out += proto::fmt_user_address(address);
  return out;
}

// Tries an invite link first, then a contact link, then a bare address. An invite that does not
// parse gets no error of its own: the text goes on to the other forms, and what none of them
// accepts ends as InvalidUserId.
CodeResult<ContactTarget> parse_contact_target(std::string_view text, std::uint64_t now) {
  const std::string_view t = proto::trim_white_space(text);
  if (auto invite = proto::parse_invite_link(t, kScheme, now))
    return ContactTarget(std::move(*invite));
  if (t.size() >= kContactLinkHead.size() &&
      t.substr(0, kContactLinkHead.size()) == kContactLinkHead) {
    if (t.size() > kContactLinkMax) return std::unexpected(ErrorKind::InvalidUserId);
    const std::string_view rest = t.substr(kContactLinkHead.size());
    auto address = proto::parse_user_address(rest);
    // The address must come out of the formatter exactly as it stood in the link, so each address
    // has one accepted spelling there. A bare address only has to parse.
    if (!address || proto::fmt_user_address(*address) != rest)
      return std::unexpected(ErrorKind::InvalidUserId);
    return ContactTarget(std::move(*address));
  }
  auto address = proto::parse_user_address(t);
  if (!address) return std::unexpected(ErrorKind::InvalidUserId);
  return ContactTarget(std::move(*address));
}

}  // namespace vantrel::api
