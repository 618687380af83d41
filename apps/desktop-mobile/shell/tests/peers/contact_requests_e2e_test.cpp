// Contact requests by id between whole programs: each account is a vantrel-command-host process
// with an app data folder of its own, against the directory (key transparency, proof of work of
// difficulty 8), presence and relay doubles on 127.0.0.1. One account asks another by its id and
// is accepted; two accounts ask each other at once and each ends with the other as a contact.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;

std::filesystem::path requests_scratch(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// One account's program, driven by JSON lines; the events it emits are kept in order.
class RequestsHost {
 public:
  explicit RequestsHost(std::filesystem::path root) : root_(std::move(root)) {}
  ~RequestsHost() { process_.kill(); }

  bool start() { return process_.start({VANTREL_COMMAND_HOST, root_.string()}, true); }

  // "ok:<json>", "error:<json>", "timeout" or "gone".
  std::string call(const std::string& command, const std::string& args = "{}",
                   std::chrono::seconds limit = 120s) {
    const std::string id = std::to_string(++next_id_);
    std::string line = "{\"id\":" + id + ",\"window\":\"main\",\"command\":";
    vantrel::ipc::append_json_string(line, command);
    line += ",\"args\":" + args + "}";
    if (!process_.write_line(line)) return "gone";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto got = next(until)) {
      if (!got->root().find("id").valid()) {
        events_.push_back(std::move(*got));
        continue;
      }
      if (!text_.starts_with("{\"id\":" + id + ",")) continue;
      const bool ok = got->root().find("ok").valid();
      const std::string key = ok ? "\"ok\":" : "\"error\":";
      const auto at = text_.find(key);
      return (ok ? "ok:" : "error:") +
             text_.substr(at + key.size(), text_.size() - at - key.size() - 1);
    }
    return "timeout";
  }

  // The "contacts_changed" events of `kind` naming `user` seen so far, after reading what comes
  // within `limit`.
  std::size_t contacts_changes(const std::string& kind, const std::string& user,
                               std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto got = next(until)) {
      if (!got->root().find("id").valid()) events_.push_back(std::move(*got));
    }
    std::size_t n = 0;
    for (const auto& e : events_) {
      const auto name = e.root().find("event");
      if (!name.valid() || name.as_string() != "contacts_changed") continue;
      const auto payload = e.root().find("payload");
      if (!payload.valid()) continue;
      const auto k = payload.find("kind");
      const auto u = payload.find("user_id");
      if (k.valid() && u.valid() && k.as_string() == kind && u.as_string() == user) ++n;
    }
    return n;
  }
  // Whether such an event comes within `limit`.
  bool awaits_change(const std::string& kind, const std::string& user,
                     std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (contacts_changes(kind, user, 200ms) > 0) return true;
    }
    return false;
  }

 private:
  std::optional<vantrel::ipc::Value> next(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto text = process_.read_line(left);
      if (!text) return std::nullopt;
      auto value = vantrel::ipc::parse_payload(*text);
      if (!value || value->root().type() != vantrel::ipc::JsonType::Object) continue;
      text_ = std::move(*text);
      return std::move(*value);
    }
  }

  std::filesystem::path root_;
  vantrel::testing::ChildProcess process_;
  std::uint64_t next_id_ = 0;
  std::string text_;
  std::vector<vantrel::ipc::Value> events_;
};

std::string member_text(const std::string& reply, std::string_view key) {
  auto v = vantrel::ipc::parse_payload(reply.substr(reply.find(':') + 1));
  if (!v) return {};
  const auto node = v->root().find(key);
  if (!node.valid() || node.type() != vantrel::ipc::JsonType::String) return {};
  return std::string(node.as_string());
}

class ContactRequestsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(requests_scratch("vantrel-id-requests"));
    services_ = new vantrel::testing::LocalServices({*root_ / "services", 8});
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

  // A registered account through the onboarding commands; its user id.
  static std::string onboard(RequestsHost& host, const std::string& handle) {
    const std::string begun = host.call("onboarding_begin", R"({"handle":")" + handle + R"("})");
    EXPECT_TRUE(begun.starts_with("ok:")) << begun;
    if (!begun.starts_with("ok:")) return {};
    auto begin = vantrel::ipc::parse_payload(begun.substr(begun.find(':') + 1));
    const std::string phrase = host.call("onboarding_phrase");
    auto words = vantrel::ipc::parse_payload(phrase.substr(phrase.find(':') + 1));
    if (!begin || !words) return {};
    const auto list = words->root().find("words");
    const auto positions = begin->root().find("confirmPositions");
    if (!list.valid() || !positions.valid() || list.size() != 24) {
      ADD_FAILURE() << phrase;
      return {};
    }
    std::string typed = "[";
    for (std::uint32_t i = 0; i < positions.size(); ++i) {
      if (i != 0) typed += ",";
      vantrel::ipc::append_json_string(
          typed,
          list.element(static_cast<std::uint32_t>(positions.element(i).as_uint() - 1)).as_string());
    }
    EXPECT_EQ(host.call("onboarding_confirm", R"({"words":)" + typed + "]}"), "ok:null");
    const std::string finished =
        host.call("onboarding_finish",
                  R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    EXPECT_NE(finished.find(R"("registered":true)"), std::string::npos) << finished;
    return member_text(begun, "userId");
  }

  // The other as a contact, no request left either way.
  static void expect_contacts(RequestsHost& host, const std::string& other) {
    const std::string overview = host.call("contacts_overview");
    EXPECT_NE(overview.find(R"("user_id":")" + other + "\""), std::string::npos) << overview;
    EXPECT_NE(overview.find(R"("requests":[])"), std::string::npos) << overview;
    EXPECT_NE(overview.find(R"("outgoing":[])"), std::string::npos) << overview;
    const std::string check =
        host.call("contacts_send_check", R"({"recipients":[")" + other + R"("]})");
    EXPECT_NE(check.find(R"("ok":true)"), std::string::npos) << check;
  }

  static std::filesystem::path* root_;
  static vantrel::testing::LocalServices* services_;
};
std::filesystem::path* ContactRequestsE2e::root_ = nullptr;
vantrel::testing::LocalServices* ContactRequestsE2e::services_ = nullptr;

TEST_F(ContactRequestsE2e, ARequestByIdIsAcceptedAndCrossingRequestsMeetOnce) {
  RequestsHost cy(*root_ / "cyra");
  RequestsHost dee(*root_ / "dee");
  RequestsHost eve(*root_ / "eve");
  for (RequestsHost* h : {&cy, &dee, &eve}) ASSERT_TRUE(h->start());
  const std::string cy_id = onboard(cy, "cyra");
  const std::string dee_id = onboard(dee, "dee");
  const std::string eve_id = onboard(eve, "eve");
  ASSERT_FALSE(cy_id.empty() || dee_id.empty() || eve_id.empty());
  EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 3; },
                                           std::chrono::seconds(30)));

  // Cy asks Dee by id: Dee is told and accepts; both books name the other.
  const std::string dee_arg = R"({"userId":")" + dee_id + R"(","note":"hello"})";
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"request_sent")");
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"request_sent")");
  EXPECT_EQ(cy.call("discovery_send_id_request", R"({"userId":")" + cy_id + R"(","note":""})"),
            R"(ok:"own")");
  ASSERT_TRUE(dee.awaits_change("request_received", cy_id));
  EXPECT_TRUE(cy.awaits_change("request_status", dee_id));
  EXPECT_EQ(dee.call("contacts_accept_request", R"({"userId":")" + cy_id + R"("})"), "ok:null");
  EXPECT_TRUE(dee.awaits_change("contact_added", cy_id));
  EXPECT_TRUE(cy.awaits_change("contact_added", dee_id));
  expect_contacts(cy, dee_id);
  expect_contacts(dee, cy_id);
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"already_contact")");

  // Cy and Eve ask each other at once: no one accepts by hand, and each is told of the new contact
  // once. (Which of the two ways it ends by depends on timing: the requests cross, or one arrives
  // before the other side has recorded its own, which then answers it instead of going out; that
  // side may first announce the request it answers.)
  EXPECT_EQ(cy.call("discovery_send_id_request", R"({"userId":")" + eve_id + R"(","note":""})"),
            R"(ok:"request_sent")");
  EXPECT_EQ(eve.call("discovery_send_id_request", R"({"userId":")" + cy_id + R"(","note":""})"),
            R"(ok:"request_sent")");
  EXPECT_TRUE(cy.awaits_change("contact_added", eve_id));
  EXPECT_TRUE(eve.awaits_change("contact_added", cy_id));
  expect_contacts(cy, eve_id);
  expect_contacts(eve, cy_id);
  // Whatever frames still travel (the acceptance of the greater device) change nothing.
  EXPECT_EQ(cy.contacts_changes("contact_added", eve_id, 2s), 1u);
  EXPECT_EQ(eve.contacts_changes("contact_added", cy_id, 0ms), 1u);
}

}  // namespace
