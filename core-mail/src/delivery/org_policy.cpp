/*
 * Turns an organisation's policy inputs into running engine state. apply_org_policy loads the
 * stored archive proof, derives an ArchiveBinding and a PolicyView, then applies the view (send
 * limit, retention) and after it the binding (archive node, receive account, notices to contacts'
 * devices). An absent view or binding is applied too, and puts the engine back to having none.
 * Steps are not rolled back: when one fails, the earlier ones stay in effect and OrgPolicyError
 * names the step that failed.
 */
#include "vantrel/mail/delivery/org_policy.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/mail/delivery/archive_copy_task.hpp"
#include "vantrel/mail/delivery/archive_proof.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::mail {

namespace {

constexpr std::uint64_t kDaySecs = 86'400;

std::optional<RetentionSetting> setting_of(const std::optional<std::uint32_t>& days) {
  if (!days) return std::nullopt;
  // 30 days become 2,592,000 seconds. The product is formed in 64 bits because 50,000 days already
  // give 4,320,000,000, more than 32 bits can hold.
  return RetentionSetting{*days, static_cast<std::uint64_t>(*days) * kDaySecs};
}

std::optional<std::uint64_t> secs_of(const std::optional<RetentionSetting>& s) {
  if (!s) return std::nullopt;
  return s->secs;
}

using Job = std::expected<void, DeliveryError>;

// One contact device as the notice job sees it.
struct NoticeTarget {
  std::string address;
  proto::DeviceId device{};
};

// The store body of the notice job: the due notices signed and queued with the new meta in one
// transaction; answers the addresses they went to.
std::expected<std::set<std::string>, DeliveryError> queue_archive_notices(
    store::Store& store, const std::vector<NoticeTarget>& targets, const crypto::DeviceKeySet& keys,
    const proto::DeviceId& own_device, const ArchiveBinding* binding, std::uint64_t now) {
  // meta is a working copy: the changes made to it below reach the store only through
  // put_archive_notices_out, so an early error return leaves the stored record as it was.
  auto meta = load_archive_meta(store);
  if (!meta) return std::unexpected(DeliveryError::mail(std::move(meta.error())));
  const bool covered = binding != nullptr;
  std::optional<ArchiveAnnounced> announced;
  if (binding != nullptr) {
    announced = ArchiveAnnounced{binding->settings.org_id, binding->settings.org_name};
  }
  // Counts as a change only while an archive is bound. The end of archiving is noticed device by
  // device instead, through the archived flag of each record.
  const bool org_changed = covered && meta->announced != announced;
  std::vector<proto::ArchiveNoticeOut> notices;
  std::set<std::string> addresses;
  for (const NoticeTarget& t : targets) {
    auto rec = std::find_if(meta->notified.begin(), meta->notified.end(), [&](const auto& n) {
      return n.address == t.address && n.device_id == t.device;
    });
    // A device with no record is due only while archiving is on, as it never heard of an archive
    // that could end. A recorded one is due when its flag differs: with true recorded and the
    // binding gone, true != false sends the ending notice, and the next run compares false with
    // false and sends nothing.
    const bool due =
        rec == meta->notified.end() ? covered : rec->archived != covered || org_changed;
    if (!due) continue;
    // An ending notice has no binding to take the organisation from, so it uses the id last
    // announced, or zeros if none was.
    const std::array<std::uint8_t, 32> org_id =
        binding != nullptr
            ? binding->settings.org_id
            : (meta->announced ? meta->announced->org_id : std::array<std::uint8_t, 32>{});
    const std::string org_name = binding != nullptr ? binding->settings.org_name : std::string();
    const std::uint32_t keep_days = binding != nullptr ? binding->settings.keep_days : 0;
    auto notice = crypto::sign_archive_notice(keys.identity, own_device, org_id, org_name, covered,
                                              keep_days, now);
    if (!notice) return std::unexpected(DeliveryError{delivery_error::CryptoFault{}});
    auto peer = proto::AddressText::copy(t.address);
    if (!peer) continue;  // an address the book holds always fits
    notices.push_back(proto::ArchiveNoticeOut{std::move(*peer), t.device, std::move(*notice)});
    // Adding to notified can invalidate rec, which is not used again and is searched for afresh
    // for the next target. A repeated target then finds this record and, unless the organisation
    // changed, is not due a second time.
    if (rec == meta->notified.end()) {
      meta->notified.push_back(NotifiedDevice{t.address, t.device, covered});
    } else {
      rec->archived = covered;
    }
    addresses.insert(t.address);
  }
  // Kept when archiving is off, because ending notices queued in a later run still need the
  // organisation id stored here.
  if (covered) meta->announced = announced;
  // A changed organisation has to be saved even with nobody to notify; otherwise the next run
  // would see the same change again.
  if (notices.empty() && !org_changed) return addresses;
  if (auto put = put_archive_notices_out(store, notices, *meta); !put) {
    return std::unexpected(DeliveryError::mail(std::move(put.error())));
  }
  return addresses;
}

}  // namespace

std::optional<PolicyView> policy_view(const std::optional<OrgPolicyInputs>& inputs,
                                      const ArchiveBinding* binding) {
  if (!inputs) return std::nullopt;
  PolicyView v;
  // Inputs without a policy still give a view, with default policy sections plus the address and
  // organisation. Only missing inputs give no view.
  if (inputs->policy) v.policy = *inputs->policy;
  v.own_address = inputs->own_address;
  v.org_id = inputs->org_id;
  v.archived = binding != nullptr;
  v.archive_ready = binding != nullptr;
  return v;
}

std::optional<ArchiveBinding> archive_binding_of(const std::optional<OrgPolicyInputs>& inputs,
                                                 const std::optional<proto::ArchiveProof>& proof) {
  if (!inputs || !inputs->policy) return std::nullopt;
  const proto::ArchiveSection& archive = inputs->policy->archive;
  if (!archive.enabled || !archive.node || !proof) return std::nullopt;
  // A proof stored for a different organisation must not bind this one's archive.
  if (proof->org_id != inputs->org_id) return std::nullopt;
  ArchiveBinding b;
  b.settings.org_id = inputs->org_id;
  b.settings.org_name = inputs->org_name;
  b.settings.keep_days = archive.keep_days;
  b.settings.node = *archive.node;
  b.confirm_seconds = archive_confirm_seconds(archive);
  b.proof = proof;
  // Comes last because the check is made on the finished binding, with its node and proof filled
  // in.
  if (!check_archive_node(b)) return std::nullopt;
  return b;
}

// The present flag keeps a limit of 0 apart from no limit at all, which value alone would not
// show.
OptionalLimit policy_optional_limit(const PolicyView& view) noexcept {
  const auto& limit = view.policy.sending.max_sends_per_minute;
  return OptionalLimit{limit.has_value(), limit.value_or(0)};
}

// Without a view, or with a view that sets no limit, the result is 100. A limit the policy does
// set is used as it stands, so 0 stays 0.
std::uint32_t policy_send_limit(const PolicyView* view) noexcept {
  if (view == nullptr) return 100;
  const OptionalLimit l = policy_optional_limit(*view);
  return l.present ? l.value : 100;
}

PolicySettingsView policy_settings_view(const PolicyView& view) {
  const proto::RetentionSection& r = view.policy.retention;
  PolicySettingsView out;
  out.min_keep = setting_of(r.min_days);
  out.max_keep = setting_of(r.max_days);
  out.trash_keep = setting_of(r.trash_days);
  // The hold applies when the policy lists this account's own address, compared as exact text.
  out.legal_hold = std::any_of(r.legal_hold.begin(), r.legal_hold.end(),
                               [&](const auto& a) { return a.view() == view.own_address; });
  return out;
}

HoldPolicy hold_policy_of_view(const PolicyView* view) {
  if (view == nullptr) return {};
  const PolicySettingsView s = policy_settings_view(*view);
  return HoldPolicy{secs_of(s.min_keep), secs_of(s.max_keep), secs_of(s.trash_keep), s.legal_hold};
}

rt::awaitable<std::expected<void, DeliveryError>> apply_policy_view(
    EngineHandle engine, std::optional<PolicyView> view) {
  // The hold and the send limit are worked out before view is moved into the shared handle below.
  // They and the handle take effect ahead of the store job, so they remain in force if that job
  // fails.
  const HoldPolicy hold = hold_policy_of_view(view ? &*view : nullptr);
  set_send_limit(*engine, policy_send_limit(view ? &*view : nullptr));
  std::shared_ptr<const PolicyView> handle;
  if (view) handle = std::make_shared<const PolicyView>(std::move(*view));
  co_await engine->policy_view.set(std::move(handle));
  auto body = [hold](MailState& state, store::Store& store,
                     const StoreJobEnv& env) -> std::expected<std::monostate, DeliveryError> {
    auto set = set_hold_policy(state.mailbox, store, hold, env.now);
    if (!set) return std::unexpected(DeliveryError::mail(std::move(set.error())));
    return std::monostate{};
  };
  auto r = co_await engine_job(engine, std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Job{};
}

rt::awaitable<std::expected<void, DeliveryError>> set_archive_binding(
    EngineHandle engine, std::optional<ArchiveBinding> binding) {
  // Refuses a binding that does not pass the check before any engine state has been touched.
  if (binding && !check_archive_node(*binding))
    co_return std::unexpected(DeliveryError::task_failed());
  std::optional<NodeKey> node;
  if (binding) {
    if (auto key = crypto::archive_node_key(binding->settings.node)) node = node_key_of(*key);
  }
  set_archive_node(*engine->peer_tables, node);
  std::optional<ArchiveSettings> settings;
  std::shared_ptr<const ArchiveBinding> handle;
  if (binding) {
    // The settings are copied out first, since the next statement moves the binding away and the
    // receive account needs them later.
    settings = binding->settings;
    handle = std::make_shared<const ArchiveBinding>(std::move(*binding));
  }
  co_await engine->archive_binding.set(std::move(handle));
  {
    // Declared ahead of the lock so that it is destroyed after it: the old connection is let go
    // once the mutex has been released, not while it is held.
    std::optional<net::Connection> old;
    std::lock_guard lock(engine->loop->archive_link_mutex);
    old = std::exchange(engine->loop->archive_link, std::nullopt);
  }
  // The receive side seals received mail for the node it now holds.
  if (auto account = co_await engine->receive_account.get()) {
    // Replaces the account with a changed copy, so code still holding the earlier pointer keeps a
    // consistent one. Without a binding, settings is empty and the copy has no archive.
    auto replaced = std::make_shared<ReceiveAccount>(*account);
    replaced->archive = std::move(settings);
    co_await engine->receive_account.set(std::move(replaced));
  }
  // Must follow the setting of archive_binding above, because archive_sync_job reads the binding
  // back from the engine.
  auto notices = co_await archive_sync_job(engine);
  if (!notices) co_return std::unexpected(std::move(notices.error()));
  archive_state_reset(*engine);
  co_return Job{};
}

rt::awaitable<std::expected<std::set<std::string>, DeliveryError>> archive_sync_job(
    EngineHandle engine) {
  std::shared_ptr<const ArchiveBinding> binding;
  // If the state check fails, binding stays null and the job treats archiving as off, so devices
  // recorded as archived are sent an ending notice.
  if (co_await archive_state_check(*engine)) binding = co_await engine->archive_binding.get();
  std::vector<NoticeTarget> targets;
  const std::vector<ContactEntry> contacts = contact_entries_all(*engine->peer_tables);
  for (const ContactEntry& contact : contacts) {
    for (const SharedPeerDevice& d : contact.devices) {
      if (d) targets.push_back({d->address, d->device_id});
    }
  }
  std::shared_ptr<const crypto::DeviceKeySet> keys;
  {
    // The read lock is held just long enough to copy the pointer, not across the store job. The
    // copy keeps the key set alive for the job.
    auto guard = co_await engine_read_lock(*engine);
    keys = *guard;
  }
  // Without keys nothing can be signed. This counts as success with no addresses, and as the
  // records are untouched, the notices stay due for a later run.
  if (!keys) co_return std::set<std::string>{};
  // Bodies are named before they are awaited on: a temporary in an awaited expression is not
  // safe with this compiler.
  auto body = [targets = std::move(targets), keys, binding, own = engine->own_device](
                  MailState&, store::Store& store,
                  const StoreJobEnv& env) -> std::expected<std::set<std::string>, DeliveryError> {
    return queue_archive_notices(store, targets, *keys, own, binding.get(), env.now);
  };
  auto sent = co_await engine_job(engine, std::move(body));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  for (const std::string& address : *sent) {
    // The notices are already stored at this point. A sender is started only for an address with a
    // known dial target.
    if (latest_dial_target(*engine, address)) ensure_sender(engine, address);
  }
  co_return std::move(*sent);
}

rt::awaitable<std::expected<void, OrgPolicyError>> apply_org_policy(
    EngineHandle engine, std::optional<OrgPolicyInputs> inputs) {
  auto proof = co_await load_archive_proof(engine);
  if (!proof)
    co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Proof, std::move(proof.error())});
  std::optional<ArchiveBinding> binding = archive_binding_of(inputs, *proof);
  // Has to be built while binding still holds its value: the archived flags of the view depend on
  // it, and the binding is moved away further down.
  std::optional<PolicyView> view = policy_view(inputs, binding ? &*binding : nullptr);
  // Called once the proof has loaded but before the policy is applied, so it has run even if a
  // later step fails.
  if (inputs && inputs->publish) inputs->publish();
  if (engine->presence) {
    std::vector<net::RdvTokenBytes> tokens;
    if (inputs && inputs->policy_wake_id) tokens.push_back(*inputs->policy_wake_id);
    // Presence problems never fail the step.
    [[maybe_unused]] auto sent =
        co_await net::presence_set_extra_wake_tokens(engine->presence->commands, std::move(tokens));
  }
  if (auto r = co_await apply_policy_view(engine, std::move(view)); !r) {
    co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Retention, std::move(r.error())});
  }
  if (auto r = co_await set_archive_binding(engine, std::move(binding)); !r) {
    co_return std::unexpected(OrgPolicyError{OrgPolicyStep::Binding, std::move(r.error())});
  }
  co_return std::expected<void, OrgPolicyError>{};
}

rt::awaitable<std::expected<void, DeliveryError>> save_org_policy_state(
    EngineHandle engine, std::optional<proto::Bytes> bytes) {
  // No bytes means nothing to save, and a row already stored stays in place; this does not delete
  // it.
  if (!bytes) co_return Job{};
  // The row carries the shared key: every buffer that held it is wiped when released.
  proto::WipedBytes held(bytes->begin(), bytes->end());
  // The order matters: the bytes are copied into the wiping buffer first, then the plain original
  // is cleared. The buffer is then moved into the job, not copied.
  proto::wipe_bytes(*bytes);
  auto body = [bytes = std::move(held)](
                  MailState&, store::Store& store,
                  const StoreJobEnv&) -> std::expected<std::monostate, DeliveryError> {
    auto put = put_app_state(store, app_state_row(kOrgPolicyRowByte), bytes);
    if (!put) return std::unexpected(DeliveryError::storage(std::move(put.error())));
    return std::monostate{};
  };
  auto r = co_await engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Job{};
}

}  // namespace vantrel::mail
