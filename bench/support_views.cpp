// Support tickets: folding 1,000 tickets of 20 items each into their views, beside the floor of
// that work, sorting the same 20,000 items by time alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vantrel/api/support/ticket_views.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kTickets = 1000;
constexpr std::size_t kItemsPerTicket = 20;
const std::string kDesk = "help.aaaa-bbbb-cccc";
const std::string kUser = "uma.dddd-eeee-ffff";

// Each ticket: the user's opening, then support and user taking turns (messages, a waiting and a
// resolved status, a rating), the times shuffled between tickets.
const std::vector<api::support::SupportItem>& items() {
  static const std::vector<api::support::SupportItem> all = [] {
    std::vector<api::support::SupportItem> out;
    out.reserve(kTickets * kItemsPerTicket);
    std::mt19937_64 random(157);
    for (std::size_t t = 0; t < kTickets; ++t) {
      const std::uint64_t opened = 1'800'000'000 + random() % 1'000'000;
      for (std::size_t i = 0; i < kItemsPerTicket; ++i) {
        api::support::SupportItem item;
        const bool user = i % 2 == 0;
        item.from = user ? kUser : kDesk;
        item.from_name = user ? "Uma" : "Help desk";
        item.outgoing = user;
        item.read = i % 3 != 0;
        item.at = opened + i * 60;
        item.message_id[0] = static_cast<std::uint8_t>(t >> 8);
        item.message_id[1] = static_cast<std::uint8_t>(t);
        item.message_id[2] = static_cast<std::uint8_t>(i);
        item.part.ticket[0] = static_cast<std::uint8_t>(t >> 8);
        item.part.ticket[1] = static_cast<std::uint8_t>(t);
        item.text = "Line " + std::to_string(i);
        if (i == 0) {
          item.part.step = proto::OpenStep{"Ticket " + std::to_string(t), proto::Severity::Normal,
                                           proto::Category::Delivery, std::nullopt};
        } else if (i == 7) {
          item.part.step = proto::StatusStep{proto::TicketStatus::WaitingOnUser};
        } else if (i == 17) {
          item.part.step = proto::StatusStep{proto::TicketStatus::Resolved};
        } else if (i == 18) {
          item.part.step = proto::RatingStep{4, "thanks"};
        } else {
          item.part.step = proto::MessageStep{};
        }
        out.push_back(std::move(item));
      }
    }
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }();
  return all;
}

void BM_BuildTicketViews(benchmark::State& state) {
  const auto& all = items();
  for (auto _ : state) {
    auto views = api::support::build_ticket_views({kDesk, false}, all);
    if (views.size() != kTickets) state.SkipWithError("tickets lost");
    benchmark::DoNotOptimize(views);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BuildTicketViews);

void BM_SortByTimeFloor(benchmark::State& state) {
  const auto& all = items();
  for (auto _ : state) {
    std::vector<api::support::SupportItem> copy = all;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_SortByTimeFloor);

}  // namespace

BENCHMARK_MAIN();
