// Attachments beside the libraries they build on: classifying a 10 MiB ZIP of 1,000 members beside
// libarchive's listing of it alone; re-encoding a 12-megapixel JPEG beside libjpeg-turbo's bare
// decode and encode of the same file at the same quality; disarming a 200-page PDF beside
// `qpdf in.pdf out.pdf` (and the same load and write through libqpdf in this process).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/disarm/disarm.hpp"
#include "vantrel/scan/images/reencode.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr unsigned width = 4000;
constexpr unsigned height = 3000;

Bytes encode(const Bytes& rgb, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < height) {
    auto* row = const_cast<std::uint8_t*>(rgb.data() + std::size_t{c.next_scanline} * width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

Bytes decode(const Bytes& file) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Bytes rgb(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    std::uint8_t* row = rgb.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return rgb;
}

const Bytes& photo() {
  static const Bytes file = [] {
    Bytes rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
      rgb[i] =
          static_cast<std::uint8_t>((i / 3) % width / 16 + (i / (3 * width)) / 12 + i % 3 * 40);
    return encode(rgb, 90);
  }();
  return file;
}

void BM_ReencodeJpeg(benchmark::State& state) {
  for (auto _ : state) {
    auto out = vantrel::scan::images::reencode_image(photo());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReencodeJpeg)->Unit(benchmark::kMillisecond);

void BM_BareLibjpegDecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    Bytes out = encode(decode(photo()), 75);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareLibjpegDecodeEncode)->Unit(benchmark::kMillisecond);

// 1,000 members of about 10 KiB that do not compress, so the archive is about 10 MiB.
const Bytes& big_zip() {
  static const Bytes zip = [] {
    vantrel::scan::attachments::ZipWriter w;
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    Bytes member(10'485);
    for (int i = 0; i < 1000; ++i) {
      for (auto& b : member) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
      }
      if (!w.add("data/member-" + std::to_string(i) + ".bin", member)) std::abort();
    }
    auto out = w.finish();
    if (!out) std::abort();
    return *out;
  }();
  return zip;
}

void BM_ClassifyZip(benchmark::State& state) {
  for (auto _ : state) {
    auto check =
        vantrel::scan::attachments::classify_attachment_mime(big_zip(), "data.zip", 0, false);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_zip().size()));
}
BENCHMARK(BM_ClassifyZip)->Unit(benchmark::kMicrosecond);

void BM_LibarchiveListing(benchmark::State& state) {
  for (auto _ : state) {
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    archive_read_open_memory(a, big_zip().data(), big_zip().size());
    archive_entry* entry = nullptr;
    std::size_t names = 0;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK)
      names += archive_entry_pathname(entry) != nullptr;
    archive_read_free(a);
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_zip().size()));
}
BENCHMARK(BM_LibarchiveListing)->Unit(benchmark::kMicrosecond);

// 200 pages of text with a link and an open action, written by libqpdf.
const Bytes& long_pdf() {
  static const Bytes pdf = [] {
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper pages(q);
    auto font = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    for (int i = 0; i < 200; ++i) {
      std::string content = "BT /F1 10 Tf 72 760 Td 12 TL";
      for (int line = 0; line < 50; ++line)
        content += " (Page " + std::to_string(i) + " line " + std::to_string(line) + ") '";
      content += " ET";
      auto stream = QPDFObjectHandle::newStream(&q, content);
      auto page = QPDFObjectHandle::parse(
          &q, "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                  font.unparse() + " >> >> /Contents " + stream.unparse() +
                  " /Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A << /S /URI /URI "
                  "(https://example.org/) >> >>] >>");
      pages.addPage(page, false);
    }
    q.getRoot().replaceKey("/OpenAction",
                           QPDFObjectHandle::parse("<< /S /JavaScript /JS (app.alert\\(1\\)) >>"));
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setStaticID(true);
    w.write();
    auto buf = w.getBufferSharedPointer();
    return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }();
  return pdf;
}

void BM_DisarmPdf200Pages(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = vantrel::scan::disarm::disarm_document(long_pdf(), "long.pdf");
    if (!doc) state.SkipWithError("disarm failed");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DisarmPdf200Pages)->Unit(benchmark::kMillisecond);

// The qpdf program rewriting the file: process start and file input and output included.
void BM_QpdfCommand(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-bench-pdf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.pdf", std::ios::binary)
      .write(reinterpret_cast<const char*>(long_pdf().data()),
             static_cast<std::streamsize>(long_pdf().size()));
  const std::string cmd =
      "qpdf '" + (dir / "in.pdf").string() + "' '" + (dir / "out.pdf").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("qpdf failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_QpdfCommand)->Unit(benchmark::kMillisecond);

// What the command does, in this process: load from memory and write to memory.
void BM_LibqpdfLoadWrite(benchmark::State& state) {
  for (auto _ : state) {
    QPDF q;
    q.processMemoryFile("long.pdf", reinterpret_cast<const char*>(long_pdf().data()),
                        long_pdf().size());
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_LibqpdfLoadWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
