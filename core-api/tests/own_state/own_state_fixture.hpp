/*
 * Each test gets a session of its own in a world shared by the whole test program. Helpers reach
 * it by three routes: store jobs run on the mail engine, coroutines that hold the lock on the
 * session's loaded state, and the log capture layer. All the coroutine work goes through run,
 * which hands back the finished result, so a test reads as plain sequential code. The in-memory
 * helpers leave the store and the sync log alone, and the store helpers leave the in-memory copy
 * alone, so a test can make the two differ on purpose.
 */
#pragma once
// A running session of an account of its own per test, with helpers that write the sync log as
// another device of the account would have, read it back, and reach the session's own state and
// its store rows; log events are captured from the warning level on.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::own_state::testing {

using proto::Bytes;
using proto::Id16;

// small_draft addresses this user and add_contact_ada adds the same one as a contact, so the two
// have to keep using this constant.
inline constexpr const char* kAda = "ada.0123-4567-89ab";
inline constexpr const char* kBob = "bob.cdef-0123-4567";

// A 2 x 2 RGB PNG, and one of another colour.
inline const Bytes kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A,
    0x73, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0x38,
    0x91, 0x62, 0xC4, 0xC0, 0x25, 0x22, 0xF7, 0xFF, 0xFF, 0x7F, 0x00, 0x14, 0x04, 0x04, 0x98, 0xCA,
    0xD2, 0xFD, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
inline const Bytes kRedPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD,
    0xD4, 0x9A, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x38,
    0x21, 0x27, 0x07, 0x44, 0x0C, 0x10, 0x0A, 0x00, 0x1F, 0x26, 0x04, 0x11, 0xA2, 0x8F, 0x22,
    0xAF, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Ids differ exactly when n differs: draft_id(3) starts with D0, ends with 03 and is zero in
// between.
inline Id16 draft_id(std::uint8_t n) {
  Id16 id{};
  id[0] = 0xD0;
  id[15] = n;
  return id;
}

// A small valid draft to Ada.
inline LoadedDraft small_draft(std::string subject, std::uint64_t saved_at) {
  LoadedDraft d;
  d.draft.to = {kAda};
  d.draft.subject = std::move(subject);
  d.draft.text = "hello";
  d.draft.saved_at = saved_at;
  return d;
}

// The same draft with one attachment of `size` bytes.
inline LoadedDraft draft_with_attachment(std::size_t size) {
  LoadedDraft d = small_draft("big", 10);
  // The same description goes into the draft and beside the content, and its size equals the
  // length of the bytes made below, so the two halves of the loaded draft agree.
  proto::DraftAttachment meta{0, "a.bin", "application/octet-stream", false, size, {}};
  d.draft.attachments.push_back(meta);
  // One past the attachment's number, 0.
  d.draft.attachment_counter = 1;
  d.attachments.push_back({meta, crypto::to_secret_bytes(Bytes(size, 0x41))});
  return d;
}

// A derived fixture that overrides SetUp calls this one first, because account_ and session_ are
// null until it has run.
class OwnStateSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world outlives a single test, so the counter gives each test another account name:
    // "own-0", then "own-1".
    static int count = 0;
    name_ = "own-" + std::to_string(count++);
    account_ = std::make_unique<Account>(world().unlock(name_));
    auto started = world().start(*account_);
    // A failed assertion returns from SetUp with session_ still empty, which is why TearDown tests
    // it before stopping.
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    // A single-device account keeps no sync state; the sync log of an account with several
    // devices is opened as the engine opens it, with this device's signer.
    auto keys = std::make_shared<const crypto::DeviceKeySet>(session_->identity->device_secrets);
    std::vector<proto::DeviceListEntry> devices(account_->own_device.device_list.devices.begin(),
                                                account_->own_device.device_list.devices.end());
    auto opened =
        run(mail::engine_job(engine(), mail::install_device_list_job(
                                           keys, devices, session_->contact_records, nullptr)));
    ASSERT_TRUE(opened.has_value());
    // Installed last, so that warnings logged while the session starts are not counted by the
    // tests.
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {capture_});
  }
  // The session stops before the app session that holds its account goes.
  void TearDown() override {
    // Goes first, so that nothing logged while the session stops reaches the capture layer.
    rt::log::uninstall();
    if (session_) world().stop(session_);
    session_.reset();
    app_.reset();
    account_.reset();
  }

  static vantrel::testing::SessionWorld& world() { return shared_session_world(); }
  const mail::EngineHandle& engine() const { return session_engine(*session_); }

  template <class T>
  T run(rt::awaitable<T> a) {
    return world().run(std::move(a));
  }
  template <class F>
  auto job(F body) {
    // A failed job is recorded as a test failure here and the result is still returned. Helpers
    // that end in value_or therefore go on with an empty value, but the test does not pass.
    auto r = run(mail::engine_job(engine(), std::move(body)));
    EXPECT_TRUE(r.has_value());
    return r;
  }

  // The log's value of "account/" + name as another device would have written it.
  void set_synced(std::string name, Bytes value) {
    job([name, value](mail::MailState& s, store::Store& st,
                      const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
      auto r = mail::set_account_value(s, st, name, value, env.now);
      if (!r) return std::unexpected(mail::DeliveryError::task_failed());
      return {};
    });
  }
  void set_synced_draft(const Id16& id, std::optional<Bytes> value) {
    // The batch holds this one entry. An absent value is handed on as absent, so a test can write
    // an entry that carries no draft.
    job([id, value](mail::MailState& s, store::Store& st,
                    const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
      auto r = mail::record_draft_batch(s, st, {{id, value}}, env.now);
      if (!r) return std::unexpected(mail::DeliveryError::task_failed());
      return {};
    });
  }
  std::optional<Bytes> synced(std::string name) {
    // A failed read throws at value() and so ends the test, instead of looking like a missing
    // value.
    return run(mail::sync_read_account_value(engine(), std::move(name))).value();
  }
  records::SyncIdEntries synced_drafts() {
    auto r = run(records::sync_entries_job(mail::engine_job_context(engine())));
    // Two layers: value() throws when the job failed, while a job that succeeds without entries
    // gives an empty list.
    return r.outcome.value().value_or(records::SyncIdEntries{});
  }
  // The outer optional says whether the log has an entry for the id, the inner one whether that
  // entry has a value. An entry without a value and no entry at all are thus told apart.
  std::optional<std::optional<Bytes>> synced_draft(const Id16& id) {
    for (auto& [eid, v] : synced_drafts()) {
      if (eid == id) return v;
    }
    return std::nullopt;
  }
  records::SyncClockMap clock_map() {
    auto r = run(records::sync_clock_job(mail::engine_job_context(engine())));
    return r.outcome.value().value_or(records::SyncClockMap{});
  }

  // The session's in-memory drafts.
  void put_local(const Id16& id, LoadedDraft d) {
    // The lambda captures nothing and takes everything as parameters: parameters are kept in the
    // coroutine's own frame, whereas captures would depend on the life of the closure object. The
    // helpers below follow the same pattern.
    run([](SessionHandle s, Id16 id, LoadedDraft d) -> rt::awaitable<void> {
      auto guard = co_await s->loaded_state.lock();
      // Replaces a draft that already has this id, and applies no check to it.
      guard->drafts.insert_or_assign(id, std::move(d));
    }(session_, id, std::move(d)));
  }
  void remove_local(const Id16& id) {
    run([](SessionHandle s, Id16 id) -> rt::awaitable<void> {
      auto guard = co_await s->loaded_state.lock();
      remove_draft(*guard, id);
    }(session_, id));
  }
  std::optional<LoadedDraft> local(const Id16& id) {
    return run([](SessionHandle s, Id16 id) -> rt::awaitable<std::optional<LoadedDraft>> {
      auto guard = co_await s->loaded_state.lock();
      const LoadedDraft* d = find_draft(*guard, id);
      // The draft is copied while the guard is still held; the pointer from find_draft points into
      // the locked state and must not leave this coroutine.
      co_return d != nullptr ? std::optional<LoadedDraft>(*d) : std::nullopt;
    }(session_, id));
  }
  void set_local_groups(std::vector<proto::ContactGroup> groups, std::uint32_t version) {
    run([](SessionHandle s, std::vector<proto::ContactGroup> g,
           std::uint32_t v) -> rt::awaitable<void> {
      auto guard = co_await s->loaded_state.lock();
      // Groups and version change under one lock, so no reader sees new groups with the old
      // version.
      guard->groups = std::move(g);
      guard->groups_version = v;
    }(session_, std::move(groups), version));
  }
  GroupsCopy local_groups() {
    return run([](SessionHandle s) -> rt::awaitable<GroupsCopy> {
      auto guard = co_await s->loaded_state.lock();
      co_return groups_snapshot(*guard);
    }(session_));
  }
  records::LoadedDrafts stored_drafts() {
    return job([](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
                   -> std::expected<records::LoadedDrafts, mail::DeliveryError> {
             auto d = records::load_drafts(st);
             if (!d) return std::unexpected(mail::DeliveryError::storage(std::move(d.error())));
             // An empty result stands for a failed load too, but then job has already failed the
             // test.
             return std::move(*d);
           })
        .value_or(records::LoadedDrafts{});
  }
  // Gives the row's bytes without decoding them, so a test can compare exactly what was stored.
  std::optional<Bytes> raw_row(std::uint8_t row) {
    return job([row](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
                   -> std::expected<std::optional<Bytes>, mail::DeliveryError> {
             auto r = mail::read_raw_row(st, mail::app_state_row(row));
             if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
             return std::move(*r);
           })
        .value_or(std::nullopt);
  }
  // Stores the bytes as given, with no encoding step, so a row can also be filled with content
  // that does not decode.
  void put_row(std::uint8_t row, Bytes bytes) {
    job([row, bytes](mail::MailState&, store::Store& st,
                     const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
      auto r = mail::put_app_state(st, mail::app_state_row(row), bytes);
      if (!r) return std::unexpected(mail::DeliveryError::storage(std::move(r.error())));
      return {};
    });
  }
  // Ada as a contact, so drafts to her can be saved through the compose frame.
  void add_contact_ada() {
    run([](SessionHandle s) -> rt::awaitable<void> {
      // Both locks are held until the contact and its key entry are in place, so neither is seen
      // without the other by code that takes both.
      auto keys = co_await s->contact_records->keys.write();
      auto state = co_await s->contact_records->state.write();
      state->contacts.emplace(kAda, proto::ContactRecord{});
      (*keys)[kAda] = proto::ContactKeyEntry{};
    }(session_));
  }
  // Counts what reached the layer installed by SetUp. After a test has replaced the log layers
  // itself, new events no longer arrive here.
  std::size_t logged(std::string_view event) const { return capture_->named(event).size(); }
  std::string logged_code(std::string_view event) const {
    for (const auto& r : capture_->named(event)) {
      for (const auto& [k, v] : r.fields) {
        if (k == "code") return v;
      }
    }
    // An event that was not logged and one logged without a code both end here; check logged()
    // first to tell them apart.
    return {};
  }

  std::string name_;
  std::unique_ptr<Account> account_;
  SessionHandle session_;
  // The app session a test makes over the session, if any.
  std::shared_ptr<AppSession> app_;
  std::shared_ptr<rt::log::CaptureLayer> capture_;
};

}  // namespace vantrel::api::own_state::testing
