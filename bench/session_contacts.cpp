// Contact notes at their full size: one note set, checked and encoded, beside the encoding alone.

#include <benchmark/benchmark.h>

#include <string>

#include "vantrel/api/contacts/contact_notes.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace {

using namespace vantrel;

proto::ContactNotes full_notes() {
  proto::ContactNotes notes;
  for (int i = 0; i < 5'000; ++i) {
    notes.entries.emplace("user" + std::to_string(i) + ".abcd-efgh-jkmn",
                          proto::ContactNote{"Nick " + std::to_string(i),
                                             "A line of notes\n\tand another", 1'000u + i});
  }
  return notes;
}

void BM_NoteSetCheckedAndEncoded(benchmark::State& state) {
  proto::ContactNotes notes = full_notes();
  std::uint64_t now = 2'000'000;
  for (auto _ : state) {
    auto set = api::set_contact_note(notes, "user42.abcd-efgh-jkmn", "  Nick  ", "notes\n", ++now);
    auto checked = proto::validate_contact_notes(notes);
    auto bytes = proto::encode_contact_notes(notes);
    benchmark::DoNotOptimize(set);
    benchmark::DoNotOptimize(checked);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_NoteSetCheckedAndEncoded)->Unit(benchmark::kMicrosecond);

void BM_NotesEncodedAlone(benchmark::State& state) {
  const proto::ContactNotes notes = full_notes();
  for (auto _ : state) {
    auto bytes = proto::encode_contact_notes(notes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_NotesEncodedAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
