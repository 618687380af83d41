/*
 * Decodes PNG bytes held in memory into 8-bit RGBA pixels and uses that to load the window icon
 * from the interface assets. decode_png_rgba checks the signature and hands a PngInput to
 * decode_into, which drives libpng. That one PngInput serves both as the read source and as the
 * place where the error callback leaves its message. A libpng error jumps back into decode_into,
 * which frees its state and returns false, and the caller turns the message into error text. A
 * missing or undecodable icon is logged as a warning and gives no icon.
 */
#include "vantrel/shell/context/icon.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {

namespace {

// A bound on what an icon may be, so a crafted header cannot ask for gigabytes.
constexpr std::uint32_t kMaxIconSide = 4096;

// `at` never passes bytes.size(), so the subtraction in read_png_bytes cannot wrap.
struct PngInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  char message[128] = {};
};

void read_png_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to `at`, so a huge `n` cannot overflow the test.
  // png_error does not return.
  if (n > in->bytes.size() - in->at) png_error(png, "truncated file");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

void png_failed(png_structp png, png_const_charp what) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->message, sizeof in->message, "%s", what);
  // libpng requires that an error handler never returns; this lands in the setjmp branch of
  // decode_into.
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Decodes into `out` (sized here); the libpng state stays in this frame so that a longjmp from
// libpng skips no destructor.
bool decode_into(PngInput& in, std::vector<std::uint8_t>& out, std::uint32_t& width,
                 std::uint32_t& height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_failed, png_warned);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Volatile because the pointer changes between setjmp and a possible longjmp; otherwise its
  // value in the error branch would be indeterminate.
  std::vector<png_bytep>* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    delete rows;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &in, read_png_bytes);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  // With both sides at most 4096, the pixel buffer stays within 4096 * 4096 * 4 bytes, which is 64
  // MiB.
  if (width == 0 || height == 0 || width > kMaxIconSide || height > kMaxIconSide) {
    png_error(png, "the picture is larger than an icon");
  }
  const int colour = png_get_color_type(png, info);
  // Every kind to 8-bit RGBA: 16-bit samples scaled (not cut), palettes and grey expanded,
  // transparency chunks to alpha, an opaque alpha added where there is none.
  png_set_scale_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the transformations requested above, so they must all come before it; the row size
  // checked next is the one after conversion.
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(width) * 4) png_error(png, "unexpected row size");
  out.assign(std::size_t(width) * height * 4, 0);
  rows = new std::vector<png_bytep>(height);
  // The row pointers point into `out`, so it must not be resized until the image has been read.
  for (std::uint32_t y = 0; y < height; ++y) (*rows)[y] = out.data() + std::size_t(y) * width * 4;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  delete rows;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
  PngInput in;
  in.bytes = png;
  RgbaImage out;
  // The size test comes first so that the signature check never reads past a shorter buffer.
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) {
    return std::unexpected(std::string("not a PNG file"));
  }
  if (!decode_into(in, out.rgba, out.width, out.height)) {
    return std::unexpected(std::string(in.message[0] ? in.message : "unreadable PNG file"));
  }
  return out;
}

std::optional<RgbaImage> default_window_icon(const AssetProvider& assets) {
  std::string why;
  if (auto bytes = assets.get("/icons/icon.png")) {
    auto image = decode_png_rgba(*bytes);
    if (image) return std::move(*image);
    why = image.error();
  } else {
    why = "no /icons/icon.png in the interface";
  }
  const std::string text =
      std::string("failed to load the default window icon from the application icon resource: ") +
      why;
  VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::context", "window_icon_unavailable",
                rt::log::Field("error", text));
  return std::nullopt;
}

}  // namespace vantrel::shell
