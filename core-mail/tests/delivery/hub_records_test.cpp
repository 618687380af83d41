// The hub record's codec, reading the records out of a sync log, and the hub choice as one table.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/hub_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail {
namespace {

proto::DeviceId hub_dev(std::uint8_t b) {
  proto::DeviceId d{};
  d.fill(b);
  return d;
}

constexpr std::uint64_t kHubNow = 1'800'000'000;

// The defaults make a candidate the choice can take: written at kHubNow, so fresh, with mode 1,
// level 10 and the same availability in each hour. A test then changes one field, and a refusal
// can be put down to that field.
HubRecord hub_rec(std::uint32_t cls, std::uint8_t avail = 0) {
  HubRecord r;
  r.device_class = cls;
  r.mode = 1;
  r.level = 10;
  r.hours = proto::Bytes(kHubHours, avail);
  r.written = kHubNow;
  return r;
}

TEST(HubRecords, EncodesAndRefusesOutOfRange) {
  HubRecord r = hub_rec(2, 50);
  r.bonus = true;
  r.hub = true;
  r.written = 300;
  auto bytes = encode_hub_record(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);  // version 0
  auto back = decode_hub_record(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  struct Case {
    const char* name;
    proto::Bytes bytes;
  };
  // Each row starts from a new copy of the valid encoding, so exactly one byte is wrong in it and
  // the refusal comes from that byte, not from an earlier row's change.
  auto mutate = [&](std::size_t at, std::uint8_t v) {
    proto::Bytes b = *bytes;
    b[at] = v;
    return b;
  };
  proto::Bytes trailing = *bytes;
  trailing.push_back(0);
  // Offsets: version 0, class 1, mode 2, penalty 3, hours length 4..5, hours 6..173, bonus 174.
  const std::vector<Case> cases = {
      {"class 5", mutate(1, 5)},   {"mode 3", mutate(2, 3)},      {"bool 2", mutate(3, 2)},
      {"bonus 2", mutate(174, 2)}, {"trailing byte", trailing},   {"version 1", mutate(0, 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_hub_record(c.bytes)) << c.name;

  EXPECT_EQ(new_hub_histogram(), proto::Bytes(168, 0));
  EXPECT_TRUE(hub_record_usable(r));
  HubRecord short_hours = r;
  // One entry short of the 168 that new_hub_histogram gives. The record still encodes, which the
  // log test below relies on, so this check is what keeps such a record out of the choice.
  short_hours.hours.resize(167);
  EXPECT_FALSE(hub_record_usable(short_hours));
  HubRecord high = r;
  high.hours[100] = 101;
  EXPECT_FALSE(hub_record_usable(high));
}

// A log with hub keys written by various replicas.
struct HubLog {
  sync::SyncState state;
  std::uint32_t counter = 0;
  // The counter is shared by all writers and raised before each operation (1 for the first), so no
  // two operations in the log carry the same number even when their writers differ. The key and
  // the writer are separate arguments, which lets a test put one device's operation under another
  // device's key.
  void put(const std::string& key, const proto::Bytes& value, const proto::DeviceId& writer) {
    sync::change::PathValue pv;
    pv.key = *sync::SyncText::copy(key);
    pv.value = *sync::sync_value_bytes(value);
    auto body = sync::sync_op_new(writer, 1000, ++counter, sync::SyncChange{std::move(pv)});
    auto op = std::make_shared<const sync::SyncOp>(sync::SyncOp{std::move(body), {}});
    (void)sync::sync_apply_op(state, std::move(op));
  }
};

std::string hub_key(const proto::DeviceId& d) { return "sync/hub/" + proto::id16_to_hex(d); }

// The own device is not in the map and is passed on its own, yet its record is read. For the
// others, the key must name a mapped device, the writer must be that device, and the value must
// decode to a usable record.
TEST(HubRecords, ReadsOnlyEachDevicesOwnUsableRecord) {
  const auto own = hub_dev(1);
  const auto b = hub_dev(2);
  const auto c = hub_dev(3);
  const auto stranger = hub_dev(4);
  DeviceKeyMap devices;
  devices[b] = {};
  devices[c] = {};
  HubLog log;
  const auto good = *encode_hub_record(hub_rec(1));
  HubRecord short_hours = hub_rec(1);
  short_hours.hours.resize(167);
  HubRecord high = hub_rec(1);
  high.hours[3] = 101;

  log.put(hub_key(own), good, own);
  log.put(hub_key(b), good, b);
  log.put(hub_key(c), good, b);  // another device's op under c's key
  log.put(hub_key(stranger), good, stranger);  // not in the device map
  // Two digits are replaced, so the key keeps its length and can be refused for its characters
  // alone.
  log.put("sync/hub/zz" + proto::id16_to_hex(b).substr(2), good, b);  // not hex
  // The first 32 digits name a mapped device that also wrote the operation. A reader that looked
  // at just those digits would take b's record from this key as well.
  log.put("sync/hub/" + proto::id16_to_hex(b) + "00", good, b);       // too long
  log.put(hub_key(hub_dev(5)), *encode_hub_record(short_hours), hub_dev(5));
  devices[hub_dev(5)] = {};
  devices[hub_dev(6)] = {};
  log.put(hub_key(hub_dev(6)), *encode_hub_record(high), hub_dev(6));
  devices[hub_dev(7)] = {};
  // The first byte is the version, and 1 is refused as in the codec test, so this stands for a
  // value that does not decode at all.
  log.put(hub_key(hub_dev(7)), proto::Bytes{1, 2, 3}, hub_dev(7));

  const auto read = read_hub_records(log.state, devices, own);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].first, own);
  EXPECT_EQ(read[1].first, b);
  EXPECT_EQ(read[1].second, hub_rec(1));
}

// One row per situation: the candidates and the choice expected.
TEST(HubChoice, Table) {
  // The record is taken by value and the changed copy returned, so calls can be nested: the rows
  // for a current hub set the score first and the hub flag second.
  auto with = [](HubRecord r, auto f) {
    f(r);
    return r;
  };
  const auto a = hub_dev(0x0a);
  const auto b = hub_dev(0x0b);
  const auto c = hub_dev(0x0c);
  // Score = base + 40 x A + 10,000 (+/- 20,000). A node at 0 availability: 110,000. A desktop
  // without battery: 70,000; with availability a (a byte per hour), + 400 x a.
  struct Case {
    const char* name;
    std::vector<HubCandidate> candidates;
    // In the rows the values stand for the current hub, the device chosen, the best candidate
    // besides it, and whether the choice moves away from the current hub. The last stays false
    // when there was no hub to leave; after a switch from a to b, b is both the choice and the
    // best other.
    HubChoice want;
  };
  auto stale = [](std::uint64_t age) {
    return [age](HubRecord& r) { r.written = kHubNow - age; };
  };
  auto hub = [](HubRecord& r) { r.hub = true; };
  auto penalty = [](HubRecord& r) { r.penalty = true; };
  // 60,000 + 10,000 + 20,000 bonus + 40 x 250 = 100,000.
  auto score100k = [](HubRecord& r) {
    r.device_class = 1;
    r.bonus = true;
    r.hours = proto::Bytes(kHubHours, 25);  // A = 250
  };
  // 100,000 + 10,000 + 40 x 250 = 120,000.
  auto score120k = [](HubRecord& r) {
    r.device_class = 0;
    r.hours = proto::Bytes(kHubHours, 25);
  };
  // One hour less: A = 41,750 / 168 = 248, so 119,920.
  auto score119920 = [](HubRecord& r) {
    r.device_class = 0;
    r.hours = proto::Bytes(kHubHours, 25);
    r.hours[0] = 0;
  };
  const std::vector<Case> cases = {
      {"written 172,800 s ago is fresh",
       {{a, with(hub_rec(1), stale(172'800))}},
       {std::nullopt, a, std::nullopt, false}},
      {"one second older is not",
       {{a, with(hub_rec(1), stale(172'801))}},
       {}},
      {"phones only: a penalty-free phone",
       {{a, with(hub_rec(4), penalty)}, {b, hub_rec(4)}},
       {std::nullopt, b, std::nullopt, false}},
      {"one fresh desktop excludes every phone",
       {{a, hub_rec(4)}, {b, with(hub_rec(1), [](HubRecord& r) { r.mode = 2; })}},
       {}},
      {"a stale desktop leaves the phones",
       {{a, hub_rec(4)}, {b, with(hub_rec(1), stale(200'000))}},
       {std::nullopt, a, std::nullopt, false}},
      {"a tablet with penalty never",
       {{a, with(hub_rec(3), penalty)}},
       {}},
      {"a desktop with penalty at a lower score",
       {{a, with(hub_rec(1), penalty)}, {b, hub_rec(2, 1)}},
       {std::nullopt, b, a, false}},
      {"level 1 and battery are never candidates",
       {{a, with(hub_rec(0), [](HubRecord& r) { r.level = 1; })},
        {b, with(hub_rec(0), [](HubRecord& r) { r.mode = 2; })}},
       {}},
      {"equal scores by smaller id",
       {{c, hub_rec(1)}, {a, hub_rec(1)}, {b, hub_rec(1)}},
       {std::nullopt, a, b, false}},
      {"current 100,000 vs 119,920: no switch",
       {{a, with(with(hub_rec(1), score100k), hub)}, {b, with(hub_rec(0), score119920)}},
       {a, a, b, false}},
      {"current 100,000 vs 120,000: switch",
       {{a, with(with(hub_rec(1), score100k), hub)}, {b, with(hub_rec(0), score120k)}},
       {a, b, b, true}},
      {"current hub alone",
       {{a, with(hub_rec(4), hub)}},
       {a, a, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_sync_hub(c.candidates, kHubNow), c.want) << c.name;
  }
  // The switch rows mean something just if these sums hold: 120 % of 100,000 is 120,000, so
  // 119,920 falls 80 short. Checking the scores directly tells a wrong sum from a wrong switch
  // rule.
  EXPECT_EQ(hub_score(with(hub_rec(1), score100k)), 100'000);
  EXPECT_EQ(hub_score(with(hub_rec(0), score120k)), 120'000);
  EXPECT_EQ(hub_score(with(hub_rec(0), score119920)), 119'920);
}

// The switch rule on scores the records cannot all reach (every candidate scores at least
// 10,000): a current hub at or below 0 gives way to any higher score, one above 0 to 120 %.
TEST(HubChoice, SwitchRule) {
  struct Case {
    std::int64_t current, other;
    bool want;
  };
  // 120 % of 1 is 1.2, so 2 is enough. From 0 downwards a plain comparison decides, which also
  // spares INT64_MIN a multiplication that would not fit in 64 bits.
  const std::vector<Case> cases = {
      {100'000, 119'999, false}, {100'000, 120'000, true}, {0, 1, true},
      {0, 0, false},             {-5, -4, true},           {-5, -6, false},
      {1, 2, true},              {INT64_MIN, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub_switch(c.current, c.other), c.want) << c.current << " vs " << c.other;
  }
}

}  // namespace
}  // namespace vantrel::mail
