// The follow-up listing over a mailbox of 100,000 messages in 20,000 conversations with 2,000
// follow-ups, beside one pass over the same mailbox view that builds the message-to-conversation
// map alone (the least any listing must do), in one run. The listing's target: at most 3 times
// the reference.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "vantrel/api/records/follow_up_listing.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace {

using namespace vantrel;
using proto::Id16;

constexpr std::uint32_t kConversations = 20'000;
constexpr std::uint32_t kPerConversation = 5;
constexpr std::uint32_t kFollowUps = 2'000;

Id16 id_of(std::uint32_t n) {
  // Spread over the shards like random ids.
  std::uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull;
  Id16 id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(x >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}

std::string hex(const Id16& id) { return proto::id16_to_hex(id); }

struct World {
  mail::Mailbox box;
  api::records::FollowUpMailboxView view;
  proto::FollowUps follow_ups;

  World() {
    std::vector<proto::MailItem> items;
    items.reserve(kConversations * kPerConversation);
    for (std::uint32_t c = 0; c < kConversations; ++c) {
      const Id16 root = id_of(c * kPerConversation);
      for (std::uint32_t k = 0; k < kPerConversation; ++k) {
        proto::MailItem m;
        m.id = id_of(c * kPerConversation + k);
        m.message_id = m.id;
        m.date = 1'000'000 + c * 10 + k;
        m.origin = k == 0 ? proto::MailOrigin::Sent : proto::MailOrigin::Received;
        // Every tenth conversation got no reply after its first message: those follow-ups show.
        if (k > 0) {
          m.in_reply_to = root;
          m.references = {root};
          if (c % 10 == 0) m.date = 1'000'000 + c * 10 - k;  // older replies
        }
        items.push_back(std::move(m));
      }
    }
    box = mail::new_mailbox({}, std::move(items));
    view.shards = box.shards;
    for (std::uint32_t f = 0; f < kFollowUps; ++f) {
      // Every other one on a conversation answered after it: stale.
      const std::uint32_t c = f * (kConversations / kFollowUps) + (f % 2);
      follow_ups.entries[hex(id_of(c * kPerConversation))] =
          proto::FollowUp{2'000'000 + f, 1, false};
    }
  }
};

World& world() {
  static World w;
  return w;
}

void BM_FollowUpListJob(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto listing = api::records::follow_up_list_job(w.view, w.follow_ups, 1'500'000);
    benchmark::DoNotOptimize(listing);
  }
  const auto listing = api::records::follow_up_list_job(w.view, w.follow_ups, 1'500'000);
  state.counters["shown"] = static_cast<double>(listing.shown.size());
  state.counters["stale"] = static_cast<double>(listing.stale.size());
}
BENCHMARK(BM_FollowUpListJob)->Unit(benchmark::kMillisecond);

// The reference: one pass over the view building the message-to-conversation map.
void BM_ConversationMapAlone(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::unordered_map<Id16, Id16, mail::Id16Hash, mail::Id16Eq> map;
    map.reserve(kConversations * kPerConversation);
    for (const auto& shard : w.view.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) map.emplace(id, mail::conversation_id_of(item));
    }
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_ConversationMapAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
