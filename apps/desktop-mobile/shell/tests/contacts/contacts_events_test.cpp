// The window's "contacts_changed" payloads of the session's contact changes.

#include "vantrel/shell/contacts/contacts_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::shell {
namespace {

// Runs a table of contact changes through `contacts_changed_json` and compares the whole JSON
// text, so key order, quote escaping and the explicit `null` for an absent name or status all
// count. Numeric codes become names in the payload: kind 1 with status 2 gives "request_status"
// and "delivered".
TEST(ContactsCommandsEvents, EachChangeKindHasItsPayload) {
  struct Case {
    api::ContactChange change;
    // Empty means no payload is expected: status 9 under the valid kind 1, and kind 7, both give
    // `nullopt` rather than JSON with a made-up name.
    std::optional<std::string> json;
  };
  const std::vector<Case> cases = {
      {{0, "ben.abcd-efgh-jkmn", std::nullopt, std::string("ben")},
       R"({"kind":"contact_added","user_id":"ben.abcd-efgh-jkmn","display_name":"ben","status":null})"},
      {{2, "ben.abcd-efgh-jkmn", std::nullopt, std::string("Ben \"B\"")},
       R"({"kind":"request_received","user_id":"ben.abcd-efgh-jkmn","display_name":"Ben \"B\"","status":null})"},
      {{1, "ada.abcd-efgh-jkmn", 2, std::nullopt},
       R"({"kind":"request_status","user_id":"ada.abcd-efgh-jkmn","display_name":null,"status":"delivered"})"},
      {{3, "cy.abcd-efgh-jkmn", std::nullopt, std::nullopt},
       R"({"kind":"introduction_received","user_id":"cy.abcd-efgh-jkmn","display_name":null,"status":null})"},
      {{4, "dee.abcd-efgh-jkmn", std::nullopt, std::string("Dee")},
       R"({"kind":"outdated_request","user_id":"dee.abcd-efgh-jkmn","display_name":"Dee","status":null})"},
      {{1, "ada.abcd-efgh-jkmn", 9, std::nullopt}, std::nullopt},
      {{7, "ada.abcd-efgh-jkmn", std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contacts_changed_json(c.change), c.json) << c.change.text;
  }
}

}  // namespace
}  // namespace vantrel::shell
