#include "vantrel/mail/delivery/hub_records.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "vantrel/mail/sync/key_space.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::mail {

namespace {

constexpr std::string_view kHubKeyPrefix = "sync/hub/";
constexpr std::int64_t kHubBonus = 20'000;
constexpr std::int64_t kHubBase = 10'000;
constexpr std::int64_t kHubPenalty = 20'000;

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}
std::int64_t as_signed(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::int64_t class_base(std::uint32_t c) noexcept {
  switch (c) {
    case 0:
      return 100'000;
    case 1:
      return 60'000;
    case 2:
      return 40'000;
    case 3:
      return 20'000;
    default:
      return 0;
  }
}

bool passes_filter(const HubRecord& r, bool phone_only) noexcept {
  if (r.level < 2 || r.mode != 1) return false;
  if (r.device_class == 3 && r.penalty) return false;
  if (r.device_class == 4 && (!phone_only || r.penalty)) return false;
  return true;
}

}  // namespace

std::expected<HubRecord, proto::ProtoError> decode_hub_record(proto::ByteView bytes) {
  return proto::decode_versioned<HubRecord>(bytes);
}

std::expected<proto::Bytes, proto::ProtoError> encode_hub_record(const HubRecord& record) {
  return proto::encode_versioned(record);
}

proto::Bytes new_hub_histogram() { return proto::Bytes(kHubHours, 0); }

bool hub_record_usable(const HubRecord& record) noexcept {
  return record.hours.size() == kHubHours &&
         std::all_of(record.hours.begin(), record.hours.end(),
                     [](std::uint8_t b) { return b <= kHubHourMax; });
}

std::vector<HubCandidate> read_hub_records(const sync::SyncState& state,
                                           const DeviceKeyMap& devices,
                                           const proto::DeviceId& own) {
  std::vector<HubCandidate> out;
  for_each_path_key(state, kHubKeyPrefix, [&](std::string_view key) {
    const auto hex = key.substr(kHubKeyPrefix.size());
    if (hex.size() != 32) return;
    const auto id = proto::id16_from_hex(hex);
    if (!id) return;
    const proto::DeviceId device{*id};
    if (device != own && !devices.contains(device)) return;
    auto text = sync::SyncText::copy(key);
    if (!text) return;
    const auto entry = state.entries.find(sync::SyncKey{sync::key::PathValue{std::move(*text)}});
    if (entry == state.entries.end() || entry->second.replica != device) return;
    const auto value = path_value(state, key);
    if (!value) return;
    auto record = decode_hub_record(*value);
    if (!record || !hub_record_usable(*record)) return;
    out.emplace_back(device, std::move(*record));
  });
  return out;
}

std::int64_t hub_score(const HubRecord& record) noexcept {
  std::int64_t availability = 0;
  if (!record.hours.empty()) {
    std::int64_t sum = 0;
    for (const std::uint8_t b : record.hours) sum = sat_add(sum, std::min<std::int64_t>(b, 100));
    availability = sat_mul(10, sum) / static_cast<std::int64_t>(record.hours.size());
  }
  std::int64_t s = sat_add(class_base(record.device_class), sat_mul(40, availability));
  if (record.bonus) s = sat_add(s, kHubBonus);
  s = sat_add(s, kHubBase);
  if (record.penalty) s = sat_add(s, -kHubPenalty);
  return s;
}

bool hub_switch(std::int64_t current, std::int64_t other) noexcept {
  if (current <= 0) return other > current;
  return sat_mul(100, other) >= sat_mul(120, current);
}

bool hub_record_fresh(const HubRecord& record, std::uint64_t now) noexcept {
  return sat_add(as_signed(record.written), as_signed(kHubFreshSecs)) >= as_signed(now);
}

HubChoice choose_sync_hub(const std::vector<HubCandidate>& candidates, std::uint64_t now) {
  bool any_fresh = false;
  bool all_phones = true;
  for (const auto& [id, r] : candidates) {
    if (!hub_record_fresh(r, now)) continue;
    any_fresh = true;
    if (r.device_class != 4) all_phones = false;
  }
  const bool phone_only = any_fresh && all_phones;

  struct Scored {
    const proto::DeviceId* id;
    const HubRecord* record;
    std::int64_t score;
  };
  std::vector<Scored> pool;
  for (const auto& [id, r] : candidates) {
    if (!hub_record_fresh(r, now) || !passes_filter(r, phone_only)) continue;
    pool.push_back({&id, &r, hub_score(r)});
  }
  std::stable_sort(pool.begin(), pool.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  });

  HubChoice choice;
  const auto current = std::find_if(pool.begin(), pool.end(),
                                    [](const Scored& s) { return s.record->hub; });
  if (current == pool.end()) {
    if (!pool.empty()) choice.best = *pool[0].id;
    if (pool.size() > 1) choice.other = *pool[1].id;
    return choice;
  }
  choice.current = *current->id;
  const auto other = std::find_if(pool.begin(), pool.end(),
                                  [&](const Scored& s) { return *s.id != *current->id; });
  if (other == pool.end()) {
    choice.best = choice.current;
    return choice;
  }
  choice.other = *other->id;
  const std::int64_t c = current->score;
  const std::int64_t o = other->score;
  choice.switch_hub = hub_switch(c, o);
  choice.best = choice.switch_hub ? choice.other : choice.current;
  return choice;
}

}  // namespace vantrel::mail
