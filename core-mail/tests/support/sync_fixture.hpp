#pragma once
// A real store with the mail state opened and the sync log attached under the test executable's
// real device keys; `record()` runs the recorder as the store-job frame does and answers the
// changes of the operations it recorded, in stamp order.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "support/mail_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::mail::testing {

inline constexpr std::uint64_t kSyncNow = 1'700'000'000;

// The own ops of the state stamped after `after`, in stamp order.
inline std::vector<sync::SyncOpRef> own_ops_after(const sync::SyncState& s,
                                                  const proto::DeviceId& own,
                                                  std::optional<sync::OpStamp> after) {
  std::vector<sync::SyncOpRef> out;
  for (const auto& [id, logged] : s.ops) {
    const sync::OpStamp st = sync::op_stamp(*logged.op);
    if (logged.op->replica() == own && (!after || st > *after)) out.push_back(logged.op);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return sync::op_stamp(*a) < sync::op_stamp(*b); });
  return out;
}

inline std::optional<sync::OpStamp> own_stamp(const sync::SyncState& s,
                                              const proto::DeviceId& own) {
  auto it = s.vector.find(own);
  if (it == s.vector.end()) return std::nullopt;
  return sync::OpStamp{it->second.time, it->second.counter, own};
}

// Replaces a stored item and commits it, as a job that changed it does.
inline void change_item(Mailbox& mailbox, store::Store& st, const Id16& id,
                        const std::function<void(proto::MailItem&)>& f) {
  const proto::MailItem* found = mailbox_find(mailbox, id);
  ASSERT_NE(found, nullptr);
  proto::MailItem item = *found;
  f(item);
  write_item(mailbox, std::move(item));
  ASSERT_TRUE(mailbox_commit(mailbox, st, kSyncNow).has_value());
}

class SyncedMailTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    auto state = open_mail_state(st());
    ASSERT_TRUE(state.has_value());
    mail = std::move(*state);
    contacts = std::make_shared<SharedContacts>();
    auto opened = open_sync_state(st(), own_keys(), {}, contacts);
    ASSERT_TRUE(opened.has_value()) << sync::describe(opened.error());
    attach_sync(mail, std::move(*opened));
    own = ctx().own;
    // The first recording of a session compares everything; an empty mailbox gives nothing.
    ASSERT_TRUE(record().empty());
  }

  SyncContext& ctx() { return *mail.sync_context; }
  sync::SyncState& log() { return *mail.sync; }

  // One recording; the changes it recorded.
  std::vector<sync::SyncChange> record(std::uint64_t now = kSyncNow) {
    const auto before = own_stamp(log(), own);
    auto r = record_sync_changes(ctx(), st(), mail, now);
    if (!r) ADD_FAILURE() << "record_sync_changes: " << sync::describe(r.error());
    std::vector<sync::SyncChange> out;
    for (const auto& op : own_ops_after(log(), own, before)) out.push_back(op->change());
    return out;
  }

  // Stores the item (its row and its place in the index, noted in the journal).
  void add(const proto::MailItem& item, std::size_t attachments = 0) {
    store_message(mail.mailbox, item, attachments);
  }
  // Replaces a stored item and commits it, as a job that changed it does.
  void change(const Id16& id, const std::function<void(proto::MailItem&)>& f) {
    change_item(mail.mailbox, st(), id, f);
  }

  MailState mail;
  std::shared_ptr<SharedContacts> contacts;
  proto::DeviceId own{};
};

template <class C>
std::vector<C> changes_of(const std::vector<sync::SyncChange>& all) {
  std::vector<C> out;
  for (const auto& c : all) {
    if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
  }
  return out;
}

inline std::string path_key_of(const sync::SyncChange& c) {
  const auto* p = std::get_if<sync::change::PathValue>(&c);
  return p ? std::string(p->key.view()) : std::string();
}

}  // namespace vantrel::mail::testing
