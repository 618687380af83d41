#pragma once
// Own devices of one account as the sync tests need them: each with its own real store, its own
// real device key set, the mail state with the sync log and recorder attached, and the other
// devices' keys in its device map. Ops travel between them as the signed ops of their logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/sync/apply.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace vantrel::mail::testing {

// The n-th device key set of this executable (generated once each).
inline std::shared_ptr<const crypto::DeviceKeySet> replica_keys(std::size_t n) {
  static std::vector<std::shared_ptr<const crypto::DeviceKeySet>> keys;
  static std::mutex m;
  std::lock_guard lock(m);
  while (keys.size() <= n) {
    auto k = crypto::generate_device_key_set(1'700'000'000);
    if (!k) std::abort();
    keys.push_back(std::make_shared<const crypto::DeviceKeySet>(std::move(*k)));
  }
  return keys[n];
}

class Replica {
 public:
  explicit Replica(std::size_t key_index, std::uint64_t now = kSyncNow)
      : dir_(store::testing::make_temp_dir()), key_index_(key_index) {
    open(now);
  }
  // Drops everything held in memory and opens the store again, as a restarted device does.
  void reopen(std::uint64_t now = kSyncNow) {
    auto map = ctx().device_map;
    mail = MailState{};
    (void)store::close_store(*store_);
    store_.reset();
    open(now);
    ctx().device_map = std::move(map);
  }
  void open(std::uint64_t now) {
    auto s = store::open_store(dir_, master_.view());
    if (!s) store::testing::fail_current_test("open_store");
    store_.emplace(std::move(*s));
    auto state = open_mail_state(*store_);
    if (!state) store::testing::fail_current_test("open_mail_state");
    mail = std::move(*state);
    contacts = std::make_shared<SharedContacts>();
    auto opened = open_sync_state(*store_, replica_keys(key_index_), {}, contacts);
    if (!opened) store::testing::fail_current_test("open_sync_state");
    attach_sync(mail, std::move(*opened));
    record(now);
  }
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;
  ~Replica() {
    mail = MailState{};
    if (store_) (void)store::close_store(*store_);
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  store::Store& st() { return *store_; }
  SyncContext& ctx() { return *mail.sync_context; }
  sync::SyncState& log() { return *mail.sync; }
  proto::DeviceId own() const { return mail.sync_context->own; }
  const std::filesystem::path& dir() const { return dir_; }

  // `other`'s key joins this device map.
  void trust(const Replica& other) {
    ctx().device_map.insert_or_assign(other.own(),
                                      other.mail.sync_context->device_map.at(other.own()));
  }

  void record(std::uint64_t now = kSyncNow) {
    auto r = record_sync_changes(ctx(), st(), mail, now);
    if (!r) ADD_FAILURE() << "record_sync_changes: " << sync::describe(r.error());
  }
  // Every op this device signed, in stamp order.
  std::vector<sync::SyncOpRef> own_ops() const {
    return own_ops_after(*mail.sync, own(), std::nullopt);
  }
  // Every op of the log, in stamp order.
  std::vector<sync::SyncOpRef> all_ops() const {
    std::vector<sync::SyncOpRef> out;
    for (const auto& [id, logged] : mail.sync->ops) out.push_back(logged.op);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return sync::op_stamp(*a) < sync::op_stamp(*b); });
    return out;
  }

  // One batch as the store job applies it: the apply, then the recorder.
  SyncApplyOutcome apply(const std::vector<sync::SyncOpRef>& ops, std::uint64_t now = kSyncNow) {
    auto r = apply_synced_ops(ctx(), st(), mail, ops, now);
    if (!r) {
      ADD_FAILURE() << "apply_synced_ops failed: " << delivery_error_name(r.error());
      return {};
    }
    record(now);
    return std::move(*r);
  }

  // An op of this device with a stamp of the test's choice.
  sync::SyncOpRef sign(sync::SyncChange change, std::uint64_t time, std::uint32_t counter = 0) {
    auto op = ctx().signer(sync::sync_op_new(own(), time, counter, std::move(change)));
    if (!op) store::testing::fail_current_test("sign");
    return std::make_shared<const sync::SyncOp>(std::move(*op));
  }

  void add(const proto::MailItem& item, std::size_t attachments = 0) {
    auto r = list_item_without_content(mail.mailbox, st(), item, attachments);
    if (!r) ADD_FAILURE() << "list_item_without_content";
    ctx().full_resync = true;  // a listed item is not in the change journal
  }
  void change(const Id16& id, const std::function<void(proto::MailItem&)>& f) {
    change_item(mail.mailbox, st(), id, f);
  }
  const proto::MailItem* item(const Id16& id) const { return mailbox_find(mail.mailbox, id); }

  MailState mail;
  std::shared_ptr<SharedContacts> contacts;

 private:
  std::filesystem::path dir_;
  std::size_t key_index_ = 0;
  crypto::Key32 master_ = store::testing::key_of(0x42);
  std::optional<store::Store> store_;
};

// Every replica trusts every other.
inline void trust_all(std::initializer_list<Replica*> replicas) {
  for (Replica* a : replicas) {
    for (Replica* b : replicas) {
      if (a != b) a->trust(*b);
    }
  }
}

inline sync::SyncChange path_op(std::string_view key, std::optional<proto::Bytes> value) {
  std::optional<sync::SyncValue> v;
  if (value) v = sync::sync_value_bytes(*value).value();
  return sync::change::PathValue{sync::SyncText::copy(key).value(), std::move(v)};
}

}  // namespace vantrel::mail::testing
