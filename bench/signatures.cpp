// The signature and invitation steps on large inputs, each beside its reference:
//   - `apply_signature_blocks` on a 1 MiB body with an enforced organisation block and a
//     disclaimer, to be at most 1.5x of one copy of the body with the two blocks appended.
//   - `calendar_invite_view` of a 512 KiB invitation with 200 attendees, to be at most 1.2x of
//     `parse_calendar_invite` alone.
//   - `signature_image_refs` on a 1 MiB body, to be at most 2x of one ASCII lower-casing pass.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vantrel/api/session/calendar.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/api/signature/images.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kBody = 1 << 20;

// Mail-like HTML: paragraphs, links, a few pictures and nested divs, to 1 MiB.
const std::string& body() {
  static const std::string b = [] {
    std::string s;
    s.reserve(kBody + 512);
    for (int i = 0; s.size() < kBody; ++i) {
      s += "<div><p>Paragraph " + std::to_string(i) +
           " of the message, with <a href=\"https://example.test/x\">a link</a> and text.</p>";
      if (i % 50 == 0) s += "<img src=\"cid:sig-0123456789abcdef.png\" alt=\"logo\">";
      if (i % 97 == 0) s += "<IMG SRC=\"CID:org-logo.png\">";
      s += "</div>\n";
    }
    s.resize(kBody);
    return s;
  }();
  return b;
}

const api::signature::ResolvedSignatures& resolved() {
  static const api::signature::ResolvedSignatures r = [] {
    api::signature::ResolvedSignatures r;
    r.org_block = "<div data-signature=\"org\"><p>Ann Lee, Engineer, Acme</p></div>";
    r.disclaimer_block = "<div data-signature=\"disclaimer\"><p>Confidential.</p></div>";
    r.enforce_org_block = true;
    return r;
  }();
  return r;
}

void BM_AppendBlocksReference(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    std::string out = b;
    out += *resolved().org_block;
    out += *resolved().disclaimer_block;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_AppendBlocksReference)->Unit(benchmark::kMicrosecond);

void BM_ApplySignatureBlocks(benchmark::State& state) {
  const std::string& b = body();
  const std::vector<std::string> to = {"bob@example.test"};
  for (auto _ : state) {
    std::string out = api::signature::apply_signature_blocks(resolved(), b, to, {}, {});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ApplySignatureBlocks)->Unit(benchmark::kMicrosecond);

// 200 attendees, then a description that fills the file to 512 KiB.
const std::string& invitation() {
  static const std::string f = [] {
    std::string s =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VEVENT\r\nUID:bench-1@example.test\r\nDTSTAMP:20260101T000000Z\r\n"
        "DTSTART;TZID=Europe/Berlin:20260105T090000\r\nDTEND:20260105T100000Z\r\n"
        "SUMMARY:Quarterly planning\r\nLOCATION:Hall 2\r\nRRULE:FREQ=MONTHLY\r\n"
        "ORGANIZER;CN=Ann Lee:mailto:ann@example.test\r\n";
    for (int i = 0; i < 200; ++i) {
      s += "ATTENDEE;CN=Person " + std::to_string(i) + ";PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:p" +
           std::to_string(i) + "@example.test\r\n";
    }
    const std::string tail = "END:VEVENT\r\nEND:VCALENDAR\r\n";
    s += "DESCRIPTION:";
    const std::size_t target = 512 * 1024 - tail.size() - 2;
    while (s.size() < target) {
      s += "\r\n ";  // a folded line of the description
      s.append(std::min<std::size_t>(70, target - s.size()), 'd');
    }
    s += "\r\n" + tail;
    return s;
  }();
  return f;
}

void BM_ParseCalendarInviteReference(benchmark::State& state) {
  const std::string& f = invitation();
  for (auto _ : state) {
    auto invite = mail::parse_calendar_invite(f);
    benchmark::DoNotOptimize(invite);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_ParseCalendarInviteReference)->Unit(benchmark::kMicrosecond);

void BM_CalendarInviteView(benchmark::State& state) {
  const std::string& f = invitation();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(f.data()),
                                            f.size());
  for (auto _ : state) {
    auto view = api::calendar_invite_view(0, bytes);
    if (!view || view->attendees.size() != 200) state.SkipWithError("no view");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_CalendarInviteView)->Unit(benchmark::kMicrosecond);

void BM_AsciiLowerReference(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    std::string lower = b;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    benchmark::DoNotOptimize(lower);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_AsciiLowerReference)->Unit(benchmark::kMicrosecond);

void BM_SignatureImageRefs(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto refs = api::signature::signature_image_refs(b);
    if (refs.size() != 2) state.SkipWithError("refs");
    benchmark::DoNotOptimize(refs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SignatureImageRefs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
