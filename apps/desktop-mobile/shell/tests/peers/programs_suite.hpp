#pragma once
// A suite of whole programs (vantrel-command-host, one per account) against one local service
// stack on 127.0.0.1, started once for the suite; the programs inherit its environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

namespace vantrel::testing {

// The JSON of an "ok:" reply of a host, or none.
inline std::optional<ipc::Value> ok_reply_json(const std::string& reply) {
  if (!reply.starts_with("ok:")) return std::nullopt;
  auto v = ipc::parse_payload(reply.substr(3));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Whether `reply` is the error reply with `code`.
inline bool is_error_reply(const std::string& reply, const std::string& code) {
  return reply.starts_with(R"(error:{"code":")" + code + "\"");
}

// `host` started with VANTREL_HOST_PAUSE set to `step` for its own process only.
inline bool start_paused(CommandHostClient& host, const char* step) {
  ::setenv("VANTREL_HOST_PAUSE", step, 1);
  const bool started = host.start();
  ::unsetenv("VANTREL_HOST_PAUSE");
  return started;
}

// `handle` onboarded on `host` with the password `secret`: its user id, or "" (a failure, added).
inline std::string onboarded_user(CommandHostClient& host, const std::string& handle,
                                  const std::string& secret) {
  const auto r = onboard_with_password(host, handle, secret);
  EXPECT_TRUE(r.finish.starts_with("ok:")) << r.finish;
  return r.finish.starts_with("ok:") ? r.user_id : std::string();
}

// `host` started and `handle` onboarded on it with the password `secret`: its user id, or "" (a
// failure, added).
inline std::string onboarded(CommandHostClient& host, const std::string& handle,
                             const std::string& secret) {
  if (!host.start()) {
    ADD_FAILURE() << "the program for " << handle << " did not start";
    return {};
  }
  return onboarded_user(host, handle, secret);
}

// `first` onboarded as `handle` with the password `secret`, and `second` joined to the same
// account through a pairing code, unlocked with `join_args`; false (with failures added) when a
// step is refused. `user_id`, when given, receives the account's user id.
inline bool join_two_devices(CommandHostClient& first, CommandHostClient& second,
                             const std::string& handle, const std::string& secret,
                             const std::string& join_args, std::string* user_id = nullptr) {
  const auto onboarded = onboard_with_password(first, handle, secret);
  if (!onboarded.finish.starts_with("ok:")) {
    ADD_FAILURE() << onboarded.finish;
    return false;
  }
  if (user_id != nullptr) *user_id = onboarded.user_id;
  const std::string begun_reply = second.call("onboarding_join_begin", join_args);
  auto begun = ok_reply_json(begun_reply);
  if (!begun) {
    ADD_FAILURE() << begun_reply;
    return false;
  }
  const std::string code(begun->root().find("code").find("text").as_string());
  auto waited =
      std::async(std::launch::async, [&second] { return second.call("onboarding_join_wait"); });
  std::string args = R"({"code":)";
  ipc::append_json_string(args, code);
  const std::string added = first.call("devices_add", args + "}");
  const std::string joined = waited.get();
  EXPECT_TRUE(added.starts_with("ok:")) << added;
  EXPECT_TRUE(joined.starts_with("ok:")) << joined;
  return added.starts_with("ok:") && joined.starts_with("ok:");
}

// `a` (whose user id is `a_id`) asks `b` (`b_id`) to be a contact once both reach the relay of
// `services`, and `b` accepts; false (with failures added) when a step is refused or its event
// does not come.
inline bool become_contacts(LocalServices& services, CommandHostClient& a, const std::string& a_id,
                            CommandHostClient& b, const std::string& b_id) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(eventually([&] { return services.relay().connected() == 2; }, 30s));
  const std::string sent =
      a.call("discovery_send_id_request", R"({"userId":")" + b_id + R"(","note":""})");
  if (sent != R"(ok:"request_sent")") {
    ADD_FAILURE() << sent;
    return false;
  }
  if (!b.saw_event("contacts_changed", R"("kind":"request_received")", 60s)) {
    ADD_FAILURE() << "no request reached " << b_id;
    return false;
  }
  const std::string accepted = b.call("contacts_accept_request", R"({"userId":")" + a_id + R"("})");
  if (accepted != "ok:null") {
    ADD_FAILURE() << accepted;
    return false;
  }
  if (!a.saw_event("contacts_changed", R"("kind":"contact_added")", 60s)) {
    ADD_FAILURE() << "no acceptance reached " << a_id;
    return false;
  }
  return true;
}

// Two programs onboarded as "ada" and "bob" with the password `secret`, both connected to the
// relay, made contacts of each other (Ada asks, Bob accepts): their user ids, or none (failures
// added).
struct TwoContacts {
  std::string ada_id;
  std::string bob_id;
};
inline std::optional<TwoContacts> two_contacts(LocalServices& services, CommandHostClient& ada,
                                               CommandHostClient& bob, const std::string& secret) {
  TwoContacts ids{onboarded(ada, "ada", secret), onboarded(bob, "bob", secret)};
  if (ids.ada_id.empty() || ids.bob_id.empty()) return std::nullopt;
  if (!become_contacts(services, ada, ids.ada_id, bob, ids.bob_id)) return std::nullopt;
  return ids;
}

template <class Suite>
class ProgramsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / Suite::kScratchPrefix).string() + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = new std::filesystem::path(tmpl);
    services_ = new LocalServices({*root_ / "services", 8});
    for (const auto& [name, value] : services_->environment())
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : services_->environment()) ::unsetenv(name.c_str());
    delete services_;
    services_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
    root_ = nullptr;
  }

  // The program of the account kept under `name` in the suite's folder.
  static CommandHostClient program(const std::string& name) {
    return CommandHostClient(vantrel::testing::beside_test(VANTREL_COMMAND_HOST), *root_ / name);
  }

  static inline std::filesystem::path* root_ = nullptr;
  static inline LocalServices* services_ = nullptr;
};

}  // namespace vantrel::testing
