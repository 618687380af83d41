// The organisation's seat list of 1,024 sponsorships: decoding the service's body and building
// every seat's view (state, claimant and grant expiry looked up in a sponsor state holding 1,024
// invitations and 1,024 grants, prices) beside decoding the same body alone, in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/billing/billing.hpp"

namespace {

using namespace vantrel;

proto::Id16 id_of(std::uint32_t i) {
  proto::Id16 id{};
  for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
  return id;
}

struct Seats {
  proto::Bytes body;
  proto::SponsorState known;
  Seats() {
    proto::SponsorshipList list;
    for (std::uint32_t i = 0; i < proto::kSponsorshipsMax; ++i) {
      // Listed in another order than the invitations, as a service's list may be.
      const std::uint32_t n = (i * 7) % proto::kSponsorshipsMax;
      (void)list.push(proto::SponsorshipEntry{
          id_of(n), n % 2 ? proto::SponsorScope::TwoWay : proto::SponsorScope::ReplyOnly, true,
          n % 3 != 0, 1'766'000'000 + n, n % 5 == 0 ? 1'767'000'000u : 0u,
          static_cast<proto::SponsorshipState>(n % 3)});
      proto::StoredSponsorInvite invite;
      invite.invite_id = id_of(i);
      invite.claimed_by = *proto::BoundedString<47>::copy("user-" + std::to_string(i));
      (void)known.invites.push(invite);
      proto::SponsorGrant grant;
      grant.user_address = *invite.claimed_by;
      grant.expires_at = 1'798'000'000 + i;
      (void)known.grants.push(grant);
    }
    body = proto::encode_billing_body(list).value();
  }
};

void BM_SponsorshipsDecode(benchmark::State& state) {
  const Seats s;
  for (auto _ : state) {
    auto list = proto::decode_sponsorships_reply(s.body);
    if (!list || list->size() != proto::kSponsorshipsMax) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * proto::kSponsorshipsMax);
}
BENCHMARK(BM_SponsorshipsDecode);

void BM_SponsorSeatsList(benchmark::State& state) {
  const Seats s;
  for (auto _ : state) {
    auto list = proto::decode_sponsorships_reply(s.body);
    if (!list) {
      state.SkipWithError("decode");
      break;
    }
    auto seats = ipc::sponsor_seat_prices(*list, s.known, 200, 500);
    if (seats.seats.size() != proto::kSponsorshipsMax || !seats.seats[0].cert_expires_at) {
      state.SkipWithError("views");
      break;
    }
    benchmark::DoNotOptimize(seats);
  }
  state.SetItemsProcessed(state.iterations() * proto::kSponsorshipsMax);
}
BENCHMARK(BM_SponsorSeatsList);

}  // namespace

BENCHMARK_MAIN();
