// Decoding runs under three bounds: the input length, the picture's width and height, and the
// memory its pixels and the decoder's own buffers may take; each decoder checks the sizes in the
// header before it allocates a raster. libpng and libjpeg report errors by longjmp: the
// functions that set the jump hold only trivially destructible state between setjmp and the
// library calls, and everything the error path must free lives in a struct in memory.

#include "vantrel/scan/images/reencode.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
// jerror.h after jpeglib.h: the message codes.
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// Has to be defined before the include to take effect. It is stb_image's own ceiling, separate
// from ImageLimits: a BMP with a side above 16384 fails in stbi_load_from_memory and comes back as
// Invalid, even under a larger max_dimension.
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>

namespace vantrel::scan::images {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Failure = std::optional<ImageError>;

// Decoded pixels: rows of `channels` samples of `depth` bits (16-bit samples big-endian).
struct Pixels {
  // After a successful allocate, data holds exactly height * row_bytes() bytes with no padding
  // between rows. The decoders, both encoders and to_rgb8 find their rows by that arithmetic, so
  // the fields must change together.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int depth = 8;
  Bytes data;
  // The integer division means depth must be 8 or 16; a smaller depth would give rows of zero
  // bytes. Ten 16-bit RGBA pixels take 10 * 4 * 2 = 80 bytes.
  std::size_t row_bytes() const {
    return std::size_t{width} * static_cast<std::size_t>(channels) *
           static_cast<std::size_t>(depth / 8);
  }
};

// The bound is inclusive, and a zero side passes: allocate or the decoder itself has to refuse
// that.
bool within_dimensions(std::uint64_t w, std::uint64_t h, const ImageLimits& limits) {
  return w <= limits.max_dimension && h <= limits.max_dimension;
}

// Sizes the raster after checking the dimensions and the memory it takes; `extra` counts the
// decoder's own buffers of the same picture.
Failure allocate(Pixels& p, std::uint64_t w, std::uint64_t h, int channels, int depth,
                 const ImageLimits& limits, std::uint64_t extra = 0) {
  // An empty picture is Invalid, not TooLarge, so this comes before the size checks.
  if (w == 0 || h == 0) return ImageError::Invalid;
  if (!within_dimensions(w, h, limits)) return ImageError::TooLarge;
  // Computed in 64 bits, and only once both sides are known to be within bounds. A 4000 x 3000
  // picture with 4 channels of 8 bits needs 48,000,000 bytes, to which extra is added for the
  // comparison.
  std::uint64_t need =
      w * h * static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(depth / 8);
  if (need + extra > limits.max_memory) return ImageError::TooLarge;
  p.width = static_cast<std::uint32_t>(w);
  p.height = static_cast<std::uint32_t>(h);
  p.channels = channels;
  p.depth = depth;
  // The zero fill matters to decode_gif, which leaves uncovered pixels as they are: transparent
  // black. This line can throw, so decoders holding C library state catch the exception
  // themselves, while the others let it reach decode_input.
  p.data.assign(static_cast<std::size_t>(need), 0);
  return std::nullopt;
}

// Each byte is widened to unsigned before the shift, since a byte promoted to int and shifted by
// 24 could run into the sign bit. The caller guarantees four readable bytes.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }

// ---- PNG ----

struct PngState {
  // One state serves both directions: reading uses in and pos, writing uses out. libpng holds a
  // pointer to it for I/O and for errors, so it must outlive the png struct.
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool too_large = false;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes* out = nullptr;
};

// libpng requires that its error handler does not return. It passes on only a text, so a breach of
// the limits given to png_set_user_limits is recognised by its wording and noted in the state,
// where it outlasts the jump.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  if (message != nullptr && std::strstr(message, "user limit") != nullptr) s->too_large = true;
  png_longjmp(png, 1);
}
// Replaces libpng's default handler, which prints warnings to stderr; decoding or encoding carries
// on.
void png_quiet(png_structp, png_const_charp) {}

void png_read_input(png_structp png, png_bytep data, std::size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  // pos never passes the end, so the subtraction cannot wrap, whereas pos + length might. libpng
  // expects the full length from a read callback, so a short remainder has to be an error and not
  // a partial copy.
  if (s->in.size() - s->pos < length) png_error(png, "truncated");
  std::memcpy(data, s->in.data() + s->pos, length);
  s->pos += length;
}

// The early check needs 24 bytes: an 8-byte signature, the chunk length, its type at offset 12,
// then width at 16 and height at 20. If the type doesn't match there, the picture goes on to
// libpng, which applies the same limits. Once the png struct exists, each exit below must destroy
// it by hand.
Failure decode_png(std::span<const std::uint8_t> in, Pixels& out, const ImageLimits& limits) {
  // The header's size, before libpng reads anything.
  if (in.size() >= 24 && std::memcmp(in.data() + 12, "IHDR", 4) == 0 &&
      !within_dimensions(be32(in.data() + 16), be32(in.data() + 20), limits))
    return ImageError::TooLarge;
  PngState s{in};
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, png_fail, png_quiet);
  if (s.png == nullptr) return ImageError::Invalid;
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) {
    png_destroy_read_struct(&s.png, nullptr, nullptr);
    return ImageError::Invalid;
  }
  // Must come before the first library call that can fail, since png_fail jumps to the place
  // recorded here. By then out may be partly filled; callers read it only when no failure is
  // returned.
  if (setjmp(png_jmpbuf(s.png))) {
    png_destroy_read_struct(&s.png, &s.info, nullptr);
    return s.too_large ? ImageError::TooLarge : ImageError::Invalid;
  }
  png_set_read_fn(s.png, &s, png_read_input);
  // Makes libpng refuse larger sides while it parses the header; png_fail then turns that error
  // into TooLarge.
  png_set_user_limits(s.png, limits.max_dimension, limits.max_dimension);
  // These two bound what ancillary chunks may take, which allocate does not count: at most 256
  // cached chunks, and 8u << 20 = 8,388,608 bytes for one allocation.
  png_set_chunk_cache_max(s.png, 256);
  png_set_chunk_malloc_max(s.png, 8u << 20);
  png_read_info(s.png, s.info);
  int color = png_get_color_type(s.png, s.info);
  // The conversions reduce each colour type to one of the four channel layouts of Pixels: palettes
  // become RGB, grey below 8 bits becomes 8-bit, and a tRNS chunk becomes an alpha channel. 16-bit
  // samples stay big-endian.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(s.png, s.info) < 8)
    png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(s.png);
  // Gives 7 for an interlaced picture and 1 otherwise. It has to be called before
  // png_read_update_info.
  int passes = png_set_interlace_handling(s.png);
  // From here on the getters describe the converted rows, not the file's. allocate below depends
  // on that: a palette picture now reports 3 or 4 channels of 8 bits.
  png_read_update_info(s.png, s.info);
  // Starts as a failure so that an exception from allocate leaves it set. The exception is
  // swallowed here because letting it out would skip png_destroy_read_struct.
  Failure sized = ImageError::Invalid;
  try {
    sized = allocate(out, png_get_image_width(s.png, s.info), png_get_image_height(s.png, s.info),
                     png_get_channels(s.png, s.info), png_get_bit_depth(s.png, s.info), limits);
  } catch (...) {
  }
  // png_read_row writes as many bytes as libpng's own row size. If that differed from our stride,
  // rows would overlap or the last one would run past the raster.
  if (sized || png_get_rowbytes(s.png, s.info) != out.row_bytes()) {
    png_destroy_read_struct(&s.png, &s.info, nullptr);
    return sized ? sized : ImageError::Invalid;
  }
  std::size_t stride = out.row_bytes();
  // Each pass visits all rows again with the same buffers, because libpng merges the pixels of a
  // pass into what earlier passes left there.
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < out.height; ++y)
      png_read_row(s.png, out.data.data() + std::size_t{y} * stride, nullptr);
  // Chunks after the pixel data are not read; the raster is complete once the last row is in.
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  return std::nullopt;
}

// A C++ exception must not travel through libpng's C frames, so a failed insert is caught and
// turned into a libpng error. png_error is called after the catch block has ended, so the jump
// does not leave a live exception handler.
void png_write_output(png_structp png, png_bytep data, std::size_t length) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    s->out->insert(s->out->end(), data, data + length);
  } catch (...) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");
}
// Output goes straight into a vector, so there is nothing to flush. A null callback would make
// libpng use its default, which expects a FILE.
void png_flush_output(png_structp) {}

Failure encode_png(const Pixels& p, Bytes& out) {
  // Indexed by channels - 1, so the order must follow Pixels: 3 channels pick entry 2, RGB.
  static constexpr int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                         PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  PngState s;
  s.out = &out;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, png_fail, png_quiet);
  if (s.png == nullptr) return ImageError::Invalid;
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) {
    png_destroy_write_struct(&s.png, nullptr);
    return ImageError::Invalid;
  }
  if (setjmp(png_jmpbuf(s.png))) {
    png_destroy_write_struct(&s.png, &s.info);
    return ImageError::Invalid;
  }
  png_set_write_fn(s.png, &s, png_write_output, png_flush_output);
  png_set_IHDR(s.png, s.info, p.width, p.height, p.depth, colour_types[p.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s.png, s.info);
  std::size_t stride = p.row_bytes();
  // 16-bit rows go out unchanged: Pixels keeps them big-endian, which is the order PNG stores.
  for (std::uint32_t y = 0; y < p.height; ++y)
    png_write_row(s.png, p.data.data() + std::size_t{y} * stride);
  png_write_end(s.png, nullptr);
  png_destroy_write_struct(&s.png, &s.info);
  return std::nullopt;
}

// ---- JPEG ----

struct JpegErrors {
  // Must stay the first member: libjpeg keeps only a pointer to mgr, and jpeg_fail casts it back
  // to the whole struct to reach jump.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

// libjpeg requires error_exit not to return. The message code stays in mgr, where decode_jpeg
// reads it after the jump.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}
// Data that ends early is padded by libjpeg with an end marker and read as grey; here it fails.
void jpeg_warning(j_common_ptr c, int level) {
  // Negative levels are warnings, the others trace messages. Warnings other than the early end are
  // ignored, so a slightly damaged picture still decodes.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

struct JpegRead {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  bool too_large = false;
  // Kept here and not as a local of decode_jpeg_armed, because longjmp would skip a local vector's
  // destructor. Here it is freed with the struct that decode_jpeg owns.
  Bytes cmyk_row;
};

// Everything after the error handler is armed: libjpeg's errors jump back into decode_jpeg, so
// the locals that change live in this frame and none of them is read after the jump.
Failure decode_jpeg_armed(JpegRead& s, std::span<const std::uint8_t> in, Pixels& out,
                          const ImageLimits& limits) {
  jpeg_create_decompress(&s.cinfo);
  // Possible only after jpeg_create_decompress, which sets up the memory manager. It concerns
  // libjpeg's working buffers; allocate checks the raster separately.
  s.cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_memory);
  jpeg_mem_src(&s.cinfo, in.data(), static_cast<unsigned long>(in.size()));
  jpeg_read_header(&s.cinfo, TRUE);
  if (!within_dimensions(s.cinfo.image_width, s.cinfo.image_height, limits))
    return ImageError::TooLarge;
  // libjpeg turns YCCK into CMYK but not CMYK into RGB, so those two are converted in the loop
  // below. Everything else, grey included, is asked for as RGB. Either way the result has 3
  // channels of 8 bits, which encode_jpeg relies on. The output space must be set before
  // jpeg_start_decompress.
  bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s.cinfo);
  Failure sized = ImageError::Invalid;
  // An exception leaving this function would also leave decode_jpeg without
  // jpeg_destroy_decompress, and libjpeg's memory would leak.
  try {
    sized = allocate(out, s.cinfo.output_width, s.cinfo.output_height, 3, 8, limits);
    if (!sized && cmyk) s.cmyk_row.resize(std::size_t{out.width} * 4);
  } catch (...) {
    sized = ImageError::Invalid;
  }
  if (sized) return sized;
  // Adobe writes CMYK inverted, which is what nearly every CMYK JPEG carries.
  bool inverted = s.cinfo.saw_Adobe_marker != 0;
  std::size_t stride = out.row_bytes();
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    std::uint8_t* row = out.data.data() + std::size_t{s.cinfo.output_scanline} * stride;
    // A CMYK row has 4 bytes per pixel and the raster only 3, so it is read into the side buffer
    // first; other rows are decoded in place.
    JSAMPROW target = cmyk ? s.cmyk_row.data() : row;
    jpeg_read_scanlines(&s.cinfo, &target, 1);
    if (!cmyk) continue;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* c = s.cmyk_row.data() + std::size_t{x} * 4;
      // Both k and v are brought to the scale where 255 means no ink, then multiplied; adding 127
      // rounds the division. With v = 200 and k = 128: (25600 + 127) / 255 = 100. Plain CMYK bytes
      // 55 and 127 give the same v and k.
      unsigned k = inverted ? c[3] : 255u - c[3];
      for (int i = 0; i < 3; ++i) {
        unsigned v = inverted ? c[i] : 255u - c[i];
        row[std::size_t{x} * 3 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>((v * k + 127) / 255);
      }
    }
  }
  return std::nullopt;
}

Failure decode_jpeg(std::span<const std::uint8_t> in, Pixels& out, const ImageLimits& limits) {
  auto s = std::make_unique<JpegRead>();
  // err must be set before jpeg_create_decompress, which can already report errors through it.
  // jpeg_std_error fills in all handlers, so ours have to be assigned afterwards.
  s->cinfo.err = jpeg_std_error(&s->errors.mgr);
  s->errors.mgr.error_exit = jpeg_fail;
  s->errors.mgr.output_message = jpeg_quiet;
  s->errors.mgr.emit_message = jpeg_warning;
  if (setjmp(s->errors.jump)) {
    // Running out of memory, or needing a temporary file that libjpeg cannot use, counts as a
    // picture too large for the limits; other errors mean broken data.
    int code = s->errors.mgr.msg_code;
    jpeg_destroy_decompress(&s->cinfo);
    return s->too_large || code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE
               ? ImageError::TooLarge
               : ImageError::Invalid;
  }
  Failure result = decode_jpeg_armed(*s, in, out, limits);
  jpeg_destroy_decompress(&s->cinfo);
  return result;
}

struct JpegWrite {
  jpeg_compress_struct cinfo{};
  JpegErrors errors;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

// Needs 3 channels of 8 bits: the component count is fixed below, and p.channels is not looked at.
// Both callers ensure this, encode_rgb through rgb_pixels and reencode_image by coming here only
// with decode_jpeg's output.
Failure encode_jpeg(const Pixels& p, Bytes& out, int quality = 75) {
  auto s = std::make_unique<JpegWrite>();
  s->cinfo.err = jpeg_std_error(&s->errors.mgr);
  s->errors.mgr.error_exit = jpeg_fail;
  s->errors.mgr.output_message = jpeg_quiet;
  if (setjmp(s->errors.jump)) {
    jpeg_destroy_compress(&s->cinfo);
    std::free(s->buffer);
    return ImageError::Invalid;
  }
  jpeg_create_compress(&s->cinfo);
  // buffer starts out null, so libjpeg allocates the memory itself. jpeg_destroy_compress does not
  // release it, hence the separate std::free.
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = p.width;
  s->cinfo.image_height = p.height;
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  // Order matters: the defaults are derived from in_color_space, and they would overwrite a
  // quality set earlier. TRUE in jpeg_set_quality keeps the quantisation values within the
  // baseline range.
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  std::size_t stride = p.row_bytes();
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    // libjpeg's row type is not const; the encoder only reads it.
    auto* row =
        const_cast<std::uint8_t*>(p.data.data() + std::size_t{s->cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  // Only after this call do buffer and size describe the finished file, so the copy has to follow
  // it. A failed copy is caught so that both releases below still run.
  jpeg_finish_compress(&s->cinfo);
  Failure copied;
  try {
    out.assign(s->buffer, s->buffer + s->size);
  } catch (...) {
    copied = ImageError::Invalid;
  }
  jpeg_destroy_compress(&s->cinfo);
  std::free(s->buffer);
  return copied;
}

// ---- GIF: record by record, the first frame only ----

struct GifInput {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
};

int gif_read_input(GifFileType* gif, GifByteType* buffer, int length) {
  auto* s = static_cast<GifInput*>(gif->UserData);
  // A negative length becomes 0 instead of a huge unsigned number, and the count is cut to what is
  // left. giflib compares the returned count with the one it asked for, so a short read surfaces
  // as an error.
  std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), s->in.size() - s->pos);
  std::memcpy(buffer, s->in.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

// giflib reports errors by return codes and does not jump, so a unique_ptr can close the file on
// each early return and when an allocation throws.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

Failure decode_gif(std::span<const std::uint8_t> in, Pixels& out, const ImageLimits& limits) {
  GifInput input{in};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&input, gif_read_input, &error));
  if (!gif) return ImageError::Invalid;
  if (!within_dimensions(static_cast<std::uint32_t>(gif->SWidth),
                         static_cast<std::uint32_t>(gif->SHeight), limits))
    return ImageError::TooLarge;
  // Matches no palette index until a graphics control block names one. If several such blocks
  // precede the frame, the last one readable counts.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return ImageError::Invalid;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return ImageError::Invalid;
      // block[0] is the length of the sub-block and the data begins at block + 1; a control block
      // needs four bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
          transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read up to the null that ends them, otherwise the next
      // DGifGetRecordType would start in the middle of the extension.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return ImageError::Invalid;
      continue;
    }
    // The end record arriving before any image lands here too: a GIF without a frame is Invalid.
    if (type != IMAGE_DESC_RECORD_TYPE) return ImageError::Invalid;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return ImageError::Invalid;
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0)
      return ImageError::Invalid;
    auto fw = static_cast<std::uint32_t>(frame.Width);
    auto fh = static_cast<std::uint32_t>(frame.Height);
    if (!within_dimensions(fw, fh, limits)) return ImageError::TooLarge;
    // A screen of no size takes the first frame's extent.
    std::uint64_t sw = static_cast<std::uint32_t>(gif->SWidth);
    std::uint64_t sh = static_cast<std::uint32_t>(gif->SHeight);
    if (sw == 0 || sh == 0) {
      // A frame 100 wide with Left 20 gives a canvas 120 wide, so the whole frame fits. allocate
      // checks this sum again.
      sw = std::uint64_t{fw} + static_cast<std::uint32_t>(frame.Left);
      sh = std::uint64_t{fh} + static_cast<std::uint32_t>(frame.Top);
    }
    // A frame's own palette takes precedence over the shared one.
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr) return ImageError::Invalid;
    if (Failure sized = allocate(out, sw, sh, 4, 8, limits)) return sized;
    Bytes line(fw);
    // Places the decoded line at row y of the frame, clipped to the canvas. Pixels that are
    // transparent, or whose index lies beyond the palette, are skipped and keep the zeros from
    // allocate. Lines below the canvas must still be read by the loops, as the compressed data is
    // one continuous stream.
    auto paint = [&](std::uint32_t y) {
      std::uint64_t cy = std::uint64_t{y} + static_cast<std::uint32_t>(frame.Top);
      if (cy >= out.height) return;
      std::uint8_t* row = out.data.data() + cy * out.row_bytes();
      for (std::uint32_t x = 0; x < fw; ++x) {
        std::uint64_t cx = std::uint64_t{x} + static_cast<std::uint32_t>(frame.Left);
        int index = line[x];
        if (cx >= out.width || index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        std::uint8_t* px = row + cx * 4;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    };
    if (frame.Interlace) {
      // Interlaced lines arrive in four passes. For a frame 10 high the order is 0, 8, then 4,
      // then 2, 6, then 1, 3, 5, 7, 9, each row once.
      static constexpr std::uint32_t starts[] = {0, 4, 2, 1};
      static constexpr std::uint32_t steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = starts[pass]; y < fh; y += steps[pass]) {
          if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
            return ImageError::Invalid;
          paint(y);
        }
    } else {
      for (std::uint32_t y = 0; y < fh; ++y) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
          return ImageError::Invalid;
        paint(y);
      }
    }
    return std::nullopt;
  }
}

// ---- WebP: a still picture, or an animation's first frame on its canvas ----

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

Failure decode_webp(std::span<const std::uint8_t> in, Pixels& out, const ImageLimits& limits) {
  WebPBitstreamFeatures features{};
  // Reads only the header, so the size can be refused before any pixels are decoded.
  if (WebPGetFeatures(in.data(), in.size(), &features) != VP8_STATUS_OK) return ImageError::Invalid;
  if (features.width <= 0 || features.height <= 0) return ImageError::Invalid;
  auto w = static_cast<std::uint32_t>(features.width);
  auto h = static_cast<std::uint32_t>(features.height);
  if (!within_dimensions(w, h, limits)) return ImageError::TooLarge;
  if (features.has_animation == 0) {
    int channels = features.has_alpha != 0 ? 4 : 3;
    if (Failure sized = allocate(out, w, h, channels, 8, limits)) return sized;
    auto stride = static_cast<int>(out.row_bytes());
    std::uint8_t* done =
        channels == 4
            ? WebPDecodeRGBAInto(in.data(), in.size(), out.data.data(), out.data.size(), stride)
            : WebPDecodeRGBInto(in.data(), in.size(), out.data.data(), out.data.size(), stride);
    return done != nullptr ? Failure{} : ImageError::Invalid;
  }
  // The animation decoder keeps two canvases of its own.
  std::uint64_t canvas = std::uint64_t{w} * h * 4;
  if (Failure sized = allocate(out, w, h, 4, 8, limits, 2 * canvas)) return sized;
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return ImageError::Invalid;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{in.data(), in.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return ImageError::Invalid;
  WebPAnimInfo info{};
  // The copy below takes out.data.size() bytes from the decoder's frame, so the canvas must have
  // exactly the size the raster was made for.
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != w ||
      info.canvas_height != h)
    return ImageError::Invalid;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) return ImageError::Invalid;
  // frame points into memory of the decoder, which is deleted on return, so the pixels must be
  // copied out.
  std::memcpy(out.data.data(), frame, out.data.size());
  return std::nullopt;
}

// ---- BMP through stb_image's BMP decoder ----

Failure decode_bmp(std::span<const std::uint8_t> in, Pixels& out, const ImageLimits& limits) {
  // 26 bytes cover the 14-byte file header and the smallest info header, 12 bytes. The upper bound
  // keeps the cast to int for stb_image lossless.
  if (in.size() < 26 || in.size() > static_cast<std::size_t>(INT32_MAX)) return ImageError::Invalid;
  std::uint32_t header = le32(in.data() + 14);
  std::int64_t w = 0;
  std::int64_t h = 0;
  // The 12-byte header stores its sides as unsigned 16-bit numbers; the longer ones use signed
  // 32-bit numbers, with the height at offset 22.
  if (header == 12) {
    w = le16(in.data() + 18);
    h = le16(in.data() + 20);
  } else if (header >= 40 && in.size() >= 30) {
    w = static_cast<std::int32_t>(le32(in.data() + 18));
    h = static_cast<std::int32_t>(le32(in.data() + 22));
  } else {
    return ImageError::Invalid;
  }
  // Held in 64 bits, so even -2147483648 can be negated.
  if (h < 0) h = -h;  // top-down rows
  if (w <= 0 || h == 0) return ImageError::Invalid;
  if (!within_dimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), limits))
    return ImageError::TooLarge;
  // stb_image reads past the end as zeros: uncompressed rows must all be present.
  if (header >= 40 && in.size() >= 34) {
    std::uint32_t compression = le32(in.data() + 30);
    std::uint64_t bits = le16(in.data() + 28);
    // Rows are padded to 4 bytes. With w = 5 and 24 bits: (120 + 31) / 32 * 4 = 16. Ten such rows
    // after a pixel offset of 54 need an input of at least 214 bytes.
    std::uint64_t stride = (static_cast<std::uint64_t>(w) * bits + 31) / 32 * 4;
    if ((compression == 0 || compression == 3) &&
        std::uint64_t{le32(in.data() + 10)} + stride * static_cast<std::uint64_t>(h) > in.size())
      return ImageError::Invalid;
  }
  // stb_image's raster (at most four channels) and our copy of it.
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 8 > limits.max_memory)
    return ImageError::TooLarge;
  int x = 0;
  int y = 0;
  int channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
      stbi_load_from_memory(in.data(), static_cast<int>(in.size()), &x, &y, &channels, 0),
      stbi_image_free);
  // stb_image parses the header on its own, so its sizes must agree with those checked above.
  if (!decoded || x != w || y != h || (channels != 3 && channels != 4)) return ImageError::Invalid;
  if (Failure sized = allocate(out, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y),
                               channels, 8, limits))
    return sized;
  std::memcpy(out.data.data(), decoded.get(), out.data.size());
  return std::nullopt;
}

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Other };

Format sniff(std::span<const std::uint8_t> b) {
  // The length is checked before memcmp touches the bytes, so short or empty input simply matches
  // nothing. Signatures go through strlen as string views, so one containing a zero byte would be
  // cut short.
  auto starts = [&](std::string_view s, std::size_t at = 0) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xff\xd8\xff")) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
  if (starts("BM")) return Format::Bmp;
  return Format::Other;
}

Failure decode_any(Format format, std::span<const std::uint8_t> bytes, Pixels& pixels,
                   const ImageLimits& limits) {
  switch (format) {
    case Format::Png:
      return decode_png(bytes, pixels, limits);
    case Format::Jpeg:
      return decode_jpeg(bytes, pixels, limits);
    case Format::Gif:
      return decode_gif(bytes, pixels, limits);
    case Format::Webp:
      return decode_webp(bytes, pixels, limits);
    // Only Bmp gets here, as decode_input turns Other away first; a new format needs its own case
    // or it would be read as BMP.
    default:
      return decode_bmp(bytes, pixels, limits);
  }
}

// The input's format and its samples: too large and unrecognised inputs are refused before any
// decoder runs, and a decoder that throws counts as a broken picture.
Failure decode_input(std::span<const std::uint8_t> bytes, const ImageLimits& limits, Format& format,
                     Pixels& pixels) {
  if (bytes.size() > max_image_input) return ImageError::TooLarge;
  format = sniff(bytes);
  if (format == Format::Other) return ImageError::Unsupported;
  try {
    return decode_any(format, bytes, pixels, limits);
  } catch (...) {
    return ImageError::Invalid;
  }
}

// The decoded samples as 8-bit RGB: the high byte of a 16-bit sample, grey copied into the three
// channels, alpha left out.
void to_rgb8(const Pixels& p, std::vector<std::uint8_t>& rgb) {
  const std::size_t count = std::size_t{p.width} * p.height;
  const std::size_t step = static_cast<std::size_t>(p.depth / 8);
  const std::size_t pixel = static_cast<std::size_t>(p.channels) * step;
  const bool grey = p.channels < 3;
  rgb.resize(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* src = p.data.data() + i * pixel;
    std::uint8_t* dst = rgb.data() + i * 3;
    // With 16-bit RGB, step is 2 and the green sample is read from byte 2, its high byte. For grey
    // the offset stays 0 for all three channels.
    for (std::size_t c = 0; c < 3; ++c) dst[c] = src[(grey ? 0 : c) * step];
  }
}

Pixels rgb_pixels(const RgbImage& image) {
  Pixels p;
  p.width = image.width;
  p.height = image.height;
  p.channels = 3;
  p.depth = 8;
  p.data = image.rgb;
  return p;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_rgb(const RgbImage& image, bool jpeg,
                                                                int quality) {
  // The encoders compute row addresses from width and height alone, so a shorter buffer would be
  // read past its end. A 4 x 2 image must have exactly 24 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.rgb.size() != std::size_t{image.width} * image.height * 3)
    return std::unexpected(ImageError::Invalid);
  Bytes out;
  Failure failure;
  try {
    Pixels p = rgb_pixels(image);
    failure = jpeg ? encode_jpeg(p, out, quality) : encode_png(p, out);
  } catch (...) {
    failure = ImageError::Invalid;
  }
  if (failure) return std::unexpected(*failure);
  return out;
}

}  // namespace

std::expected<RgbImage, ImageError> decode_rgb_image(std::span<const std::uint8_t> bytes,
                                                     const ImageLimits& limits) {
  Format format{};
  Pixels pixels;
  Failure failure = decode_input(bytes, limits, format, pixels);
  RgbImage image;
  if (!failure) {
    try {
      to_rgb8(pixels, image.rgb);
      image.width = pixels.width;
      image.height = pixels.height;
    } catch (...) {
      failure = ImageError::Invalid;
    }
  }
  if (failure) return std::unexpected(*failure);
  return image;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_rgb_png(const RgbImage& image) {
  return encode_rgb(image, false, 0);
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_rgb_jpeg(const RgbImage& image,
                                                                     int quality) {
  // libjpeg would silently clamp a quality outside this range; here the caller gets an error.
  if (quality < 1 || quality > 100) return std::unexpected(ImageError::Invalid);
  return encode_rgb(image, true, quality);
}

std::expected<ReencodedImage, ImageError> reencode_image(std::span<const std::uint8_t> bytes) {
  return reencode_image(bytes, ImageLimits{});
}

// Only the decoded samples reach the encoder, so metadata, comments and later frames of the input
// are not carried over.
std::expected<ReencodedImage, ImageError> reencode_image(std::span<const std::uint8_t> bytes,
                                                         const ImageLimits& limits) {
  Format format{};
  Pixels pixels;
  Failure failure = decode_input(bytes, limits, format, pixels);
  ReencodedImage result;
  if (!failure) {
    try {
      // JPEG input stays JPEG at the default quality of 75. All other formats become PNG, which
      // can hold the alpha channel and 16-bit samples their decoders may produce.
      const bool jpeg = format == Format::Jpeg;
      failure = jpeg ? encode_jpeg(pixels, result.bytes) : encode_png(pixels, result.bytes);
      result.mime = jpeg ? "image/jpeg" : "image/png";
      result.width = pixels.width;
      result.height = pixels.height;
    } catch (...) {
      failure = ImageError::Invalid;
    }
  }
  if (failure) return std::unexpected(*failure);
  return result;
}

}  // namespace vantrel::scan::images
