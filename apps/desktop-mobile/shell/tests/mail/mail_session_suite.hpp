#pragma once
// One running session of the session world for a suite of mail command tests, reached through a
// slot of the suite's own, with helpers that put messages straight into its mailbox.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "mail/mail_fixture.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell::testing {

inline const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";
inline const std::string kInvalidSetting =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";
inline const std::string kInvalidName =
    R"(err:{"code":"invalid_name","message":"Choose a name of 1 to 128 characters that is not already used (and a colour like #3366ff)."})";

// Stores a body (plain text, or HTML) for the message of `id`: the index has a document to
// write, the link list links to open.
inline void store_text(vantrel::testing::SessionWorld& world, const api::SessionHandle& session,
                       const proto::Id16& id, const std::string& text, bool html = false) {
  auto put = [id, text, html](
                 mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    proto::MessageRecord record;
    record.message_id = id;
    record.content.message_id = id;
    (html ? record.content.html_body : record.content.text_body) = *proto::MailBody::copy(text);
    auto r = mail::store_message_content(state.mailbox, store, std::move(record));
    return r.has_value() && *r;
  };
  auto stored = world.run(mail::engine_job(api::session_engine(*session), std::move(put)));
  EXPECT_TRUE(stored.has_value() && *stored);
}

// The ids the session's index finds for the query.
inline std::set<proto::Id16> found(const api::SessionHandle& session, const std::string& query) {
  auto index = api::session_index(*session);
  if (index == nullptr) return {};
  auto ids = index->matching_ids(query, {}, 100);
  EXPECT_TRUE(ids.has_value()) << (ids ? std::string() : ids.error().text);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// One running session for the suite, reached through a slot of our own.
class MailSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    auto account = world_->unlock("mailer");
    auto session = world_->start(account, world_->config(true));
    ASSERT_TRUE(session.has_value());
    session_ = *session;
    // The start's pass of the index against the mailbox runs beside the session: a test's
    // messages put in before it ran would be written by it, not by what the test does.
    if (auto index = api::session_index(*session_)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (index->reconciles_ended() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_GT(index->reconciles_ended(), 0u) << "the start's index pass never ended";
    }
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("mailer"), [](const api::Account&) { return world_->config(true); }, nullptr);
    slot_->current = std::make_shared<api::AppSession>(
        std::move(account), session_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
  }
  static void TearDownTestSuite() {
    slot_.reset();
    world_->stop(session_);
    session_.reset();
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { w.mail->cell->set(slot_); }

  // Changes the session's mailbox in one store job with its commit.
  template <class F>
  void change(F f) {
    auto r = world_->run(mail::mailbox_call(api::session_engine(*session_), std::move(f)));
    ASSERT_TRUE(r.has_value());
  }

  const proto::MailItem item(const proto::Id16& id) {
    proto::MailItem out;
    change([&](mail::Mailbox& m) {
      if (const auto* it = mail::mailbox_find(m, id)) out = *it;
    });
    return out;
  }

  // A conversation of `inbox` read messages in the inbox and `sent` in sent, under a new tag.
  proto::Id16 conversation(std::uint32_t inbox, std::uint32_t sent) {
    const std::uint8_t tag = next_tag_++;
    const auto thread = mail_id(0, tag);
    change([&](mail::Mailbox& m) {
      for (std::uint32_t k = 0; k < inbox + sent; ++k) {
        auto it = mail_item(
            mail_id(k, tag), thread, 1'000 + k,
            proto::FolderRef::of(k < inbox ? proto::FolderRef::kInbox : proto::FolderRef::kSent));
        it.read = true;
        mail::put_item(m, it);
      }
    });
    return thread;
  }

  std::string act(const std::string& command, const std::string& target,
                  const std::string& action) {
    return w.invoke(command, R"({"target":)" + target + R"(,"action":)" + action + "}");
  }
  static std::string conv(const proto::Id16& id, const std::string& scope = "") {
    return R"({"conversations":[")" + api::id_text(id) + "\"]" +
           (scope.empty() ? "" : R"(,"scope":")" + scope + "\"") + "}";
  }
  std::uint64_t now() const { return api::session_now_secs(*session_); }

  MailWorld w;
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::SessionHandle session_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
  static inline std::uint8_t next_tag_ = 0x10;
};

}  // namespace vantrel::shell::testing
