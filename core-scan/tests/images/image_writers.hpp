/*
 * Turns raw pixel arrays into PNG, JPEG, GIF, WebP and BMP files held in memory. gradient makes
 * packed top-down pixels for the writers that take an array; the GIF writer needs none, as each
 * frame is one palette index. The JPEG and WebP writers copy the library's buffer into Bytes
 * before freeing it, while PNG and GIF output goes straight into the vector. The BMP is built
 * field by field through put32le and put16le. The caller must pass pixels that match the
 * dimensions, since the writers read by width and height alone.
 */
#pragma once
// Pictures written with the formats' own encoders (libpng, libjpeg-turbo, giflib, libwebp) and a
// BMP written by hand, for the re-encoding tests and the fuzz seeds. A writer that fails returns
// no bytes.

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::scan::test_images {

using Bytes = std::vector<std::uint8_t>;

// Alpha runs from 1 to 255 and is never 0: lossless WebP encoding may change the colour under a
// fully transparent pixel, and exact comparisons would then fail. For x = 37 it is 1 + 259 % 255 =
// 5.
inline Bytes gradient(std::uint32_t w, std::uint32_t h, int channels) {
  Bytes px(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        px[(std::size_t{y} * w + x) * static_cast<std::size_t>(channels) +
           static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(c == 3 ? 1 + (x * 7) % 255 : (x * 3 + y * 5 + c * 60) % 256);
  return px;
}

inline Bytes write_png(std::uint32_t w, std::uint32_t h, std::uint32_t format, const void* pixels,
                       const void* colormap = nullptr, int colormap_entries = 0) {
  png_image image{};
  // libpng refuses a structure without the matching version; image{} has zeroed the fields not set
  // here.
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  image.colormap_entries = static_cast<png_uint_32>(colormap_entries);
  png_alloc_size_t size = 0;
  // This first pass writes nothing and only measures the file. The stride of 0 means rows without
  // padding.
  if (!png_image_write_get_memory_size(image, size, 0, pixels, 0, colormap)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap)) return {};
  // The second pass leaves the number of bytes written in size, so any excess is cut off.
  out.resize(size);
  return out;
}

// `components` 3 (RGB) or 1 (grey); `metadata` adds an EXIF block and a comment.
inline Bytes write_jpeg(std::uint32_t w, std::uint32_t h, int components, const Bytes& pixels,
                        bool metadata, int quality = 90) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer and may replace it as the file grows, so pointer and size are
  // final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that must be set first; the quality then
  // adjusts the tables set here.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Extra markers must come after jpeg_start_compress and before the first scanline.
  if (metadata) {
    // The explicit length of 16 keeps the nul bytes, at which a plain literal would end.
    std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16);
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
    std::string comment = "camera comment";
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                      static_cast<unsigned>(comment.size()));
  }
  while (c.next_scanline < h) {
    auto* row = const_cast<std::uint8_t*>(pixels.data() + std::size_t{c.next_scanline} * w *
                                                              static_cast<std::size_t>(components));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// Output callback of giflib: appends to the Bytes given to EGifOpen. Returning the full length
// reports success.
inline int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

struct GifFrame {
  int left, top, width, height;
  std::uint8_t index;
};

// A GIF of solid frames over a four-colour global map; index 3 is transparent.
inline Bytes write_gif(int sw, int sh, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) return {};
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // The version goes into the file's first bytes, so it is set before the screen descriptor;
  // graphics control blocks belong to GIF89.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, sw, sh, 2, 0, map) == GIF_OK;
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = 3;
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    // The control block applies to the image that follows it, so it is written before the
    // descriptor. After a failure the remaining writes are skipped.
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr) == GIF_OK;
    Bytes line(static_cast<std::size_t>(f.width), f.index);
    for (int y = 0; y < f.height && ok; ++y) ok = EGifPutLine(gif, line.data(), f.width) == GIF_OK;
  }
  // The close comes first in the condition so that it also runs after a failure: it writes the
  // trailer and frees gif.
  ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
  GifFreeMapObject(map);
  return ok ? out : Bytes{};
}

inline Bytes write_webp_lossless(int w, int h, const Bytes& rgba) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  // On failure the size is 0, which gives an empty vector.
  Bytes file(out, out + size);
  WebPFree(out);
  return file;
}

inline Bytes write_webp_animation(int w, int h, const Bytes& first, const Bytes& second) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  bool ok = true;
  for (const Bytes* frame : {&first, &second}) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Lossless coding works on ARGB samples; the import below also reads the width and height.
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    WebPPictureImportRGBA(&pic, frame->data(), w * 4);
    ok = WebPAnimEncoderAdd(enc, &pic, timestamp, &config) && ok;
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // A null frame ends the sequence. Its timestamp of 200 gives the second frame, begun at 100, its
  // duration.
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  ok = WebPAnimEncoderAssemble(enc, &data) && ok;
  Bytes file(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return ok ? file : Bytes{};
}

inline void put32le(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put16le(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A 24-bit BMP of `rgb` rows top to bottom, stored top-down (negative height) or bottom-up.
inline Bytes write_bmp(std::uint32_t w, std::uint32_t h, const Bytes& rgb, bool top_down) {
  // Rows are padded to a multiple of four bytes: 13 pixels take 39 bytes, so (39 + 3) & ~3 = 40.
  std::uint32_t stride = (w * 3 + 3) & ~3u;
  Bytes b{'B', 'M'};
  // The pixels start at byte 54, after a file header of 14 bytes and an info header of 40. With 13
  // by 7 pixels the file has 54 + 40 * 7 = 334 bytes.
  put32le(b, 54 + stride * h);
  put32le(b, 0);
  put32le(b, 54);
  put32le(b, 40);
  put32le(b, w);
  // A height of 7 stored top-down becomes -7, written as 0xFFFFFFF9.
  put32le(b, top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h);
  put16le(b, 1);
  put16le(b, 24);
  for (int i = 0; i < 6; ++i) put32le(b, 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    std::uint32_t y = top_down ? r : h - 1 - r;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      // BMP stores blue, green, red.
      b.insert(b.end(), {p[2], p[1], p[0]});
    }
    b.resize(b.size() + (stride - w * 3));
  }
  return b;
}

}  // namespace vantrel::scan::test_images
