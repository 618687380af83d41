// Indexing mail into the full-text index, beside the engine's own indexing of the same texts:
//   - 5,000 messages (a subject, about 600 bytes of body, a sender, two recipients, one
//     attachment name in one message of four), added and committed once into an index in memory,
//     through the index's analyzers and document (one replace by id per message);
//   - the reference: the same texts as the same fields through a plain writer with the engine's
//     `StandardAnalyzer`, each added without a replace, committed once (the id stored, no
//     numeric, address or attachment-mark fields).
// Both report documents per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "index/analyzers.hpp"
#include "index/search_index.hpp"

namespace {

using namespace vantrel;
using Lucene::newLucene;

// Sizes the corpus and the item counts of both benchmarks, so their rates stay comparable. Ids
// hold the number in two bytes, so values above 65,536 would repeat ids.
constexpr int kMessages = 5000;

// Built on the first call and kept for the whole run. Both benchmarks call it before their loops,
// so making the texts is never timed.
const std::vector<search::IndexedMessage>& corpus() {
  static const std::vector<search::IndexedMessage> messages = [] {
    const std::vector<std::string> words = {"meeting",
                                            "report",
                                            "Quartal",
                                            "budget",
                                            "caf\xc3\xa9",
                                            "review",
                                            "draft",
                                            "release",
                                            "schedule",
                                            "\xc3\xbc"
                                            "ber",
                                            "invoice",
                                            "project",
                                            "design",
                                            "customer",
                                            "server",
                                            "deadline",
                                            "update",
                                            "weekly",
                                            "numbers",
                                            "travel",
                                            "contract"};
    // A fixed seed gives both sides and repeated runs the same texts; adding, removing or
    // reordering draws changes every message after that point.
    std::mt19937 rng(79);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    // Whole words are appended until the length is reached, so a text can run over: asked for 40
    // bytes, it may stand at 39 and take an eight-byte word and ". ", ending at 49. About one word
    // in nine closes a sentence.
    const auto sentence = [&](std::size_t bytes) {
      std::string s;
      while (s.size() < bytes) {
        s += words[pick(rng)];
        s += (rng() % 9 == 0) ? ". " : " ";
      }
      return s;
    };
    std::vector<search::IndexedMessage> out;
    for (int n = 0; n < kMessages; ++n) {
      search::IndexedMessage m;
      // High byte first: message 4,999 is 0x1387, so the bytes are 0x13 and 0x87. Ids must differ,
      // since the index replaces by id and a repeat would take the earlier message's place.
      m.message_id[0] = static_cast<std::uint8_t>(n >> 8);
      m.message_id[1] = static_cast<std::uint8_t>(n);
      m.subject = sentence(40);
      m.body = sentence(600);
      m.sender_name = "Sender " + std::to_string(n % 50);
      m.sender_address = "sender" + std::to_string(n % 50) + "@one.example";
      // The second recipient has no display name, so empty text goes through both sides too.
      m.recipients = {{"Team Lead", "lead@two.example"},
                      {"", "list" + std::to_string(n % 7) + "@three.example"}};
      if (n % 4 == 0) m.attachment_names = {"attachment-" + std::to_string(n) + ".pdf"};
      m.date = 1'700'000'000 + static_cast<std::uint64_t>(n);
      // Codes 0 to 7 in turn, 625 messages each.
      m.folder_code = static_cast<std::uint64_t>(n % 8);
      out.push_back(std::move(m));
    }
    return out;
  }();
  return messages;
}

void BM_IndexMessages(benchmark::State& state) {
  const auto& messages = corpus();
  for (auto _ : state) {
    // A fresh index each iteration; a kept one would hold the same ids from the second pass on,
    // and the adds would replace existing documents. Opening it is part of the measured time.
    auto idx = search::index::open_index_in(newLucene<Lucene::RAMDirectory>(),
                                            search::search_limits().memory_budget,
                                            search::search_limits().cache_capacity);
    if (!idx) {
      state.SkipWithError(idx.error().text.c_str());
      return;
    }
    for (const auto& m : messages) {
      if (!search::index_add_documents(*idx, m)) {
        state.SkipWithError("add failed");
        return;
      }
    }
    if (!search::index_commit(*idx)) state.SkipWithError("commit failed");
  }
  // Three iterations, for example, count as 15,000 documents, which the library divides by the
  // elapsed time.
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_IndexMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_IndexStandardAnalyzerReference(benchmark::State& state) {
  const auto& messages = corpus();
  const auto text = [](std::string_view s) { return search::index::to_engine_text(s); };
  for (auto _ : state) {
    // `true` creates a new index, and the unlimited field length keeps the writer from cutting off
    // long texts.
    auto writer = newLucene<Lucene::IndexWriter>(
        newLucene<Lucene::RAMDirectory>(),
        newLucene<Lucene::StandardAnalyzer>(Lucene::LuceneVersion::LUCENE_30), true,
        Lucene::IndexWriter::MaxFieldLengthUNLIMITED);
    writer->setRAMBufferSizeMB(32.0);
    for (const auto& m : messages) {
      auto doc = newLucene<Lucene::Document>();
      const auto add = [&doc](const wchar_t* name, const Lucene::String& value) {
        doc->add(newLucene<Lucene::Field>(name, value, Lucene::Field::STORE_NO,
                                          Lucene::Field::INDEX_ANALYZED));
      };
      // The id is kept as one unanalyzed term, with its text taken from the index's own id term.
      doc->add(newLucene<Lucene::Field>(L"id", search::index::id_term(m.message_id)->text(),
                                        Lucene::Field::STORE_YES,
                                        Lucene::Field::INDEX_NOT_ANALYZED_NO_NORMS));
      add(L"subject", text(m.subject));
      add(L"body", text(m.body));
      // Fields added under one name are indexed together, so name and address are both searchable
      // as "from"; "to" gets four values the same way.
      add(L"from", text(m.sender_name));
      add(L"from", text(m.sender_address));
      for (const auto& [name, address] : m.recipients) {
        add(L"to", text(name));
        add(L"to", text(address));
      }
      for (const auto& name : m.attachment_names) add(L"attachment", text(name));
      writer->addDocument(doc);
    }
    // Commit and close are inside the loop, so writing out the buffered documents counts in the
    // reference's time.
    writer->commit();
    writer->close();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_IndexStandardAnalyzerReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
