/*
 * Checks the QR views by reading them back instead of comparing modules with a stored pattern. A
 * view is drawn as a greyscale picture and given to zxing-cpp's reader, whose text and
 * error-correction level are compared with what went in. The expected size comes from a table of
 * capacities, so a code larger than needed fails as well.
 */
#include "vantrel/shell/contacts/qr_view.hpp"

#include <gtest/gtest.h>

#include <ReadBarcode.h>

#include <string>
#include <utility>
#include <vector>

#include "vantrel/shell/sso/sso_commands.hpp"

namespace vantrel::shell {
namespace {

// Byte-mode capacity of versions 1 to 10 at error-correction level M.
constexpr int kByteCapacityM[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213};

// The first version whose capacity reaches `bytes`, or 0 when more than the table's last entry of
// 213 is needed.
int smallest_version_m(std::size_t bytes) {
  for (int v = 1; v <= 10; ++v) {
    if (static_cast<std::size_t>(kByteCapacityM[v - 1]) >= bytes) return v;
  }
  return 0;
}

// The modules drawn four pixels each inside a quiet zone of four modules, read back: the text
// and the error-correction level.
std::pair<std::string, std::string> read_back(const ipc::QrCodeView& view) {
  const int scale = 4;
  const int quiet = 4;
  // The quiet zone counts on both sides: a view of 45 modules gives (45 + 8) * 4 = 212 pixels.
  const int side = (static_cast<int>(view.size) + 2 * quiet) * scale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 0xFF);
  for (std::uint32_t y = 0; y < view.size; ++y) {
    for (std::uint32_t x = 0; x < view.size; ++x) {
      // The modules are one string of '0' and '1', row after row without separators.
      if (view.modules[y * view.size + x] != '1') continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          const int px = (static_cast<int>(x) + quiet) * scale + dx;
          const int py = (static_cast<int>(y) + quiet) * scale + dy;
          pixels[static_cast<std::size_t>(py) * side + px] = 0x00;
        }
      }
    }
  }
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const auto result = ZXing::ReadBarcode(
      ZXing::ImageView(pixels.data(), side, side, ZXing::ImageFormat::Lum), hints);
  // An unreadable picture gives two empty strings, which no expected text here equals.
  if (!result.isValid()) return {};
  return {result.text(), result.ecLevel()};
}

TEST(QrViewTest, APairingCodeTextGetsTheSmallestLevelMVersionAndReadsBack) {
  std::string text = "vantrel://device#";
  for (int i = 0; i < 100; ++i) {
    // 7 and 64 share no factor, so the first 64 steps use each character of the alphabet once.
    text.push_back(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 7) % 64]);
  }
  auto view = make_qr_view(text);
  ASSERT_TRUE(view);
  // 17 + 100 = 117 bytes: version 6 holds 106 and version 7 holds 122, so 7 is the smallest, with
  // 4 * 7 + 17 = 45 modules a side.
  const int version = smallest_version_m(text.size());
  ASSERT_EQ(version, 7);
  EXPECT_EQ(view->size, static_cast<std::uint32_t>(4 * version + 17));
  ASSERT_EQ(view->modules.size(), static_cast<std::size_t>(view->size) * view->size);
  EXPECT_EQ(view->modules.find_first_not_of("01"), std::string::npos);
  const auto [read, level] = read_back(*view);
  EXPECT_EQ(read, text);
  EXPECT_EQ(level, "M");
}

// The single-sign-on screen's join link gets its code; a view without a link gets none.
TEST(QrViewTest, TheJoinLinkOfTheSingleSignOnScreenReadsBack) {
  ipc::SsoScreenView view;
  // Called first without any configuration and then with one that has no link; neither may fail or
  // produce a code.
  add_sso_link_qr(view);
  view.sso = ipc::SsoConfigView{};
  add_sso_link_qr(view);
  EXPECT_FALSE(view.sso->link_qr);
  view.sso->link = "vantrel-org-sso:AFVVVVVVVVVVVVVVVVVVVVU";
  add_sso_link_qr(view);
  ASSERT_TRUE(view.sso->link_qr);
  EXPECT_EQ(read_back(*view.sso->link_qr).first, *view.sso->link);
}

TEST(QrViewTest, ATextNoCodeHoldsIsInternal) {
  // Lower-case letters need byte mode, where even the largest QR version holds fewer than 3,000
  // bytes.
  auto view = make_qr_view(std::string(8'000, 'x'));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), proto::ErrorKind::Internal);
}

}  // namespace
}  // namespace vantrel::shell
