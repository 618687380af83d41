#pragma once
// Hand-made 7z files whose headers declare more than they hold, for the archive tests and the
// fuzz seeds: the signature header with its CRCs, and the record of an encoded header.

#include <zlib.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::scan::test_seven_zip {

using Bytes = std::vector<std::uint8_t>;

// Found by the archive fuzz target: its signature header puts the header's end some 10^19 bytes
// past the file's, and the record of its encoded header gives a coder 20 GB of properties, which
// libarchive then allocates, each length being within what the header claims to hold.
inline constexpr std::uint8_t kHugeCoderProperties[] = {
    0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04, 0xA5, 0xB9, 0x0A, 0x87, 0x75, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x21, 0x33, 0x07, 0xAE, 0x0F, 0xCE, 0xB5, 0xB2, 0x0C, 0x07, 0xC8, 0x43,
    0x7F, 0x41, 0xB1, 0xFA, 0xFD, 0xDB, 0x88, 0xB6, 0xEF, 0x6C, 0x92, 0xCD, 0x0A, 0x88, 0x79, 0xF9,
    0x52, 0x7B, 0x91, 0xA3, 0x40, 0x6A, 0x0C, 0xEB, 0xAD, 0xED, 0x8C, 0x98, 0x30, 0xE3, 0x73, 0x00,
    0xC9, 0x45, 0x6F, 0xBA, 0xFE, 0x6B, 0xBF, 0x96, 0x38, 0xC5, 0x42, 0xA2, 0xC7, 0x26, 0x52, 0x7B,
    0x91, 0xA3, 0x40, 0x6A, 0x0C, 0xEB, 0xAD, 0xED, 0x8C, 0x98, 0x30, 0xE3, 0x73, 0x00, 0xC9, 0x45,
    0x6F, 0xBA, 0xFE, 0x6B, 0xBF, 0x96, 0x38, 0xC5, 0x42, 0xA2, 0xC7, 0x26, 0x16, 0xDA, 0x90, 0x82,
    0xFE, 0x24, 0x40, 0xCA, 0xAB, 0x30, 0x2F, 0x72, 0x0B, 0x58, 0xBE, 0x53, 0x23, 0xAF, 0x82, 0x0C,
    0x7A, 0xBA, 0x0B, 0x8E, 0x0B, 0xFC, 0x46, 0xFC, 0xDD, 0x32, 0x7D, 0x75, 0x71, 0xBF, 0x03, 0xA8,
    0xA8, 0x6C, 0x00, 0x00, 0x00, 0x17, 0x06, 0x10, 0x01, 0x09, 0x65, 0x00, 0x07, 0x0B, 0x01, 0x00,
    0x01, 0x23, 0x03, 0x01, 0x01, 0xF5, 0x5D, 0x00, 0x10, 0x00, 0x00, 0x0C, 0x80, 0x82, 0x0A, 0x01,
    0x1E, 0xB2, 0xE4, 0x1E, 0x00, 0x00};

inline void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// 7z's numbers: one byte below 0x80, else 0xFF and eight little-endian bytes.
inline void put_number(Bytes& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  out.push_back(0xFF);
  put_le(out, v, 8);
}
inline std::uint32_t crc_of(const Bytes& b, std::size_t at, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0L, b.data() + at, static_cast<uInt>(n)));
}
// Sets the header size of a 7z's signature header to what follows the header's offset.
inline Bytes with_header_to_end(Bytes file) {
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = offset << 8 | file[12 + i];
  const std::uint64_t size = file.size() - 32 - offset;
  for (int i = 0; i < 8; ++i) file[20 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return file;
}
// Rewrites the CRC of the signature header's last 20 bytes.
inline Bytes with_start_crc(Bytes file) {
  const std::uint32_t start_crc = crc_of(file, 12, 20);
  for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<std::uint8_t>(start_crc >> (8 * i));
  return file;
}
// Rewrites both CRCs of a 7z's signature header (at least 32 bytes) from the bytes; the header's
// is 0 when the header does not lie within them.
inline Bytes with_crcs(Bytes file) {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = offset << 8 | file[12 + i];
    size = size << 8 | file[20 + i];
  }
  const std::uint64_t after = file.size() - 32;
  const std::uint32_t header_crc =
      offset <= after && size <= after - offset ? crc_of(file, 32 + offset, size) : 0;
  for (int i = 0; i < 4; ++i) file[28 + i] = static_cast<std::uint8_t>(header_crc >> (8 * i));
  return with_start_crc(std::move(file));
}
// A 7z of `packed` bytes and then `header`.
inline Bytes seven_zip_of(const Bytes& packed, const Bytes& header,
                          std::uint64_t offset_slack = 0) {
  Bytes file = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04, 0, 0, 0, 0};
  put_le(file, packed.size() + offset_slack, 8);
  put_le(file, header.size(), 8);
  put_le(file, 0, 4);
  file.insert(file.end(), packed.begin(), packed.end());
  file.insert(file.end(), header.begin(), header.end());
  return with_crcs(std::move(file));
}
// An encoded header: one pack stream of `pack_size` bytes at 0, one LZMA coder whose properties
// are declared `declared` bytes long (five follow), unpacking to `unpacked` bytes; then, when
// `second_stream` is given, the folder split into two streams, the first that long.
inline Bytes encoded_header(std::uint64_t pack_size, std::uint64_t declared, std::uint64_t unpacked,
                            std::optional<std::uint64_t> second_stream = std::nullopt) {
  Bytes h = {0x17, 0x06, 0x00, 0x01, 0x09};
  put_number(h, pack_size);
  h.insert(h.end(), {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x23, 0x03, 0x01, 0x01});
  put_number(h, declared);
  h.insert(h.end(), {0x5D, 0x00, 0x00, 0x01, 0x00, 0x0C});
  put_number(h, unpacked);
  h.push_back(0x00);
  if (second_stream) {
    h.insert(h.end(), {0x08, 0x0D, 0x02, 0x09});
    put_number(h, *second_stream);
    h.push_back(0x00);
  }
  h.push_back(0x00);
  return h;
}

inline Bytes huge_coder_properties() {
  return Bytes(std::begin(kHugeCoderProperties), std::end(kHugeCoderProperties));
}

}  // namespace vantrel::scan::test_seven_zip
