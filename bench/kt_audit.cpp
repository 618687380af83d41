// The key-transparency audit of a book of 1,000 contacts whose one change page names 10 of them
// (each looked up, verified, merged and the book saved), against the same change call and the
// 10 lookups made directly: the audit's own cost is the merges, the saves and the bookkeeping.
// The directory double runs on 127.0.0.1.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <optional>

#include "bench_dir.hpp"
#include "vantrel/api/keys/kt_audit.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace {

using namespace vantrel;
using mail::testing::KeyAccount;

constexpr std::size_t kContacts = 1'000;
// The changed contacts are the first ten of `contacts`, so this must not exceed `kContacts`.
constexpr std::size_t kChanged = 10;

// One local directory, a client and verifier bound to it, and an engine whose contact book holds
// the accounts registered there. Both benchmarks use the same instance, so each round of changes
// builds on the lists left by the rounds before. Members are destroyed in reverse order, which
// keeps `dir` and `runtime` alive until the client and engine are gone.
struct AuditWorld {
  vantrel::testing::DirectoryDouble dir;
  rt::Runtime runtime{rt::workers(2)};
  std::shared_ptr<net::KtVerifier> verifier;
  std::optional<net::DirectoryClient> client;
  std::deque<KeyAccount> contacts;
  // The number of the last list each contact published, by the same index as `contacts`.
  std::vector<std::uint64_t> versions;
  std::shared_ptr<mail::SharedContacts> book = std::make_shared<mail::SharedContacts>();
  mail::EngineHandle engine;
  std::filesystem::path root = bench::temp_dir();

  AuditWorld() {
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    auto key = dir.with_kt([](vantrel::testing::KtProver& kt) {
      return net::KtKey{kt.kt_key(), kt.vrf_key()};
    });
    // The verifier is made from the double's own keys and given to the client. The audit later
    // receives this same object, so client and audit share one verified position.
    verifier = net::kt_verifier_new(std::move(key), std::nullopt);
    client.emplace(net::directory_client_set_verifier(
        net::directory_client_with(dir.base_url(), dir.shared_clock(), o).value(), verifier));
    for (std::size_t i = 0; i < kContacts; ++i) {
      // Only the contacts that will change need a second device. Adding 1000 keeps the names
      // equally long, from contact1000 to contact1999.
      contacts.push_back(
          KeyAccount::make("contact" + std::to_string(1000 + i), i < kChanged ? 2 : 1));
      const KeyAccount& a = contacts.back();
      proto::RegisterRequest request;
      request.handle = *proto::HandleText::from(a.handle);
      request.identity_key = a.root->public_key();
      // The first list names device 0 alone, even for a contact that owns two, so that the first
      // change can add the second one.
      request.device_list = a.list(1, {0});
      request.prekeys = a.bundle(0);
      if (!run(net::send_registration(*client, request, signer(a)))) std::abort();
      versions.push_back(1);
      // The book starts from the same list that was just registered, so at the outset it agrees
      // with the directory. Keys are filed by handle, contact records by address text.
      book->keys.write_blocking()->emplace(a.handle, a.key_entry(a.list(1, {0}), {0}));
      book->state.write_blocking()->contacts.emplace(a.text, proto::ContactRecord{});
    }
    auto st = store::open_store(root, store::testing::key_of(0x42).view());
    if (!st) std::abort();
    std::optional<store::Store> holder(std::move(*st));
    mail::EngineInputs in = mail::testing::engine_inputs(holder, dir.shared_clock());
    in.contacts = book;
    engine = *mail::make_delivery_engine(std::move(in));
    if (!net::kt_verifier_advance(*verifier, head())) std::abort();
  }
  ~AuditWorld() {
    // Members outlive the destructor's body, so without this reset the engine would still exist
    // while its folder is deleted. The `error_code` overload keeps a failed removal from throwing
    // out of the destructor.
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime.handle(), std::move(a));
  }
  net::SigningIdentity signer(const KeyAccount& a) const {
    // Device 0 signs because it is in every list published here, whichever of the two shapes is
    // current.
    return net::SigningIdentity{a.devices[0].identity, a.id(0)};
  }
  std::uint64_t head() {
    return dir.with_kt([](vantrel::testing::KtProver& kt) { return kt.epoch(); });
  }
  // The first `kChanged` contacts publish a new list (their second device added or removed);
  // answers the position before.
  std::uint64_t change_some() {
    // Read before anything is published: it is the position from which the callers ask for
    // changes, so a later reading would miss some of the ten.
    const std::uint64_t before = head();
    for (std::size_t i = 0; i < kChanged; ++i) {
      const std::uint64_t v = ++versions[i];
      // Even versions name both devices and odd ones only the first, so consecutive lists always
      // differ. The first call publishes version 2 with devices 0 and 1, the second version 3 with
      // device 0 alone.
      const std::vector<std::size_t> which =
          v % 2 == 0 ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{0};
      if (!run(
              net::publish_device_list(*client, contacts[i].list(v, which), signer(contacts[i])))) {
        std::abort();
      }
    }
    // Done here because callers pause the timer around this method, which keeps the verifier's
    // catching up out of both figures.
    if (!net::kt_verifier_advance(*verifier, before)) std::abort();
    return before;
  }
  std::vector<proto::UserAddress> addresses() const {
    std::vector<proto::UserAddress> out;
    for (const auto& a : contacts) out.push_back(a.address);
    return out;
  }
};

AuditWorld& world() {
  static AuditWorld w;
  return w;
}

void BM_KtAuditOnePageOfTen(benchmark::State& state) {
  AuditWorld& w = world();
  const auto contacts = w.addresses();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<std::uint64_t> position = w.change_some();
    // A fresh outcome each round, so the count tested below belongs to this round alone.
    api::KtAuditOutcome outcome;
    state.ResumeTiming();
    auto r = w.run(api::kt_audit(w.engine, *w.client, w.verifier, contacts, position, outcome));
    if (!r) {
      state.SkipWithError(std::string(proto::error_code(r.error())).c_str());
    } else if (outcome.checked.size() != kChanged) {
      state.SkipWithError(("checked " + std::to_string(outcome.checked.size()) + ", failures " +
                           std::to_string(outcome.failures) + ", replaced " +
                           std::to_string(outcome.replaced.size()) + ", removed " +
                           std::to_string(outcome.removed.size()))
                              .c_str());
    }
  }
  state.counters["contacts"] = static_cast<double>(kContacts);
}
// Real time is measured because this thread mostly waits while the runtime's workers and the
// directory do the work; its own CPU time would leave that out.
BENCHMARK(BM_KtAuditOnePageOfTen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same change page and the ten lookups, checked, nothing merged or saved.
void BM_ChangesCallAndTenLookups(benchmark::State& state) {
  // The version numbers carry on from whatever rounds ran before. The changes made here reach the
  // directory but are not merged into the book.
  AuditWorld& w = world();
  std::vector<std::string> texts;
  for (const auto& a : w.contacts) texts.push_back(a.text);
  std::sort(texts.begin(), texts.end());
  const auto contacts = w.addresses();
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t since = w.change_some();
    state.ResumeTiming();
    // Inside the timing on purpose: choosing the buckets is part of making a changes call.
    auto buckets = net::kt_changes_buckets(contacts);
    auto page = w.run(net::kt_changes_future(*w.client, net::KtChangesRequest{*buckets, since},
                                             w.verifier->key(),
                                             net::kt_verifier_position(*w.verifier), texts));
    if (!page || page->hits.size() != kChanged) state.SkipWithError("changes");
    for (std::size_t i = 0; i < kChanged; ++i) {
      // One lookup at a time, each waited for before the next, over the same ten contacts that
      // `change_some` has just altered.
      auto found =
          w.run(net::lookup_user(*w.client, w.contacts[i].address, std::nullopt, std::nullopt));
      if (!found) state.SkipWithError("lookup");
    }
  }
}
BENCHMARK(BM_ChangesCallAndTenLookups)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
