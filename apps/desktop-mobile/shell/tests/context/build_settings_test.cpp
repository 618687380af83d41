/*
 * Checks the build and packaging settings against their expected values, and the PNG decoder
 * behind the window icon against ImageMagick. For the decoder, one generated picture is rewritten
 * in several PNG forms, and each is decoded by both and compared sample by sample. Without
 * ImageMagick the decoder test is skipped, or fails in CI.
 */
#include "vantrel/shell/context/build_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "context_fixture.hpp"
#include "vantrel/shell/context/icon.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

TEST(BuildSettings, TheDevelopmentAddressIsDataAndTheInterfaceIsEmbedded) {
  const BuildSettings b = build_settings();
  ASSERT_TRUE(b.dev_server_url);
  EXPECT_EQ(b.dev_server_url->scheme(), "http");
  EXPECT_EQ(b.dev_server_url->hostname(), "127.0.0.1");
  EXPECT_EQ(b.dev_server_url->port_number(), 5173);
  EXPECT_EQ(b.dev_server_url->pathname(), "/");
  ASSERT_TRUE(b.interface_dist);
  // Asserted first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<DistDirectory>(*b.interface_dist));
  EXPECT_EQ(std::get<DistDirectory>(*b.interface_dist).path, "../ui/dist");
  EXPECT_TRUE(b.additional_watch_folders.empty());

  const PackagingSettings p = packaging_settings();
  // Comparing vectors checks the order of the icons as well as their names.
  EXPECT_EQ(p.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.png"}));
  EXPECT_TRUE(p.active);
  EXPECT_TRUE(p.targets.empty());
  EXPECT_EQ(p.windows.webview_install, WebviewInstall::DownloadBootstrapperSilently);
  EXPECT_EQ(p.rpm.release, "1");
  EXPECT_EQ(p.macos.minimum_system_version, "10.13");
  EXPECT_EQ(p.android.min_sdk, 24u);
}

// Here the output is raw pixel data, so it is appended by length; zero bytes in it do not end the
// string.
std::string read_command(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(WindowIcon, DecodesEveryKindOfPngAsImageMagickDoes) {
  // Debian's ImageMagick, not a stand-in earlier on PATH.
  const std::string convert = "/usr/bin/convert";
  if (std::system((convert + " -version >/dev/null 2>&1").c_str()) != 0) {
    if (vantrel::testing::in_ci()) FAIL() << "ImageMagick is not installed";
    GTEST_SKIP() << "ImageMagick is not installed";
  }
  testing::TempFolder dir;
  const std::string src = (dir.path() / "src.png").string();
  // Width and height differ, so swapping them would show. The alpha of 60% is neither clear nor
  // opaque, so a decoder that dropped or filled in the alpha would be caught.
  ASSERT_EQ(std::system((convert +
                         " -size 13x7 gradient:red-blue -alpha set -channel A -evaluate "
                         "set 60% +channel " +
                         src)
                            .c_str()),
            0);
  struct Case {
    const char* name;
    const char* options;
  };
  // The color types are those of the PNG format: 6 is RGB with alpha, 3 a palette and 4 grey with
  // alpha. Whatever the form, the decoder has to return 8-bit RGBA.
  const Case cases[] = {
      {"rgba", "-define png:color-type=6"},
      {"palette", "-colors 8 -define png:color-type=3"},
      {"grey with alpha", "-colorspace Gray -define png:color-type=4"},
      {"16-bit", "-depth 16 -define png:color-type=6"},
      {"interlaced", "-interlace PNG -define png:color-type=6"},
  };
  for (const auto& c : cases) {
    const std::string file = (dir.path() / "case.png").string();
    ASSERT_EQ(std::system((convert + " " + src + " " + c.options + " " + file).c_str()), 0)
        << c.name;
    const std::string png = vantrel::testing::read_file(file);
    const auto image =
        decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    EXPECT_EQ(image->width, 13u);
    EXPECT_EQ(image->height, 7u);
    // ImageMagick's 16-to-8-bit scaling and libpng's may round a sample apart by one.
    const std::string want = read_command(convert + " " + file + " -depth 8 rgba:-");
    // 13 * 7 pixels of four bytes make 364. The sizes are asserted equal because the loop below
    // indexes both buffers by one length.
    ASSERT_EQ(image->rgba.size(), want.size()) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The cast to uint8_t is needed where char is signed: a sample of 200 would otherwise read
      // as -56 and seem 256 away from its equal.
      worst = std::max(worst, std::abs(int(image->rgba[i]) - int(std::uint8_t(want[i]))));
    }
    EXPECT_LE(worst, 1) << c.name;
  }
  const std::string png = vantrel::testing::read_file(src);
  // The first half of a good file still has a valid start, so this shows that a cut-off picture is
  // refused and not returned in part.
  EXPECT_FALSE(decode_png_rgba(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size() / 2)));
}

}  // namespace
}  // namespace vantrel::shell
