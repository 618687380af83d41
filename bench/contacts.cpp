// Contact requests: the proof-of-work solver's hash rate beside a loop of the same derive_key
// calls over the same 32 + address + 8 bytes, and the admission of a 20-bit proof-of-work
// request against a book of 5,000 contacts and 200 invites beside the card check and one
// proof-of-work hash alone (the card's hybrid signature dominates both).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>

#include "support/contact_people.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

constexpr std::uint64_t kNow = 1'700'000'000;

const testing::Person& sender() {
  static const testing::Person p = testing::Person::make("sender");
  return p;
}
const testing::Person& recipient() {
  static const testing::Person p = testing::Person::make("recipient");
  return p;
}

// Hashes per second of the solver: each solve tries counter + 1 hashes.
void BM_SolvePow(benchmark::State& state) {
  std::uint64_t hashes = 0;
  int n = 0;
  for (auto _ : state) {
    const auto counter =
        crypto::solve_pow(sender().card, "note " + std::to_string(n++), recipient().address, 20);
    if (!counter) std::abort();
    hashes += *counter + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(hashes));
}
BENCHMARK(BM_SolvePow)->Unit(benchmark::kMillisecond);

// The same work as plain derive_key calls, one per counter.
void BM_DeriveKeyLoop(benchmark::State& state) {
  const auto digest = *crypto::request_digest(sender().card, "note");
  const std::string text = recipient().text;
  const proto::ByteView address(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    auto out = crypto::blake3_derive_key_parts(
        "vantrel/v1/pow", {proto::ByteView(digest), address, proto::ByteView(le)});
    benchmark::DoNotOptimize(out);
    ++counter;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(counter));
}
BENCHMARK(BM_DeriveKeyLoop);

ContactsState large_book() {
  ContactsState s;
  const proto::ContactRecord record = sender().record();
  for (int i = 0; i < 5'000; ++i) {
    s.contacts.emplace("contact" + std::to_string(i) + ".0000-0000-0000", record);
  }
  for (std::uint8_t i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 16> key{i, 1};
    s.book.invites.push_back({proto::WipedArray<16>(key), kNow + 86'400});
  }
  s.book.pow = {20, 20, kNow - 1'000'000};
  return s;
}

void BM_AdmitPow20(benchmark::State& state) {
  ContactsState book = large_book();
  const auto counter = crypto::solve_pow(sender().card, "hello", recipient().address, 20);
  const auto request = *proto::make_contact_request(
      sender().card, "hello", proto::ContactProof{proto::ProofOfWorkCounter{*counter}});
  for (auto _ : state) {
    auto r =
        admit_contact_request_now(book, request, recipient().address, recipient().digest, 20, kNow);
    if (!r || *r != Admission::Pending) std::abort();
  }
}
BENCHMARK(BM_AdmitPow20)->Unit(benchmark::kMicrosecond);

void BM_CardCheckAndOneHash(benchmark::State& state) {
  const std::string text = recipient().text;
  for (auto _ : state) {
    auto v = verify_signed_card(sender().card);
    if (!v) std::abort();
    auto digest = crypto::request_digest(sender().card, "hello");
    benchmark::DoNotOptimize(crypto::request_pow_hash(*digest, text, 7));
  }
}
BENCHMARK(BM_CardCheckAndOneHash)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
