// Mail files: write_export_rfc822 of a message with a 1 MiB attachment beside GMime writing the
// same message, ready-built, to a memory stream; split_mbox of 5,000 messages (50 MiB) beside
// GMime's mbox parser walking the same bytes; read_content_lines of 512 KiB beside splitting the
// same text at line feeds.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "vantrel/mail/export/content_lines.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"

namespace {

using namespace vantrel;

// Fills n bytes from a linear congruential generator, so a given seed yields the same attachment
// on each run. Unsigned arithmetic wraps at 32 bits by definition, which the recurrence relies on.
proto::Bytes pseudo_random(std::size_t n, std::uint32_t seed) {
  proto::Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates. Seed 7 becomes 1025555898 after one step, and its top byte is 61.
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// The number i varies only the subject and the date. Alice and Bob carry no address of their own,
// Carol does; the GMime baseline spells out the addresses for sample(0), so a change here must be
// repeated there.
mail::ExportMessage sample(int i) {
  mail::ExportMessage m;
  m.from = {"alice", "Alice Example", std::nullopt};
  m.to = {{"bob", "Bob", std::nullopt}, {"carol", "Carol", std::string("carol@example.org")}};
  m.subject = "Quarterly figures " + std::to_string(i);
  m.date = 1700000000 + i;
  m.references = {proto::Id16{1}, proto::Id16{2}};
  return m;
}

// Built on the first call and then shared, so both writers encode identical attachment bytes.
const std::vector<mail::ExportAttachment>& one_mib() {
  static const std::vector<mail::ExportAttachment> a = {
      {"figures.bin", "application/octet-stream", pseudo_random(1 << 20, 7)}};
  return a;
}

// Plain ASCII with short lines, which lets the baseline label both bodies as 7bit.
const mail::ExportBodies kBodies{"Hello Bob,\nthe figures are attached.\n",
                                 "<p>Hello Bob,</p><p>the figures are attached.</p>"};

void BM_WriteExportAttachment(benchmark::State& state) {
  const auto m = sample(0);
  std::size_t written = 0;
  for (auto _ : state) {
    auto out = mail::write_export_rfc822(proto::Id16{9}, m, kBodies, one_mib(), "x.invalid");
    // A failed export leaves 0 here, so it shows in the "written" counter, which keeps the last
    // iteration's size.
    written = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["written"] = static_cast<double>(written);
  // Throughput counts the 1,048,576 raw attachment bytes, not the longer base64 output. The GMime
  // baseline counts the same way, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}
BENCHMARK(BM_WriteExportAttachment)->Unit(benchmark::kMillisecond);

// The baseline: the same message built once with GMime's own calls (headers, the alternative
// of text and HTML, the attachment as base64), then only written to a memory stream, with no
// copy out of it (the writer under test hands back its text directly). "written" shows the two
// produce the same bytes but for a few header lines.
GMimePart* baseline_part(const char* type, const char* subtype, std::string_view bytes,
                         GMimeContentEncoding encoding) {
  GMimePart* part = g_mime_part_new_with_type(type, subtype);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  // DEFAULT says the stream holds unencoded bytes; the encoding set on the part below is applied
  // when the message is written.
  GMimeDataWrapper* content =
      g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, content);
  g_mime_part_set_content_encoding(part, encoding);
  // The part and the wrapper keep references of their own, so the local ones are dropped here. The
  // caller owns the returned part.
  g_object_unref(content);
  g_object_unref(stream);
  return part;
}

void BM_GMimeWriteBuilt(benchmark::State& state) {
  g_mime_init();
  const auto& data = one_mib()[0].data;
  GMimeMessage* message = g_mime_message_new(FALSE);
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, "Alice Example", "alice@x.invalid");
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, "Bob", "bob@x.invalid");
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, "Carol", "carol@example.org");
  g_mime_message_set_subject(message, "Quarterly figures 0", "utf-8");
  // The hex form of the id given to the writer under test, Id16{9}: 09 first, then zeros.
  g_mime_message_set_message_id(message, "09000000000000000000000000000000@x.invalid");
  GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
  GMimePart* text = baseline_part("text", "plain", kBodies.text, GMIME_CONTENT_ENCODING_7BIT);
  GMimePart* html = baseline_part("text", "html", kBodies.html, GMIME_CONTENT_ENCODING_7BIT);
  // Text goes before HTML because multipart/alternative lists the preferred form last. Adding a
  // part takes a new reference, so the local ones still have to be released after the loop.
  g_mime_multipart_add(alternative, GMIME_OBJECT(text));
  g_mime_multipart_add(alternative, GMIME_OBJECT(html));
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_add(mixed, GMIME_OBJECT(alternative));
  GMimePart* attachment =
      baseline_part("application", "octet-stream",
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    GMIME_CONTENT_ENCODING_BASE64);
  g_mime_part_set_filename(attachment, "figures.bin");
  g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
  g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
  GMimeFormatOptions* options = g_mime_format_options_new();
  // Asks for CRLF line ends, which affect the size compared: 1 MiB becomes 1,398,104 base64
  // characters, about 18,400 lines at 76 each, with one extra byte per line.
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  std::size_t written = 0;
  for (auto _ : state) {
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(message), options, out);
    // The array belongs to the stream, so its length and data are used before the stream is
    // released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    written = bytes->len;
    benchmark::DoNotOptimize(bytes->data);
    g_object_unref(out);
  }
  state.counters["written"] = static_cast<double>(written);
  g_mime_format_options_free(options);
  for (GMimePart* p : {text, html, attachment}) g_object_unref(p);
  g_object_unref(alternative);
  g_object_unref(mixed);
  g_object_unref(message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}
BENCHMARK(BM_GMimeWriteBuilt)->Unit(benchmark::kMillisecond);

const std::string& big_mbox() {
  static const std::string mbox = [] {
    std::string out;
    const std::vector<mail::ExportAttachment> small = {
        {"part.bin", "application/octet-stream", pseudo_random(7000, 3)}};
    for (int i = 0; i < 5000; ++i) {
      // The cast wraps, so ids repeat every 256 messages (message 256 gets 0 again); subject and
      // date still differ for each.
      const auto eml = mail::write_export_rfc822(proto::Id16{static_cast<std::uint8_t>(i)},
                                                 sample(i), kBodies, small, "x.invalid");
      mail::append_mbox_message(out, *eml, 1700000000 + i);
    }
    return out;
  }();
  return mbox;
}

// Borrows the string's bytes without copying; the view is valid only while the string lives
// unchanged.
proto::ByteView view_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void BM_SplitMbox(benchmark::State& state) {
  const std::string& mbox = big_mbox();
  for (auto _ : state) {
    auto split = mail::split_mbox(view_of(mbox));
    benchmark::DoNotOptimize(split);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mbox.size()));
}
BENCHMARK(BM_SplitMbox)->Unit(benchmark::kMillisecond);

void BM_GMimeMboxWalk(benchmark::State& state) {
  g_mime_init();
  const std::string& mbox = big_mbox();
  for (auto _ : state) {
    // A parser is used up once it reaches the end, so each pass makes a new one. The memory stream
    // takes its own copy of the mailbox, and that copy is part of the measured time.
    GMimeStream* in = g_mime_stream_mem_new_with_buffer(mbox.data(), mbox.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(in);
    // Without this the parser expects a single message and would not divide the text at the "From
    // " lines.
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    std::size_t n = 0;
    while (!g_mime_parser_eos(parser)) {
      GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
      // Ends the walk when no message can be built, instead of relying on the end-of-stream test
      // alone.
      if (m == nullptr) break;
      ++n;
      g_object_unref(m);
    }
    benchmark::DoNotOptimize(n);
    g_object_unref(parser);
    g_object_unref(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mbox.size()));
}
BENCHMARK(BM_GMimeMboxWalk)->Unit(benchmark::kMillisecond);

const std::string& calendar_text() {
  static const std::string text = [] {
    std::string out;
    // The size is tested before each turn, which adds two properties of roughly 240 bytes
    // together. Stopping 400 short of the limit leaves room for that last turn, so the text stays
    // within the maximum.
    for (int i = 0; out.size() < mail::kContentTextMaxBytes - 400; ++i) {
      // The comma in the name makes the parameter value need quotes.
      mail::write_content_line(out, "ATTENDEE",
                               {{"CN", mail::quote_param_value("Doe, Person " + std::to_string(i))},
                                {"ROLE", "REQ-PARTICIPANT"},
                                {"PARTSTAT", "NEEDS-ACTION"}},
                               "mailto:person" + std::to_string(i) + "@example.org");
      // The comma and semicolon need escaping, and the 80 x's make the line long enough to fold,
      // so the reader has to undo both.
      mail::write_content_line(out, "DESCRIPTION", {},
                               mail::escape_text("A longer text, folded; line " +
                                                 std::string(80, 'x') + std::to_string(i)));
    }
    return out;
  }();
  return text;
}

void BM_ReadContentLines(benchmark::State& state) {
  const std::string& text = calendar_text();
  for (auto _ : state) {
    auto lines = mail::read_content_lines(text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadContentLines)->Unit(benchmark::kMicrosecond);

// The baseline: the same text split at line feeds into owned lines.
void BM_SplitLines(benchmark::State& state) {
  const std::string& text = calendar_text();
  for (auto _ : state) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a line feed runs to the end of the text: for "a\nb" the second search
      // finds nothing, end becomes 3 and start 4, which ends the loop. A closing line feed adds no
      // empty line.
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text, start, end - start);
      start = end + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
