#pragma once
// One running account session for a suite, reachable through a session cell of the test's own:
// `attach` makes it current in the slot, `detach` leaves the slot without one. Each test gets
// fresh settings with a saver that records every save.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::shell::testing {

class RunningSession {
 public:
  RunningSession() {
    world_ = std::make_unique<vantrel::testing::SessionWorld>();
    auto account = world_->unlock("reader");
    auto session = world_->start(account, world_->config(true));
    if (!session) return;
    session_ = *session;
    slot_ = std::make_shared<api::SessionSlot>(
        world_->dir("reader"), [this](const api::Account&) { return world_->config(true); },
        nullptr);
    app_ = std::make_shared<api::AppSession>(
        std::move(account), session_, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
  }
  ~RunningSession() {
    slot_.reset();
    app_.reset();
    if (session_) world_->stop(session_);
    session_.reset();
  }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  bool started() const { return app_ != nullptr; }
  const std::shared_ptr<api::SessionSlot>& slot() const { return slot_; }
  const api::AppSessionHandle& app() const { return app_; }
  api::Session& session() const { return *session_; }

  // Fresh settings (their saves counted) and the session current in the slot.
  void attach(proto::AppSettings settings = {}) {
    saves = std::make_shared<std::vector<proto::AppSettings>>();
    auto service = std::make_shared<api::SettingsService>(std::move(settings));
    service->set_saver([s = saves](const proto::AppSettings& a) -> api::KindResult<void> {
      s->push_back(a);
      return {};
    });
    app_->settings = service;
    std::unique_lock lock(slot_->current_mutex);
    slot_->current = app_;
  }
  void detach() {
    std::unique_lock lock(slot_->current_mutex);
    slot_->current.reset();
  }
  std::shared_ptr<std::vector<proto::AppSettings>> saves =
      std::make_shared<std::vector<proto::AppSettings>>();

 private:
  std::unique_ptr<vantrel::testing::SessionWorld> world_;
  api::SessionHandle session_;
  std::shared_ptr<api::SessionSlot> slot_;
  api::AppSessionHandle app_;
};

// A suite over one running session (one per suite, `Suite` names it), reached through the
// test's own cell; each test starts with no session current in the slot.
template <class Suite>
class RunningSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { running_ = new RunningSession(); }
  static void TearDownTestSuite() {
    delete running_;
    running_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(running_->started());
    running_->detach();
    // Saves an earlier test made are not this test's.
    running_->saves->clear();
    cell_->set(running_->slot());
  }
  void TearDown() override { running_->detach(); }

  static inline RunningSession* running_ = nullptr;
  std::shared_ptr<SessionCell> cell_ = std::make_shared<SessionCell>();
};

}  // namespace vantrel::shell::testing
