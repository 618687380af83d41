// "search_messages" through the command registry beside the same search without the command
// layer, on a running session whose mailbox and full-text index hold the search benchmarks'
// generated mail (bench_search_corpus.hpp; VANTREL_BENCH_SEARCH_MESSAGES, default 100,000),
// imported as Internet messages in batches of 1,000 and every index write finished before any
// query. The queries are the two sets of 500 pairs of words (both frequent; frequent and rare),
// each asked once a side, the three sides below taking turns at going first (the first meets the
// query's chunks not yet decrypted), so each side is timed alike.
//   - the command: `{"request":{"query":"a b"}}` invoked as the program's main thread invokes
//     it, waiting for the reply's JSON;
//   - the reference: what the command's search runs, on the same runtime: a blocking job of that
//     runtime awaited from the bench's thread, in it the session's search handle (the index's,
//     over `run_search_query` under the index's mutex) and mail source, `api::search_mail` (the
//     request checked, 201 ids asked, up to 200 hits built from the mailbox and the loaded
//     messages).
//   - the index's query alone: the session index's `matching_ids` for the same text and 201 ids,
//     on the bench's thread.
// The targets: the command's mean at most 1.3 times the reference's; the command's p50 and p95
// at most 1.5 times the index query's. p50, p95 and mean in
// microseconds. Every case runs once (its figures are counters). The store is on the temporary
// directory (run with TMPDIR=/dev/shm).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench_mail_session.hpp"
#include "bench_search_corpus.hpp"
#include "vantrel/api/app/session_search.hpp"
#include "vantrel/api/mail/mail_search.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace {

using namespace vantrel;
using bench::check;
using bench::world;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImportBatch = 1'000;

const bench::SearchCorpus& corpus() {
  static const bench::SearchCorpus c =
      bench::make_search_corpus(bench::search_message_count(100'000));
  return c;
}

std::string mail_date(std::uint64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// `text` in lines of at most about 72 bytes, broken at spaces.
std::string wrapped(const std::string& text) {
  std::string out;
  std::size_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t n = end - at;
    if (line > 0 && line + 1 + n > 72) {
      out += "\n";
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out.append(text, at, n);
    line += n;
    at = end + 1;
  }
  return out + "\n";
}

// Message `m` as a mailbox file's entry: its sender, recipients, date and subject, the body as
// UTF-8 text, and its attachment (a small PDF) when it has one.
std::string mbox_entry(const search::IndexedMessage& m, std::size_t n) {
  std::string to;
  for (const auto& [name, address] : m.recipients)
    to += (to.empty() ? "" : ", ") + ("\"" + name + "\" <" + address + ">");
  std::string e = "From " + m.sender_address + " Mon Jan  1 00:00:00 2024\n";
  e += "From: \"" + m.sender_name + "\" <" + m.sender_address + ">\nTo: " + to +
       "\nSubject: " + m.subject + "\nDate: " + mail_date(m.date) + "\nMessage-ID: <m" +
       std::to_string(n) + "@one.example>\nMIME-Version: 1.0\n";
  const std::string text =
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: 8bit\n\n" +
      wrapped(m.body);
  if (m.attachment_names.empty()) return e + text + "\n";
  e += "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n" + text + "--b1\n" +
       "Content-Type: application/pdf; name=\"" + m.attachment_names[0] +
       "\"\nContent-Disposition: attachment; filename=\"" + m.attachment_names[0] +
       "\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQKJSVFT0YK\n--b1--\n\n";
  return e;
}

// What the command's search runs, without the command layer, awaited on the session's runtime.
rt::awaitable<std::expected<ipc::SearchResults, proto::ErrorKind>> searched(
    api::SessionHandle session, proto::SearchRequest request) {
  std::shared_ptr<search::SearchHandle> handle = api::session_search_handle(*session);
  auto job = [session = std::move(session), handle = std::move(handle),
              request = std::move(request)]() {
    return api::search_mail(*api::session_mail_source(*session), *handle, request);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

struct Bench : bench::MailCommandSession {
  Bench() : MailCommandSession("search-command-bench") {
    const auto& messages = corpus().messages;
    const auto start = Clock::now();
    for (std::size_t from = 0; from < messages.size(); from += kImportBatch) {
      std::string mbox;
      for (std::size_t n = from; n < std::min(messages.size(), from + kImportBatch); ++n)
        mbox += mbox_entry(messages[n], n);
      auto upload = api::import_upload_of(
          true, proto::ByteView(reinterpret_cast<const std::uint8_t*>(mbox.data()), mbox.size()));
      check(upload.has_value() && upload->skipped == 0);
      const std::size_t items = upload->items.size();
      auto counts =
          world().run(api::import_mail(session, std::move(upload->items), std::nullopt, 0));
      check(counts.has_value() && counts->imported == items);
    }
    auto index = api::session_index(*session);
    check(index != nullptr);
    check(index->write_messages().has_value() && index->pending().empty());
    setup_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  double setup_seconds = 0;
};

Bench& bench_world() {
  static Bench* b = new Bench();
  return *b;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void queries(benchmark::State& state, bool rare) {
  auto& b = bench_world();
  const auto asked = bench::search_pairs(corpus(), rare);
  const auto command = [&](const std::string& text) {
    return b.invoke("search_messages", R"({"request":{"query":")" + text + R"("}})");
  };
  const auto reference = [&](const std::string& text) {
    proto::SearchRequest request;
    request.query = text;
    auto found = world().run(searched(b.session, std::move(request)));
    check(found.has_value());
    return std::move(*found);
  };
  std::size_t hits = 0;
  for (auto _ : state) {
    // Both sides warm (the index's reader, the mailbox's thread index), and answering alike.
    for (std::size_t i = 0; i < 50; ++i) {
      const std::string text = asked[i].first + " " + asked[i].second;
      const std::string reply = command(text);
      const auto found = reference(text);
      for (const auto& hit : found.hits) check(reply.find(hit.message_id) != std::string::npos);
    }
    std::vector<double> ours;
    std::vector<double> alone;
    std::vector<double> index_only;
    const auto index = api::session_index(*b.session);
    check(index != nullptr);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const std::string text = asked[i].first + " " + asked[i].second;
      // The three sides in turn, each first (its query's chunks not yet cached by the others)
      // for a third of the queries.
      for (std::size_t k = 0; k < 3; ++k) {
        const auto start = Clock::now();
        switch ((i + k) % 3) {
          case 0:
            benchmark::DoNotOptimize(command(text).size());
            ours.push_back(micros_since(start));
            break;
          case 1: {
            const auto found = reference(text);
            hits += found.hits.size();
            alone.push_back(micros_since(start));
            break;
          }
          default: {
            // The index's query alone, the same 201 ids the search asks for, on the bench's
            // thread.
            auto ids = index->matching_ids(text, {}, ipc::kSearchAskMax);
            index_only.push_back(micros_since(start));
            check(ids.has_value());
          }
        }
      }
    }
    const auto c = bench::query_figures(ours);
    const auto r = bench::query_figures(alone);
    const auto x = bench::query_figures(index_only);
    state.counters["command_p50_us"] = c.p50;
    state.counters["command_p95_us"] = c.p95;
    state.counters["command_mean_us"] = c.mean;
    state.counters["reference_p50_us"] = r.p50;
    state.counters["reference_p95_us"] = r.p95;
    state.counters["reference_mean_us"] = r.mean;
    state.counters["mean_ratio"] = c.mean / r.mean;
    state.counters["p50_ratio"] = c.p50 / r.p50;
    state.counters["index_p50_us"] = x.p50;
    state.counters["index_p95_us"] = x.p95;
    state.counters["command_p50_to_index"] = c.p50 / x.p50;
    state.counters["command_p95_to_index"] = c.p95 / x.p95;
    state.counters["hits_per_query"] = double(hits) / double(asked.size());
  }
  state.counters["setup_s"] = b.setup_seconds;
  state.SetLabel(std::to_string(corpus().messages.size()) + " messages");
}

void BM_SearchTwoFrequentWords(benchmark::State& state) { queries(state, false); }
BENCHMARK(BM_SearchTwoFrequentWords)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SearchFrequentAndRareWord(benchmark::State& state) { queries(state, true); }
BENCHMARK(BM_SearchFrequentAndRareWord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
