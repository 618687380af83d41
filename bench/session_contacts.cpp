// Contact notes at their full size: one note set, checked and encoded, beside the encoding alone;
// a persistence run of the contacts beside the book's save alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_contacts.hpp"

#include "vantrel/api/contacts/contact_notes.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/delivery/status_task.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/testing/session_world.hpp"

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

// One persistence run after one change in a book of 1,000 contacts of four devices each (the
// peer tables, the watch list, the book's save and its follow-ups), beside the book's save job
// alone after the same change, in one session on a store in the temporary directory (tmpfs:
// TMPDIR=/dev/shm), presence and the directory off.
namespace persist {

constexpr std::size_t kContacts = 1'000;
constexpr std::size_t kDevices = 4;

vantrel::testing::SessionWorld& world() {
  static vantrel::testing::SessionWorld w;
  return w;
}

struct Running {
  api::SessionHandle session;
  std::vector<std::string> texts;
  std::uint64_t run = 0;
};

// The session of an account whose book holds the contacts, each device with a key of its own.
Running& running() {
  static Running r = [] {
    auto account = world().unlock("persist");
    Running out;
    mail::ContactKeyBook book;
    mail::ContactsState state;
    for (std::size_t c = 0; c < kContacts; ++c) {
      auto made = vantrel::bench::bench_contact(
          c, kDevices,
          [](std::size_t, std::size_t) {
            return crypto::generate_identity_key().value().public_key();
          },
          true);
      state.contacts.emplace(made.text, proto::ContactRecord{});
      out.texts.push_back(made.text);
      book.emplace(made.handle, std::move(made.entry));
    }
    auto saved = api::with_account_store(account, [&](store::Store& st) -> api::KindResult<bool> {
      return mail::save_contact_book(st, book, state).has_value();
    });
    if (!saved || !*saved) std::abort();
    auto session = world().start(account);
    if (!session) std::abort();
    out.session = std::move(*session);
    return out;
  }();
  return r;
}

// One change: the contact's block toggled, in the book only (the save hook is not called).
void change_one(Running& r, std::size_t n) {
  auto state = r.session->contact_records->state.write_blocking();
  const std::string& text = r.texts[n % r.texts.size()];
  if (!state->book.blocked.erase(text)) state->book.blocked.insert(text);
}

}  // namespace persist

void BM_ContactsPersistRun(benchmark::State& state) {
  auto& r = persist::running();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    persist::change_one(r, n++);
    state.ResumeTiming();
    persist::world().run(api::contacts_persist_task(r.session->contacts_state, ++r.run));
  }
}
BENCHMARK(BM_ContactsPersistRun)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ContactBookSaveAlone(benchmark::State& state) {
  auto& r = persist::running();
  const mail::EngineHandle engine = api::session_engine(*r.session);
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    persist::change_one(r, n++);
    state.ResumeTiming();
    auto saved = persist::world().run(mail::save_contacts_from_key_book(engine));
    if (!saved.outcome) std::abort();
  }
}
BENCHMARK(BM_ContactBookSaveAlone)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
