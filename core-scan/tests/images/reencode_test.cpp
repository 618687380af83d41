// Image re-encoding: pictures written at test time with the formats' own encoders come back as
// new files of the same picture; sizes over the limits fail before a raster is allocated.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "images/image_writers.hpp"
#include "vantrel/scan/images/reencode.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::scan::images {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace test_images;

struct Decoded {
  std::uint32_t width = 0, height = 0;
  Bytes pixels;
};

// Lets libpng convert the file to `format`, whatever its own layout. It uses EXPECT because
// gtest's ASSERT macros need a function that returns void.
Decoded read_png(const Bytes& file, std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  // The begin call fills in the file's own format, so the wanted one is set after it and before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = format;
  Decoded d{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr));
  return d;
}

struct JpegOut {
  Bytes bytes;
  Decoded pixels;
  int components = 0;
};

// Decodes to three channels whatever the file holds, while `components` keeps the count stored in
// the file; that is how a test tells a grey JPEG from an RGB one.
JpegOut read_jpeg(const Bytes& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  JpegOut out;
  out.components = d.num_components;
  // jpeg_read_header sets a default output colour space, so the override must follow it and
  // precede jpeg_start_decompress.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.pixels = {d.output_width, d.output_height,
                Bytes(std::size_t{d.output_width} * d.output_height * 3)};
  while (d.output_scanline < d.output_height) {
    std::uint8_t* row =
        out.pixels.pixels.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  out.bytes = file;
  return out;
}

// Walks the segments from byte 2, after the start-of-image marker, up to the first scan. The
// loop's bound keeps the four bytes of marker and length inside the file.
bool has_marker(const Bytes& jpeg, std::uint8_t marker) {
  for (std::size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xff) return false;
    if (jpeg[i + 1] == marker) return true;
    if (jpeg[i + 1] == 0xda) return false;  // start of scan: the headers are over
    // The big-endian length counts its own two bytes but not the marker's two. The 16-byte EXIF
    // block of write_jpeg has length 18, so the step is 20.
    i += 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  return false;
}

// Peak signal-to-noise ratio in decibels; higher is closer. `a` must not be empty and `b` must be
// at least as long. Identical input has no error to divide by and gives 99. A result of 30 means a
// mean squared error of about 65, or some 8 levels per sample.
double psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::pow(double(a[i]) - double(b[i]), 2);
  double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// IHDR comes first in a PNG: 8 bytes of signature, 4 of length, 4 of type, 4 of width and 4 of
// height put the bit depth at 24 and the colour type at 25. at() throws on a shorter file.
std::uint8_t png_bit_depth(const Bytes& png) { return png.at(24); }

TEST(Images, JpegLosesItsMetadataKeepsItsPicture) {
  // i / 3 % 64 is the column and i / 192 the row. The largest sample is 63 + 94 + 60 = 217, so
  // nothing wraps and the picture stays smooth enough for JPEG to keep closely.
  Bytes rgb(64 * 48 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<std::uint8_t>((i / 3) % 64 + (i / 192) * 2 + (i % 3) * 30);
  Bytes source = write_jpeg(64, 48, 3, rgb, true);
  // Without these two checks the later absence of the APP1 and comment markers would prove
  // nothing.
  ASSERT_TRUE(has_marker(source, 0xe1));
  ASSERT_TRUE(has_marker(source, 0xfe));
  auto result = reencode_image(source);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mime, "image/jpeg");
  EXPECT_EQ(result->width, 64u);
  EXPECT_EQ(result->height, 48u);
  EXPECT_FALSE(has_marker(result->bytes, 0xe1));
  EXPECT_FALSE(has_marker(result->bytes, 0xfe));
  JpegOut out = read_jpeg(result->bytes);
  EXPECT_EQ(out.components, 3);
  // Compared with the decoded source, not with rgb, so that only the loss of the second encoding
  // counts.
  EXPECT_GE(psnr(read_jpeg(source).pixels.pixels, out.pixels.pixels), 30.0);
}

TEST(Images, GreyJpegBecomesRgb) {
  Bytes grey = gradient(32, 32, 1);
  auto result = reencode_image(write_jpeg(32, 32, 1, grey, false));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mime, "image/jpeg");
  JpegOut out = read_jpeg(result->bytes);
  EXPECT_EQ(out.components, 3);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = out.pixels.pixels.data() + i * 3;
    // The grey values pass through two lossy encodings, hence the tolerance. The three channels
    // must still agree exactly.
    ASSERT_LE(std::abs(int(p[0]) - int(grey[i])), 12) << i;
    ASSERT_EQ(p[0], p[1]);
    ASSERT_EQ(p[1], p[2]);
  }
}

TEST(Images, PngKeepsItsColourTypeAndDepth) {
  Bytes rgba = gradient(40, 30, 4);
  auto transparent = reencode_image(write_png(40, 30, PNG_FORMAT_RGBA, rgba.data()));
  ASSERT_TRUE(transparent);
  EXPECT_EQ(transparent->mime, "image/png");
  EXPECT_EQ(transparent->bytes.at(25), PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(read_png(transparent->bytes, PNG_FORMAT_RGBA).pixels, rgba);

  std::vector<std::uint16_t> wide(20 * 10 * 3);
  // The product runs past 65,535 and wraps, which spreads the samples over the 16-bit range. Only
  // the depth is checked for this picture.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint16_t>(i * 331);
  auto deep = reencode_image(write_png(20, 10, PNG_FORMAT_LINEAR_RGB, wide.data()));
  ASSERT_TRUE(deep);
  EXPECT_EQ(png_bit_depth(deep->bytes), 16);

  // Four palette entries, one of them see-through: RGBA of the palette's colours.
  std::uint8_t palette[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
  Bytes indexes(16 * 8);
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<std::uint8_t>(i % 4);
  auto paletted =
      reencode_image(write_png(16, 8, PNG_FORMAT_RGBA_COLORMAP, indexes.data(), palette, 4));
  ASSERT_TRUE(paletted);
  // The palette must be gone from the result: its entries become RGBA pixels, so pixel 5, with
  // index 1, reads 0, 255, 0, 255.
  EXPECT_EQ(paletted->bytes.at(25), PNG_COLOR_TYPE_RGB_ALPHA);
  Decoded back = read_png(paletted->bytes, PNG_FORMAT_RGBA);
  for (std::size_t i = 0; i < indexes.size(); ++i)
    ASSERT_EQ(0, std::memcmp(back.pixels.data() + i * 4, palette + indexes[i] * 4, 4)) << i;
}

TEST(Images, GifFirstFrameOnItsScreen) {
  // The first frame covers only columns 3 to 6 and rows 2 to 4; the second would paint the whole
  // screen green. The result must have the screen's size, not the frame's, and be transparent
  // outside those 12 pixels.
  Bytes gif = write_gif(10, 8, {{3, 2, 4, 3, 0}, {0, 0, 10, 8, 1}});
  auto result = reencode_image(gif);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->mime, "image/png");
  ASSERT_EQ(result->width, 10u);
  ASSERT_EQ(result->height, 8u);
  Decoded d = read_png(result->bytes, PNG_FORMAT_RGBA);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      const std::uint8_t* p = d.pixels.data() + (y * 10 + x) * 4;
      bool inside = x >= 3 && x < 7 && y >= 2 && y < 5;
      ASSERT_EQ(p[3], inside ? 255 : 0) << x << "," << y;
      if (inside) {
        ASSERT_EQ(p[0], 255);  // red, the first frame; never the green second
      }
    }
}

TEST(Images, WebpStillAndAnimated) {
  Bytes rgba = gradient(24, 16, 4);
  auto still = reencode_image(write_webp_lossless(24, 16, rgba));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->mime, "image/png");
  // Exact equality is possible because the encoding is lossless and gradient gives no pixel an
  // alpha of 0.
  EXPECT_EQ(read_png(still->bytes, PNG_FORMAT_RGBA).pixels, rgba);

  // Each byte of the second frame is 200, so a result taken from it could not equal the gradient.
  Bytes second(rgba.size(), 200);
  auto animated = reencode_image(write_webp_animation(24, 16, rgba, second));
  ASSERT_TRUE(animated);
  EXPECT_EQ(animated->width, 24u);
  EXPECT_EQ(read_png(animated->bytes, PNG_FORMAT_RGBA).pixels, rgba);
}

TEST(Images, BmpEitherRowOrder) {
  // With 13 pixels a row carries one padding byte, so a decoder that ignored padding would shift
  // the rows. Both row orders must give the same top-down pixels.
  Bytes rgb = gradient(13, 7, 3);
  for (bool top_down : {true, false}) {
    auto result = reencode_image(write_bmp(13, 7, rgb, top_down));
    ASSERT_TRUE(result) << top_down;
    EXPECT_EQ(result->mime, "image/png");
    EXPECT_EQ(read_png(result->bytes, PNG_FORMAT_RGB).pixels, rgb) << top_down;
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Images, OtherFormatsAreUnsupported) {
  // Input that matches no known format, the empty one included, is Unsupported rather than
  // Invalid. The explicit lengths of 8 keep the nul bytes in the strings.
  const Bytes cases[] = {
      text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
      text(std::string("II*\0\x08\0\0\0", 8)),
      text(std::string("\0\0\x01\0\x01\0\x10\x10", 8)),
      {},
  };
  for (const Bytes& c : cases) EXPECT_EQ(reencode_image(c).error(), ImageError::Unsupported);
}

TEST(Images, InputOverTheBoundIsTooLargeUnread) {
  // One byte over the bound. The PNG signature makes the format a known one, so the refusal must
  // come from the length.
  Bytes huge(max_image_input + 1, 0);
  std::memcpy(huge.data(), "\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(reencode_image(huge).error(), ImageError::TooLarge);
}

// Headers that claim 20,000 by 10 pixels; nothing near a raster may be allocated.
TEST(Images, ClaimedSizesOverTheLimitsAllocateNothing) {
  Bytes png = write_png(4, 4, PNG_FORMAT_GRAY, gradient(4, 4, 1).data());
  // Bytes 16 to 19 hold the width, big-endian: 0x4e20 is 78 * 256 + 32 = 20,000. The height stays
  // 4.
  png[16] = 0;
  png[17] = 0;
  png[18] = 0x4e;
  png[19] = 0x20;  // width 20,000 (the header's CRC no longer matches: the size fails first)
  Bytes jpeg = write_jpeg(8, 8, 3, gradient(8, 8, 3), false);
  // Finds the baseline frame header. After the two marker bytes come two of length and one of
  // precision, so the height is at i + 5 and the width at i + 7.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = 0;
      jpeg[i + 6] = 10;  // height
      jpeg[i + 7] = 0x4e;
      jpeg[i + 8] = 0x20;  // width
      break;
    }
  // GIF stores sizes in 16 bits, so the encoder can write this one itself and nothing needs
  // patching.
  Bytes gif = write_gif(20000, 10, {{0, 0, 20000, 1, 0}});
  Bytes webp = text("RIFF");
  // The RIFF size counts what follows it: 4 bytes of "WEBP", 8 of chunk header and 10 of payload
  // make 22.
  put32le(webp, 22);
  for (char c : std::string("WEBPVP8X")) webp.push_back(static_cast<std::uint8_t>(c));
  put32le(webp, 10);
  // One byte of flags and three reserved; the canvas size follows as two 24-bit little-endian
  // numbers, each one less than the dimension.
  webp.insert(webp.end(), {0, 0, 0, 0});
  webp.insert(webp.end(), {0x1f, 0x4e, 0x00, 0x09, 0x00, 0x00});  // 20,000 - 1 and 10 - 1
  for (const Bytes* b : {&png, &jpeg, &gif, &webp}) {
    testing::AllocProbe probe;
    EXPECT_EQ(reencode_image(*b).error(), ImageError::TooLarge) << (b - &png);
    // Bounds the largest single allocation at 1 MiB, so small buffers for parsing headers are
    // allowed.
    EXPECT_LE(probe.largest(), std::size_t{1} << 20);
  }
}

// One picture of `side` by `side` pixels in each decoded format.
std::vector<Bytes> one_picture_per_format(int side) {
  Bytes rgb = gradient(side, side, 3);
  return {
      write_png(side, side, PNG_FORMAT_RGB, rgb.data()),
      write_jpeg(side, side, 3, rgb, false),
      write_gif(side, side, {{0, 0, side, side, 2}}),
      write_webp_lossless(side, side, gradient(side, side, 4)),
      write_bmp(side, side, rgb, false),
  };
}

// Narrowed bounds hold in every decoder: the width and height bound, and the raster's memory.
TEST(Images, NarrowedLimitsHoldInEveryFormat) {
  const std::vector<Bytes> files = one_picture_per_format(64);
  // The bound is inclusive: 64 passes, 63 does not.
  const ImageLimits fits{.max_dimension = 64};
  const ImageLimits narrow{.max_dimension = 63};
  // One byte less than a 64 by 64 raster of three channels, 12,287 against 12,288; a four-channel
  // raster of 16,384 bytes is over it too.
  const ImageLimits little{.max_memory = 64 * 64 * 3 - 1};
  for (const Bytes& f : files) {
    const auto at = &f - files.data();
    auto ok = reencode_image(f, fits);
    ASSERT_TRUE(ok) << at;
    EXPECT_EQ(ok->width, 64u) << at;
    EXPECT_EQ(reencode_image(f, narrow).error(), ImageError::TooLarge) << at;
    EXPECT_EQ(reencode_image(f, little).error(), ImageError::TooLarge) << at;
  }
  // A screen of no size takes the frame's extent, offset included: a four-pixel frame far out
  // asks for a canvas of 8,198 by 11,782.
  Bytes far = write_gif(0, 0, {{8194, 11778, 4, 4, 1}});
  // The frame alone would fit within 2,048, so only a check of the extent with its offset refuses
  // this file.
  EXPECT_EQ(reencode_image(far, ImageLimits{.max_dimension = 2048}).error(), ImageError::TooLarge);
}

TEST(Images, TruncatedDataIsInvalid) {
  for (const Bytes& f : one_picture_per_format(64)) {
    // Half a file keeps its signature, so the format is recognised and the error is Invalid, not
    // Unsupported. The first byte, printed on failure, differs between the five formats.
    Bytes cut(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2));
    EXPECT_EQ(reencode_image(cut).error(), ImageError::Invalid) << f[0];
  }
}

TEST(ImagesSlow, ManyFramesDecodeOnlyTheFirst) {
  // The 10,000 frames share one screen of 4096 by 4096; at four bytes a pixel that canvas is 64
  // MiB, so composing each frame on it would show as running time.
  std::vector<GifFrame> frames(10'000, GifFrame{5, 5, 1, 1, 1});
  frames[0] = {0, 0, 2, 2, 0};
  auto result = reencode_image(write_gif(4096, 4096, frames));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 4096u);
  EXPECT_EQ(result->height, 4096u);
}

// Every layout the decoders give becomes 8-bit RGB: grey copied into the three channels, alpha
// dropped, 16-bit samples cut to their high byte; the RGB encoders write it back unchanged (PNG)
// or close to it (JPEG).
TEST(Images, PicturesDecodeToRgbAndEncodeBack) {
  // Pairs of grey and alpha. The second pixel has alpha 0 and must still come back as 20, 20, 20:
  // alpha is dropped, not blended.
  const std::uint8_t grey_alpha[] = {10, 200, 20, 0, 30, 90, 40, 255};
  // libpng takes linear samples with alpha as premultiplied and divides the alpha out when
  // writing, so the file's samples are not simply these.
  const std::uint16_t rgba16[] = {0x1234, 0xABCD, 0x00FF, 0xFFFF, 0xFF00, 0x0100, 0x7F7F, 0x0000};
  struct Case {
    const char* name;
    Bytes png;
    // When empty, the pixels are not compared and only the raster's size is checked: 2 by 1 pixels
    // give 6 bytes.
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"grey and alpha",
       write_png(2, 2, PNG_FORMAT_GA, grey_alpha),
       {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}},
      {"16-bit RGBA", write_png(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_rgb_image(c.png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->rgb.size(), std::size_t{img->width} * img->height * 3);
    if (!c.want.empty()) {
      EXPECT_EQ(img->rgb, c.want);
    }
  }
  RgbImage rgb{3, 2, {}};
  rgb.rgb = gradient(3, 2, 3);
  auto png = encode_rgb_png(rgb);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_rgb_image(*png)->rgb, rgb.rgb);
  // A flat picture has no detail to lose, so even at quality 50 each sample must stay within 2 of
  // 128.
  RgbImage flat{16, 16, Bytes(16 * 16 * 3, 128)};
  auto jpeg = encode_rgb_jpeg(flat, 50);
  ASSERT_TRUE(jpeg);
  auto back = decode_rgb_image(*jpeg);
  ASSERT_TRUE(back);
  for (auto v : back->rgb) EXPECT_NEAR(v, 128, 2);
  // A quality of 0 is refused, and so is a raster that does not match its size: 4 by 4 pixels need
  // 48 bytes, not 5.
  EXPECT_FALSE(encode_rgb_jpeg(flat, 0));
  EXPECT_FALSE(encode_rgb_png(RgbImage{4, 4, Bytes(5)}));
  EXPECT_EQ(decode_rgb_image(Bytes{'x', 'y'}).error(), ImageError::Unsupported);
}

}  // namespace
}  // namespace vantrel::scan::images
