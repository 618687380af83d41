// Mail HTML: sanitize_html on a 1 MiB newsletter-like mail (tables, inline styles, links,
// images, lists) beside gumbo's div-fragment parse of the same bytes; our tokenizer and tree
// builder alone on it; and the slowest bounded input (formatting elements reopened in every
// block) at 1 MiB. Beside one sanitize_html: rendering a received body (three sanitiser passes
// and a link scan), the message's link list, the plain text beside the tokenizer alone, and one
// link check of an internationalised host beside parsing its URL.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "vantrel/proto/text/url.hpp"
#include "vantrel/scan/html/conversion.hpp"
#include "vantrel/scan/html/parser.hpp"
#include "vantrel/scan/html/render.hpp"
#include "vantrel/scan/html/sanitizer.hpp"
#include "vantrel/scan/html/tokenizer.hpp"
#include "vantrel/scan/links/links.hpp"

namespace {

using namespace vantrel::scan::html;

// The mail is built once, on the first call, and later calls return the same string by reference,
// so every benchmark that asks for it works on identical bytes. Callers fetch it before their
// timed loop, which keeps the building out of the figures.
const std::string& newsletter() {
  static const std::string text = [] {
    std::string s =
        "<!DOCTYPE html><html><head><meta charset=utf-8><title>Weekly news</title>"
        "<style>.x{color:red}</style></head><body style=\"margin:0;background-color:#f4f4f4\">";
    // The size is tested before a block is added, so the text ends past 1,048,576 bytes by less
    // than one block, plus the closing tags added after the loop. Rates must therefore use the
    // real size and not 1 MiB.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      // The number goes into the heading, the link, the image address and the alt text, so no two
      // blocks are byte for byte the same.
      const std::string n = std::to_string(i);
      s +=
          "<table role=presentation width=\"100%\" cellpadding=0 cellspacing=0 border=0 "
          "style=\"background-color:#ffffff;font-family:Helvetica,Arial,sans-serif\"><tr>"
          "<td class=\"col\" style=\"padding:12px 24px;color:#333333;font-size:15px;line-height:22px\">"
          "<h2 style=\"font-weight:bold;color:#111\">Story " +
          n +
          ": what happened this week</h2>"
          "<p style=\"margin:0 0 12px 0\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
          "eiusmod tempor incididunt ut labore et dolore magna aliqua &amp; more &mdash; read on.</p>"
          "<a href=\"https://news.example.com/story/" +
          n +
          "?utm_source=mail&amp;utm_medium=email\" "
          "style=\"color:#0066cc;text-decoration:underline\" target=\"_blank\">Read the full story</a>"
          "<img src=\"https://cdn.example.com/img/" +
          n + ".jpg\" width=600 height=300 alt=\"Picture " + n +
          "\" style=\"display:block;border:0\"><ul style=\"padding-left:20px\"><li>First point</li>"
          "<li><b>Second</b> point with <i>emphasis</i></li><li>Third point</li></ul></td></tr></table>\n";
    }
    return s + "</body></html>";
  }();
  return text;
}

void BM_SanitizeNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  for (auto _ : state) {
    // The result dies at the end of each pass, so freeing it is part of the measured time, as it
    // is for gumbo's tree below.
    auto out = sanitize_html(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_SanitizeNewsletter)->Unit(benchmark::kMillisecond);

void BM_GumboFragmentNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  // The defaults are copied because the library's own options object is constant. With a div as
  // context, gumbo parses the bytes as the content of a div instead of as a whole document.
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    // The tree must be released with the same options it was made with, since they carry the
    // allocator. Without this call each pass would leak a whole parse tree.
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_GumboFragmentNewsletter)->Unit(benchmark::kMillisecond);

void BM_ParseNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  for (auto _ : state) {
    Document doc = parse_fragment(html);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ParseNewsletter)->Unit(benchmark::kMillisecond);

// Counts tokens and drops them, so that the tokenizer has a receiver and its work an observable
// result, at the price of one virtual call per token.
struct CountingSink final : TokenSink {
  std::size_t tokens = 0;
  void on_token(Token&) override { ++tokens; }
};

void BM_TokenizeNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  for (auto _ : state) {
    // Tokenizer and sink are new in each pass: a run starts at the first byte and the count at
    // zero.
    Tokenizer tokenizer(html);
    tokenizer.set_standalone(true);
    CountingSink sink;
    tokenizer.run(sink);
    benchmark::DoNotOptimize(sink.tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_TokenizeNewsletter)->Unit(benchmark::kMillisecond);

// Each block leaves its b element open when the div closes. Under the HTML parsing rules such an
// element is opened again in the next block, so in the third block the elements with id 0 and 1
// come back before id 2 is added. The ids matter: the standard keeps at most three identical
// formatting elements, and different attributes make them all distinct.
void BM_SanitizeReopenedFormatting(benchmark::State& state) {
  std::string html;
  // A block is 19 bytes plus the digits of its number, which gives about 44,000 blocks.
  for (int i = 0; html.size() < (1u << 20); ++i)
    html += "<div><b id=" + std::to_string(i) + ">x</div>";
  for (auto _ : state) {
    auto out = sanitize_html(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_SanitizeReopenedFormatting)->Unit(benchmark::kMillisecond);

}  // namespace

// This function and those after it stand outside the unnamed namespace but still see newsletter()
// and the names of vantrel::scan::html, because an unnamed namespace is visible in the scope
// around it.
void BM_RenderNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  // Nothing is put into the image set, so the figure is for a body rendered without inline images.
  const InlineImages images;
  for (auto _ : state) {
    auto out = render_received_html(html, images);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_RenderNewsletter)->Unit(benchmark::kMillisecond);

void BM_MessageLinksNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  for (auto _ : state) {
    auto out = vantrel::scan::links::scan_message_links(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_MessageLinksNewsletter)->Unit(benchmark::kMillisecond);

void BM_PlainTextNewsletter(benchmark::State& state) {
  const std::string& html = newsletter();
  for (auto _ : state) {
    auto out = html_to_plain_text(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_PlainTextNewsletter)->Unit(benchmark::kMillisecond);

// "bücher-straße.example" with Cyrillic letters in a second label.
constexpr std::string_view kIdnUrl =
    "https://b\xC3\xBC"
    "cher-stra\xC3\x9F"
    "e.\xD0\xB0\xD1\x80\xD1\x80l\xD0\xB5.example/p";

// The link is built before the loop, so copying the URL is not timed. Its second string is a host
// other than the one in the URL, and the URL's second label mixes Cyrillic letters with a Latin l.
void BM_CheckIdnLink(benchmark::State& state) {
  const vantrel::scan::links::Link link{std::string(kIdnUrl), "shop.example"};
  for (auto _ : state) {
    auto r = vantrel::scan::links::check_link(link);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CheckIdnLink);

// Parses the same URL as the link check above, so the gap between the two figures is what the
// check costs beyond one parse. No byte rate is set, as the time per call is what counts.
void BM_ParseIdnUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vantrel::proto::Url::parse(kIdnUrl);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseIdnUrl);

BENCHMARK_MAIN();
