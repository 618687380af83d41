#pragma once
// The organisation commands' fixture: the billing commands' world on an unlocked account, the
// business commands and their lock installed, the organisation keys on a software TPM or on no
// chip at all, and the stored business state read and written directly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../billing/billing_fixture.hpp"
#include "org_chip.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/shell/business/business_commands.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::shell::testing {

class BusinessCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_business_commands(world_.registry());
    world_.states().add(std::make_shared<BusinessLock>());
  }
  void use_chip(const vantrel::testing::Swtpm& tpm) { chip_.use(tpm); }
  static void use_no_chip() { OrgChip::none(); }
  // Hands every invocation to the registry before waiting; the replies in delivery order.
  std::vector<std::string> invoke_together(std::vector<Invocation> all) {
    const std::size_t before = answers_.size();
    for (Invocation& inv : all) EXPECT_TRUE(world_.registry().ipc_invoke_handler(std::move(inv)));
    EXPECT_TRUE(
        vantrel::testing::eventually([&] { return answers_.size() >= before + all.size(); }));
    std::vector<std::string> out;
    for (const auto& a : answers_.take()) out.push_back(reply_text(a.reply));
    return out;
  }
  static nlohmann::json status_of(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    if (!reply.starts_with("ok:")) return {};
    return nlohmann::json::parse(reply.substr(3));
  }

  // The business state as the running session's store holds it, and written back.
  proto::BusinessState stored_state() {
    auto loaded =
        rt::block_on(world_.handle(), api::records::load_business_state(running_engine()));
    EXPECT_TRUE(loaded);
    return loaded && *loaded ? std::move(**loaded) : proto::BusinessState{};
  }
  void store_state(const proto::BusinessState& state) {
    EXPECT_TRUE(
        rt::block_on(world_.handle(), api::records::save_business_state(running_engine(), state)));
  }
  mail::EngineHandle running_engine() {
    api::AppSessionHandle app = api::slot_current(world_.slot());
    EXPECT_TRUE(app && app->session);
    return app && app->session ? api::session_engine(*app->session) : nullptr;
  }
  // The running account's own user id.
  std::string own_user_id() {
    api::AppSessionHandle app = api::slot_current(world_.slot());
    EXPECT_TRUE(app && app->session);
    return app && app->session ? proto::fmt_user_address(app->session->own_address) : "";
  }

  OrgChip chip_;
};

inline std::string refusal(std::string_view code) { return "err:{\"code\":\"" + std::string(code); }

}  // namespace vantrel::shell::testing
