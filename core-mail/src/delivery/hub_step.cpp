#include "vantrel/mail/delivery/hub_step.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/autosync.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/handover.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/sync_context.hpp"

namespace vantrel::mail {

namespace {

constexpr std::uint64_t kSecsPerHour = 3'600;

std::uint64_t sat_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

rt::awaitable<std::vector<HubCandidate>> read_hub_candidates(EngineHandle engine) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv& env) -> JobResult<std::vector<HubCandidate>> {
    if (!state.sync || !state.sync_context) return std::vector<HubCandidate>{};
    return read_hub_records(*state.sync, state.sync_context->device_map, env.own_device);
  };
  auto r = co_await engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::vector<HubCandidate>{};
  co_return std::move(*r);
}

rt::awaitable<bool> publish_own_hub_record(EngineHandle engine, HubRecord record,
                                           std::uint64_t now) {
  auto encoded = encode_hub_record(record);
  if (!encoded) co_return false;
  auto body = [bytes = std::move(*encoded), now](MailState& state, store::Store& store,
                                                  const StoreJobEnv&) -> JobResult<bool> {
    if (!state.sync || !state.sync_context) {
      return std::unexpected(DeliveryError{delivery_error::SyncCodec{sync::SyncError{
          sync::SyncError::Kind::NotLoaded, {}}}});
    }
    auto r = publish_hub_record(state, store, bytes, now);
    if (!r) return std::unexpected(DeliveryError{delivery_error::SyncCodec{std::move(r.error())}});
    return true;
  };
  auto r = co_await engine_job(std::move(engine), std::move(body));
  co_return r.has_value();
}

// Nothing of the mailbox is missing here (attachments too unless fetching is limited).
rt::awaitable<bool> hub_caught_up(EngineHandle engine, bool unlimited) {
  auto body = [unlimited](MailState& state, store::Store& store,
                          const StoreJobEnv& env) -> JobResult<std::uint64_t> {
    return count_incomplete_job(state, store, unlimited, env.now);
  };
  auto r = co_await engine_job(std::move(engine), std::move(body));
  co_return r && *r == 0;
}

const HubRecord* record_of(const std::vector<HubCandidate>& c, const proto::DeviceId& id) {
  for (const auto& [d, r] : c) {
    if (d == id) return &r;
  }
  return nullptr;
}

bool current_ready(const std::vector<HubCandidate>& c, const HubChoice& choice) {
  if (!choice.current) return false;
  const HubRecord* r = record_of(c, *choice.current);
  return r != nullptr && r->marker;
}

AutosyncRecord engine_record(const HubChoice& choice, const proto::DeviceId& own, bool hub_now,
                             bool costly, bool ready) {
  AutosyncRecord rec;
  rec.hub.device = choice.current ? choice.current : choice.best;
  rec.hub.second = choice.other;
  rec.hub_value = ready ? 1 : 0;
  rec.hub_flag = hub_now;
  rec.budget_limited = costly;
  rec.prefetch_allowed = hub_now;
  rec.hub_check = choice.current.has_value() && *choice.current != own;
  return rec;
}

void replace_own(std::vector<HubCandidate>& c, const proto::DeviceId& own,
                 std::optional<HubRecord> record) {
  std::erase_if(c, [&](const HubCandidate& x) { return x.first == own; });
  if (record) c.emplace_back(own, std::move(*record));
}

void load_own(HubStepState& h, const std::vector<HubCandidate>& c, const proto::DeviceId& own,
              std::uint64_t now) {
  const HubRecord* mine = record_of(c, own);
  h.availability.hours = mine ? mine->hours : new_hub_histogram();
  h.availability.hours.resize(kHubHours, 0);
  h.own_hub = mine != nullptr && mine->hub;
  if (mine) h.last_published = *mine;
  h.availability.last_hour = (mine ? mine->written : now) / kSecsPerHour;
  h.availability.online_secs = 0;
  h.loaded = true;
  hub_availability_tick(h.availability, now);
}

bool same_published(const HubRecord& a, const HubRecord& b, std::uint64_t now) {
  return a.device_class == b.device_class && a.mode == b.mode && a.penalty == b.penalty &&
         a.bonus == b.bonus && a.marker == b.marker && a.hub == b.hub &&
         (a.level >= 2) == (b.level >= 2) && now >= a.written &&
         now - a.written < kHubRepublishSecs;
}

bool synced_since(DeliveryEngine& engine, std::uint64_t start) {
  std::lock_guard lock(engine.links->own_last_seen_mutex);
  return std::any_of(engine.links->own_last_seen.begin(), engine.links->own_last_seen.end(),
                     [&](const auto& kv) { return kv.second >= start; });
}

}  // namespace

void hub_availability_tick(HubAvailability& a, std::uint64_t now) noexcept {
  if (a.previous_tick) {
    const std::uint64_t gap = now > *a.previous_tick ? now - *a.previous_tick : 0;
    a.online_secs = sat_add_u64(a.online_secs, std::min(gap, kHubTickCapSecs));
  }
  a.previous_tick = now;
  const std::uint64_t h = now / kSecsPerHour;
  if (h <= a.last_hour) return;
  const std::uint64_t from = std::max(a.last_hour, h >= kHubHours ? h - kHubHours : 0);
  for (std::uint64_t k = from; k < h; ++k) {
    const std::size_t slot = static_cast<std::size_t>(k % kHubHours);
    if (slot >= a.hours.size()) continue;
    const std::uint64_t v = std::min<std::uint64_t>(a.hours[slot], kHubHourMax);
    const std::uint64_t s =
        k == a.last_hour ? std::min<std::uint64_t>(a.online_secs, kSecsPerHour) / 36 : 0;
    a.hours[slot] = static_cast<std::uint8_t>((3 * v + s) / 4);
  }
  a.last_hour = h;
  a.online_secs = 0;
}

rt::awaitable<void> hub_step(AutosyncTask& t) {
  HubStepState& h = t.hub;
  DeliveryEngine& e = *t.engine;
  const proto::DeviceId own = e.own_device;
  // 1-3.
  const std::uint64_t now = engine_now(e);
  const std::optional<HubProfile> profile = co_await t.host->hub_profile();
  std::vector<HubCandidate> candidates = co_await read_hub_candidates(t.engine);
  if (!h.loaded) load_own(h, candidates, own, now);
  hub_availability_tick(h.availability, now);
  const bool flag_at_start = h.own_hub;

  if (!profile) {
    // 4. Only watching the others.
    replace_own(candidates, own, std::nullopt);
    const HubChoice choice = choose_sync_hub(candidates, now);
    const AutosyncRecord rec =
        engine_record(choice, own, false, false, current_ready(candidates, choice));
    if (set_autosync_state(e, rec)) notify_status_changed(e);
  } else {
    // 5. The own record as it stands.
    HubRecord mine;
    mine.device_class = profile->hub_class;
    mine.mode = profile->power;
    mine.penalty = profile->costly;
    mine.hours = h.availability.hours.size() == kHubHours ? h.availability.hours
                                                           : new_hub_histogram();
    mine.bonus = profile->bonus;
    mine.level = profile->storage;
    mine.marker = h.last_published && h.last_published->marker;
    mine.hub = h.own_hub;
    mine.written = now;
    replace_own(candidates, own, mine);
    HubChoice choice = choose_sync_hub(candidates, now);
    // 6-7.
    bool any_fresh = false;
    bool all_phones = true;
    for (const auto& [d, r] : candidates) {
      if (!hub_record_fresh(r, now)) continue;
      any_fresh = true;
      if (r.device_class != 4) all_phones = false;
    }
    const bool phone_only = any_fresh && all_phones;
    const bool eligible =
        mine.level >= 2 && mine.mode == 1 &&
        (mine.device_class < 3 || (mine.device_class == 3 && !mine.penalty) ||
         (mine.device_class == 4 && !mine.penalty && phone_only));
    if (!eligible) h.own_hub = false;
    // 8-10.
    const bool own_best = choice.best == own;
    const bool other_hub = choice.current && *choice.current != own;
    if (own_best && choice.switch_hub) {
      if (!h.takeover_since) h.takeover_since = now;
    } else {
      h.takeover_since.reset();
    }
    const bool takeover =
        eligible && own_best &&
        (!other_hub || (h.takeover_since && now - *h.takeover_since >= kHubTakeoverSecs));
    // 11-12.
    const bool hub_now = h.own_hub || takeover;
    const bool previous_hub_now = read_hub_flag(e);
    (void)set_autosync_state(e, engine_record(choice, own, hub_now, profile->costly,
                                              current_ready(candidates, choice)));
    if (hub_now && !previous_hub_now) {
      co_await autosync_round(t, autosync_all_devices(e));
    }
    // 13. Ready.
    bool ready = false;
    if (!hub_now) {
      h.hub_since.reset();
    } else {
      const bool limited = fetch_budget(e).limited;
      bool caught_up = false;
      if (registered_connections(e) == 0 || synced_since(e, t.start_time)) {
        caught_up = co_await hub_caught_up(t.engine, !limited);
      }
      if (caught_up) {
        h.hub_since.reset();
        ready = true;
      } else {
        if (!h.hub_since) h.hub_since = now;
        ready = h.last_published && h.last_published->marker &&
                now - *h.hub_since < kHubReadyCarrySecs;
      }
    }
    // 14. Taking or giving up the role.
    if (takeover && !h.own_hub && ready) {
      h.own_hub = true;
    } else if (h.own_hub && !own_best && choice.best && *choice.best != own) {
      const HubRecord* better = record_of(candidates, *choice.best);
      if (better != nullptr && better->hub && better->marker) h.own_hub = false;
    }
    // 15. Publishing and telling the engine.
    mine.marker = ready;
    mine.hub = h.own_hub;
    if (!h.last_published || !same_published(*h.last_published, mine, now)) {
      if (co_await publish_own_hub_record(t.engine, mine, now)) h.last_published = mine;
    }
    replace_own(candidates, own, mine);
    choice = choose_sync_hub(candidates, now);
    const bool changed =
        set_autosync_state(e, engine_record(choice, own, h.own_hub || takeover, profile->costly,
                                            current_ready(candidates, choice)));
    if (changed || h.own_hub != flag_at_start) notify_status_changed(e);
    if (h.own_hub != flag_at_start) co_await t.host->report_hub_role(h.own_hub ? 1 : 0);
  }
  // 16.
  if (t.timing.handover_enabled) co_await handover_run(t.engine);
}

}  // namespace vantrel::mail
