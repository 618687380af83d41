// Contact requests by id between whole programs: each account is a vantrel-command-host process
// with an app data folder of its own, against the directory (key transparency, proof of work of
// difficulty 8), presence and relay doubles on 127.0.0.1. One account asks another by its id and
// is accepted; two accounts ask each other at once and each ends with the other as a contact.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

namespace {

using namespace std::chrono_literals;

using vantrel::testing::CommandHostClient;

// The "contacts_changed" events of `kind` naming `user` the program emitted, after reading what
// it emits within `limit`.
std::size_t contacts_changes(CommandHostClient& host, const std::string& kind,
                             const std::string& user, std::chrono::milliseconds limit) {
  host.read_events_for(limit);
  return host.events_with("contacts_changed",
                          {R"("kind":")" + kind + "\"", R"("user_id":")" + user + "\""});
}

// Whether such an event comes within `limit`.
bool awaits_change(CommandHostClient& host, const std::string& kind, const std::string& user,
                   std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (contacts_changes(host, kind, user, 200ms) > 0) return true;
  }
  return false;
}

class ContactRequestsE2e : public vantrel::testing::ProgramsSuite<ContactRequestsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-id-requests";

 protected:
  // A registered account through the onboarding commands; its user id.
  static std::string onboard(CommandHostClient& host, const std::string& handle) {
    const auto r = vantrel::testing::onboard_with_password(host, handle, "correct horse battery");
    EXPECT_EQ(r.words, 24u) << r.phrase;
    EXPECT_EQ(r.confirm, "ok:null");
    EXPECT_NE(r.finish.find(R"("registered":true)"), std::string::npos) << r.finish;
    return r.finish.starts_with("ok:") ? r.user_id : std::string();
  }

  // The other as a contact, no request left either way.
  static void expect_contacts(CommandHostClient& host, const std::string& other) {
    const std::string overview = host.call("contacts_overview");
    EXPECT_NE(overview.find(R"("user_id":")" + other + "\""), std::string::npos) << overview;
    EXPECT_NE(overview.find(R"("requests":[])"), std::string::npos) << overview;
    EXPECT_NE(overview.find(R"("outgoing":[])"), std::string::npos) << overview;
    const std::string check =
        host.call("contacts_send_check", R"({"recipients":[")" + other + R"("]})");
    EXPECT_NE(check.find(R"("ok":true)"), std::string::npos) << check;
  }
};

TEST_F(ContactRequestsE2e, ARequestByIdIsAcceptedAndCrossingRequestsMeetOnce) {
  CommandHostClient cy = program("cyra");
  CommandHostClient dee = program("dee");
  CommandHostClient eve = program("eve");
  for (CommandHostClient* h : {&cy, &dee, &eve}) ASSERT_TRUE(h->start());
  const std::string cy_id = onboard(cy, "cyra");
  const std::string dee_id = onboard(dee, "dee");
  const std::string eve_id = onboard(eve, "eve");
  ASSERT_FALSE(cy_id.empty() || dee_id.empty() || eve_id.empty());
  EXPECT_TRUE(vantrel::testing::eventually([&] { return services_->relay().connected() == 3; },
                                           std::chrono::seconds(30)));

  // An id the directory does not know as written is refused at once with the lookup's error,
  // and no request is left behind to fail later.
  std::string typo = dee_id;
  typo.back() = typo.back() == 'a' ? 'b' : 'a';
  const std::string stranger = "nobody" + dee_id.substr(dee_id.find('.'));
  for (const std::string& id : {typo, stranger}) {
    EXPECT_EQ(cy.call("discovery_send_id_request", R"({"userId":")" + id + R"(","note":""})"),
              R"(error:{"code":"not_found","message":"Not found."})")
        << id;
  }
  const std::string before = cy.call("contacts_overview");
  EXPECT_NE(before.find(R"("outgoing":[])"), std::string::npos) << before;

  // Cy asks Dee by id: Dee is told and accepts; both books name the other.
  const std::string dee_arg = R"({"userId":")" + dee_id + R"(","note":"hello"})";
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"request_sent")");
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"request_sent")");
  EXPECT_EQ(cy.call("discovery_send_id_request", R"({"userId":")" + cy_id + R"(","note":""})"),
            R"(ok:"own")");
  ASSERT_TRUE(awaits_change(dee, "request_received", cy_id));
  EXPECT_TRUE(awaits_change(cy, "request_status", dee_id));
  EXPECT_EQ(dee.call("contacts_accept_request", R"({"userId":")" + cy_id + R"("})"), "ok:null");
  EXPECT_TRUE(awaits_change(dee, "contact_added", cy_id));
  EXPECT_TRUE(awaits_change(cy, "contact_added", dee_id));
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
  EXPECT_TRUE(awaits_change(cy, "contact_added", eve_id));
  EXPECT_TRUE(awaits_change(eve, "contact_added", cy_id));
  expect_contacts(cy, eve_id);
  expect_contacts(eve, cy_id);
  // Whatever frames still travel (the acceptance of the greater device) change nothing.
  EXPECT_EQ(contacts_changes(cy, "contact_added", eve_id, 2s), 1u);
  EXPECT_EQ(contacts_changes(eve, "contact_added", cy_id, 0ms), 1u);
}

}  // namespace
