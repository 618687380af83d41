// Contact requests by id, by personal code and by introduction between whole programs: each
// account is a vantrel-command-host process with an app data folder of its own, against the
// directory (key transparency, proof of work of difficulty 8), presence and relay doubles on
// 127.0.0.1. One account asks another by its id and is accepted; two accounts ask each other at
// once and each ends with the other as a contact. A pasted personal code's request waits for its
// owner or is taken at once, as the owner chose; a code that is not the owner's current one is
// refused. An introduction's signed card lets its holder ask the introduced account.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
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

// The "url" of the program's personal code, or "".
std::string personal_code_url(CommandHostClient& host) {
  auto view = vantrel::testing::ok_reply_json(host.call("personal_code"));
  return view ? vantrel::testing::text_member(*view, "url") : std::string();
}

// The link text pasted into the program (`contacts_open_link`): the reply.
std::string paste_link(CommandHostClient& host, const std::string& text) {
  std::string args = R"({"text":)";
  vantrel::ipc::append_json_string(args, text);
  return host.call("contacts_open_link", args + "}");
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

  // Each program started and its account onboarded under its handle, then all of them seen by the
  // relay: the user ids in the same order, or none (a failure added).
  struct Named {
    CommandHostClient* host;
    const char* handle;
  };
  static std::vector<std::string> started_accounts(std::initializer_list<Named> accounts) {
    for (const auto& a : accounts) {
      if (!a.host->start()) {
        ADD_FAILURE() << "the program for " << a.handle << " did not start";
        return {};
      }
    }
    std::vector<std::string> ids;
    for (const auto& a : accounts) {
      ids.push_back(onboard(*a.host, a.handle));
      if (ids.back().empty()) return {};
    }
    EXPECT_TRUE(vantrel::testing::eventually(
        [&] { return services_->relay().connected() == accounts.size(); },
        std::chrono::seconds(30)));
    return ids;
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

  // Each told of the other as a new contact, and each the other's contact.
  static void expect_became_contacts(CommandHostClient& a, const std::string& a_id,
                                     CommandHostClient& b, const std::string& b_id) {
    EXPECT_TRUE(awaits_change(a, "contact_added", b_id));
    EXPECT_TRUE(awaits_change(b, "contact_added", a_id));
    expect_contacts(a, b_id);
    expect_contacts(b, a_id);
  }

  // `a` asks `b` by id and `b` accepts: both told, each the other's contact.
  static void ask_and_accept(CommandHostClient& a, const std::string& a_id, CommandHostClient& b,
                             const std::string& b_id) {
    EXPECT_EQ(a.call("discovery_send_id_request", R"({"userId":")" + b_id + R"(","note":""})"),
              R"(ok:"request_sent")");
    ASSERT_TRUE(awaits_change(b, "request_received", a_id));
    EXPECT_EQ(b.call("contacts_accept_request", R"({"userId":")" + a_id + R"("})"), "ok:null");
    expect_became_contacts(a, a_id, b, b_id);
  }
};

TEST_F(ContactRequestsE2e, ARequestByIdIsAcceptedAndCrossingRequestsMeetOnce) {
  CommandHostClient cy = program("cyra");
  CommandHostClient dee = program("dee");
  CommandHostClient eve = program("eve");
  const auto ids = started_accounts({{&cy, "cyra"}, {&dee, "dee"}, {&eve, "eve"}});
  ASSERT_EQ(ids.size(), 3u);
  const std::string &cy_id = ids[0], &dee_id = ids[1], &eve_id = ids[2];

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
  expect_became_contacts(dee, dee_id, cy, cy_id);
  EXPECT_EQ(cy.call("discovery_send_id_request", dee_arg), R"(ok:"already_contact")");

  // Cy and Eve ask each other at once: no one accepts by hand, and each is told of the new contact
  // once. (Which of the two ways it ends by depends on timing: the requests cross, or one arrives
  // before the other side has recorded its own, which then answers it instead of going out; that
  // side may first announce the request it answers.)
  EXPECT_EQ(cy.call("discovery_send_id_request", R"({"userId":")" + eve_id + R"(","note":""})"),
            R"(ok:"request_sent")");
  EXPECT_EQ(eve.call("discovery_send_id_request", R"({"userId":")" + cy_id + R"(","note":""})"),
            R"(ok:"request_sent")");
  expect_became_contacts(cy, cy_id, eve, eve_id);
  // Whatever frames still travel (the acceptance of the greater device) change nothing.
  EXPECT_EQ(contacts_changes(cy, "contact_added", eve_id, 2s), 1u);
  EXPECT_EQ(contacts_changes(eve, "contact_added", cy_id, 0ms), 1u);
}

// Fay's personal code, pasted by the others. A code naming Fay with another account's digest, or
// one whose time has passed, is refused when pasted. A code Fay has reset away reaches her device
// and is refused there: nothing arrives. Her current code, while she asks first, brings Gus's
// request to her, and she accepts it; once she takes requests at once, Ivo's request makes them
// contacts with nothing done by hand.
TEST_F(ContactRequestsE2e, APersonalCodesRequestArrivesAndAnOldOrForgedCodeDoesNot) {
  CommandHostClient fay = program("fay");
  CommandHostClient gus = program("gus");
  CommandHostClient hal = program("hal");
  CommandHostClient ivo = program("ivo");
  const auto ids = started_accounts({{&fay, "fay"}, {&gus, "gus"}, {&hal, "hal"}, {&ivo, "ivo"}});
  ASSERT_EQ(ids.size(), 4u);
  const std::string &fay_id = ids[0], &gus_id = ids[1], &hal_id = ids[2], &ivo_id = ids[3];

  ASSERT_EQ(fay.call("personal_code_set_ask_first", R"({"askFirst":true})"), "ok:null");
  const std::string retired = personal_code_url(fay);
  ASSERT_TRUE(retired.starts_with("vantrel://invite/" + fay_id + "#")) << retired;
  ASSERT_TRUE(fay.call("personal_code_reset").starts_with("ok:"));
  const std::string code = personal_code_url(fay);
  ASSERT_TRUE(code.starts_with("vantrel://invite/" + fay_id + "#")) << code;
  ASSERT_NE(code, retired);

  // Codes refused as they are pasted: nothing is kept to send.
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const auto fays = vantrel::proto::parse_invite_link(code, "vantrel", now);
  const auto guss = vantrel::proto::parse_invite_link(personal_code_url(gus), "vantrel", now);
  ASSERT_TRUE(fays && guss);
  vantrel::proto::InviteLink other_account = *fays;
  other_account.fp_digest = guss->fp_digest;
  vantrel::proto::InviteLink expired = *fays;
  expired.expires_at = now - 1;
  struct Refused {
    const char* what;
    std::string text;
  };
  const Refused refused[] = {
      {"another account's digest", vantrel::proto::format_invite_link(other_account, "vantrel")},
      {"expired", vantrel::proto::format_invite_link(expired, "vantrel")},
      {"cut short", code.substr(0, code.size() - 1)},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(vantrel::testing::is_error_reply(paste_link(gus, r.text), "invalid_link"))
        << r.what;
    EXPECT_TRUE(vantrel::testing::is_error_reply(
        gus.call("contacts_send_invite_request", R"({"note":"hi"})"), "not_found"))
        << r.what;
  }

  // The retired code: Hal's request reaches Fay's device, which takes nothing in.
  ASSERT_TRUE(paste_link(hal, retired).starts_with("ok:")) << retired;
  const std::string hal_sent = hal.call("contacts_send_invite_request", R"({"note":"hi"})");
  EXPECT_NE(hal_sent.find(R"("status":"request_sent")"), std::string::npos) << hal_sent;
  const auto delivered = [&](CommandHostClient& host) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      host.read_events_for(200ms);
      if (host.events_with("contacts_changed",
                           {R"("kind":"request_status")", R"("user_id":")" + fay_id + "\"",
                            R"("status":"delivered")"}) > 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(delivered(hal));

  // The current code, asked first: Gus's request waits for Fay, who accepts it.
  ASSERT_TRUE(paste_link(gus, code).starts_with("ok:"));
  const std::string gus_sent = gus.call("contacts_send_invite_request", R"({"note":"hello"})");
  EXPECT_NE(gus_sent.find(R"("status":"request_sent")"), std::string::npos) << gus_sent;
  ASSERT_TRUE(awaits_change(fay, "request_received", gus_id));
  const std::string waiting = fay.call("contacts_overview");
  EXPECT_NE(waiting.find(R"("user_id":")" + gus_id + "\""), std::string::npos) << waiting;
  EXPECT_EQ(fay.call("contacts_accept_request", R"({"userId":")" + gus_id + R"("})"), "ok:null");
  expect_became_contacts(fay, fay_id, gus, gus_id);

  // Taken at once: Ivo and Fay become contacts with nothing accepted by hand.
  ASSERT_EQ(fay.call("personal_code_set_ask_first", R"({"askFirst":false})"), "ok:null");
  ASSERT_TRUE(paste_link(ivo, code).starts_with("ok:"));
  const std::string ivo_sent = ivo.call("contacts_send_invite_request", R"({"note":""})");
  EXPECT_NE(ivo_sent.find(R"("status":"request_sent")"), std::string::npos) << ivo_sent;
  expect_became_contacts(fay, fay_id, ivo, ivo_id);

  // Hal's request from the retired code never reached Fay's requests or contacts.
  EXPECT_EQ(contacts_changes(fay, "request_received", hal_id, 0ms), 0u);
  EXPECT_EQ(contacts_changes(fay, "contact_added", hal_id, 0ms), 0u);
  const std::string overview = fay.call("contacts_overview");
  EXPECT_EQ(overview.find(hal_id), std::string::npos) << overview;
}

// Kim introduces Lou to Max: the introduction carries Lou's signed card and Kim's signature over
// both of them. Max takes it in (over the network and as the text Kim hands on), and the request
// it allows reaches Lou, who accepts it. A text whose signature was changed, or one handed to
// another account, is refused; an introduction is used once.
TEST_F(ContactRequestsE2e, AnIntroducedCardsRequestArrivesAndIsAcceptedAndAForgedOneIsNot) {
  CommandHostClient kim = program("kim");
  CommandHostClient lou = program("lou");
  CommandHostClient max = program("max");
  const auto ids = started_accounts({{&kim, "kim"}, {&lou, "lou"}, {&max, "max"}});
  ASSERT_EQ(ids.size(), 3u);
  const std::string &kim_id = ids[0], &lou_id = ids[1], &max_id = ids[2];
  ask_and_accept(kim, kim_id, lou, lou_id);
  ask_and_accept(kim, kim_id, max, max_id);

  const std::string made =
      kim.call("discovery_introduce", R"({"userId":")" + lou_id + R"(","to":")" + max_id + R"("})");
  auto sent = vantrel::testing::ok_reply_json(made);
  ASSERT_TRUE(sent) << made;
  const std::string text = vantrel::testing::text_member(*sent, "text");
  ASSERT_TRUE(text.starts_with("vantrel-intro:")) << made;
  EXPECT_TRUE(awaits_change(max, "introduction_received", lou_id));

  // The text with one character changed: the introduced card comes first (a character 200 in lies
  // in its key), the introducer's signature last (20 from the end).
  const auto changed_at = [&text](std::size_t at) {
    std::string changed = text;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    return changed;
  };
  const auto received = [](CommandHostClient& host, const std::string& t) {
    std::string args = R"({"text":)";
    vantrel::ipc::append_json_string(args, t);
    return host.call("discovery_receive_introduction", args + "}");
  };
  struct Refused {
    const char* what;
    CommandHostClient* host;
    std::string text;
  };
  const Refused refused[] = {
      {"a changed signature", &max, changed_at(text.size() - 20)},
      {"a changed card", &max, changed_at(200)},
      {"handed to another account", &lou, text},
      {"cut short", &max, text.substr(0, text.size() - 1)},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(vantrel::testing::is_error_reply(received(*r.host, r.text), "invalid_introduction"))
        << r.what;
  }

  const std::string taken = received(max, text);
  auto view = vantrel::testing::ok_reply_json(taken);
  ASSERT_TRUE(view) << taken;
  EXPECT_EQ(vantrel::testing::text_member(*view, "user_id"), lou_id) << taken;
  EXPECT_EQ(vantrel::testing::text_member(*view, "introducer_id"), kim_id) << taken;
  const std::string request = R"({"userId":")" + lou_id + R"(","note":"Kim says hello"})";
  EXPECT_EQ(max.call("discovery_send_introduced_request", request), "ok:null");
  ASSERT_TRUE(awaits_change(lou, "request_received", max_id));
  EXPECT_EQ(lou.call("contacts_accept_request", R"({"userId":")" + max_id + R"("})"), "ok:null");
  expect_became_contacts(lou, lou_id, max, max_id);
  EXPECT_TRUE(vantrel::testing::is_error_reply(
      max.call("discovery_send_introduced_request", request), "already_sent"));
}

}  // namespace
