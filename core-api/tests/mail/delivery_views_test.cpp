// The delivery state of sent mail in the views, from an outbox entry's recipients.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/mail/delivery_views.hpp"
#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::api {
namespace {

// The address is unwrapped unchecked, so it must be text its bounded type accepts.
proto::OutboxRecipient recipient(std::uint32_t index, std::string address,
                                 proto::RecipientStatus status) {
  proto::OutboxRecipient r;
  r.index = index;
  r.address = *decltype(r.address)::from(std::move(address));
  r.status = std::move(status);
  return r;
}

// Six recipients cover six states, which makes the counts easy to trace: waiting and delivering
// are the 2 pending, delivered and read the 2 delivered, read alone the 1 read, expired and
// cancelled the 2 failed. 2 + 2 + 2 gives the six recipients back; the read count overlaps and
// stays out of that sum.
TEST(DeliveryViews, EveryRecipientStateAndItsCounts) {
  mail::OutboxMap outbox;
  proto::Id16 id{};
  id[0] = 1;
  mail::OutboxEntry entry;
  entry.recipients = {
      recipient(0, "a.0000-0000-0000", proto::RecipientWaiting{}),
      recipient(1, "b.0000-0000-0000", proto::RecipientDelivering{40}),
      recipient(2, "c.0000-0000-0000", proto::RecipientDelivered{1000}),
      recipient(3, "d.0000-0000-0000", proto::RecipientRead{2000}),
      recipient(4, "e.0000-0000-0000", proto::RecipientExpired{}),
      recipient(5, "f.0000-0000-0000", proto::RecipientCancelled{}),
  };
  outbox.emplace(id, std::move(entry));

  const auto views = delivery_views(outbox, id);
  ASSERT_TRUE(views);
  std::vector<std::string> shown;
  for (const ipc::DeliveryView& v : *views) shown.push_back(ipc::to_json(v));
  // Comparing whole JSON strings pins key order and recipient order as well as values. A percent
  // appears for the delivering state alone and a time for delivered and read; elsewhere both are
  // null, not left out.
  EXPECT_EQ(
      shown,
      (std::vector<std::string>{
          R"({"userId":"a.0000-0000-0000","displayName":null,"status":"waiting","percent":null,"at":null})",
          R"({"userId":"b.0000-0000-0000","displayName":null,"status":"delivering","percent":40,"at":null})",
          R"({"userId":"c.0000-0000-0000","displayName":null,"status":"delivered","percent":null,"at":1000})",
          R"({"userId":"d.0000-0000-0000","displayName":null,"status":"read","percent":null,"at":2000})",
          R"({"userId":"e.0000-0000-0000","displayName":null,"status":"expired","percent":null,"at":null})",
          R"({"userId":"f.0000-0000-0000","displayName":null,"status":"cancelled","percent":null,"at":null})",
      }));
  // A read copy counts as delivered and as read; every recipient counts once among pending,
  // delivered and failed.
  EXPECT_EQ(delivery_counts(outbox, id), (ipc::DeliveryCountsView{2, 2, 1, 2}));

  // An id the outbox does not hold gives no value from either function, which a caller can tell
  // apart from an entry without recipients.
  proto::Id16 other{};
  other[0] = 2;
  EXPECT_FALSE(delivery_views(outbox, other));
  EXPECT_FALSE(delivery_counts(outbox, other));
}

}  // namespace
}  // namespace vantrel::api
