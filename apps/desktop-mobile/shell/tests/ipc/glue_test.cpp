// The inline rows with fake bodies: inputs read in order, the first failure answers and the
// body does not run, the body's outcome written by its type.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "invoke_fixture.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/inline_rows.hpp"

namespace vantrel::shell {
namespace {

using testing::Answers;
using testing::reply_text;

// State behind contacts_block. The fake body appends each user it accepts, so an empty list after
// a call means the body refused the user or did not run.
struct FakeContacts {
  std::vector<std::string> blocked;
};
// One record shared by the mode and notify rows; the entries begin with "mode" or "notify" to tell
// which body wrote them.
struct FakeVantrel {
  std::vector<std::string> calls;
};
// Derives from App because the rows pass their bodies an App&. The csp_selftest_report body casts
// back to this type to reach calls.
struct FakeApp final : App {
  std::vector<std::string> calls;
};

// The registry under test with the states its rows look up. The states are held by shared_ptr
// because the test hands the same objects to the state registry and the invocation, then reads
// what was recorded through its own pointers.
struct World {
  std::shared_ptr<FakeContacts> contacts = std::make_shared<FakeContacts>();
  std::shared_ptr<FakeVantrel> vantrel = std::make_shared<FakeVantrel>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  CommandRegistry registry;

  // Registers every fake under the name its table cases call. A name outside the command list, one
  // on another route or one added twice would stop the process here, as the death tests below
  // show.
  World() {
    using inline_rows::contacts_block;
    // The row finds the FakeContacts state and decodes `userId` before it calls this body, so
    // {"userId":"@ann"} arrives as the plain string "@ann".
    registry.add(
        "contacts_block",
        contacts_block<FakeContacts>(
            [](FakeContacts& h, std::string user) -> std::expected<void, ipc::UiError> {
              // A chosen user name drives the error path. Returning before push_back keeps the
              // record empty, which the case for this error relies on.
              if (user == "@fail") {
                return std::unexpected(ipc::ui_error_from_kind(proto::ErrorKind::NotInitialized));
              }
              // Recording comes before the success return, so an "ok:null" reply and the entry
              // "@ann" together show that the body ran with the decoded text.
              h.blocked.push_back(user);
              return {};
            }));
    // The body records which way the decoded flag went: {"closeToTray":false} gives "mode quit".
    // Success carries no value and is answered as null.
    registry.add("set_vantrel_mode",
                 inline_rows::set_vantrel_mode<FakeVantrel>(
                     [](App&, FakeVantrel& v,
                        ipc::VantrelMode m) -> std::expected<void, ipc::SettingsFailure> {
                       v.calls.push_back(m.close_to_tray ? "mode tray" : "mode quit");
                       return {};
                     }));
    // The cast holds because the table test sets the World's FakeApp as the app of every
    // invocation that reaches this body. A different App type there would make the cast undefined
    // behaviour.
    registry.add("csp_selftest_report", inline_rows::csp_selftest_report([](App& a, bool blocked) {
                   static_cast<FakeApp&>(a).calls.push_back(blocked ? "blocked" : "open");
                 }));
    // The three flags appear in the reply as closeToTray, startAtLogin and deliverWhileLocked.
    // With true in the middle alone, swapping it with either neighbour would change the expected
    // text.
    registry.add("vantrel_mode", inline_rows::vantrel_mode<FakeVantrel>([](App&, FakeVantrel&) {
                   return ipc::VantrelMode{false, true, false};
                 }));
    // The refusal hangs on quiet_hours being present, whatever hours it holds, so one body serves
    // both the accepted and the refused case.
    registry.add("set_notify_settings",
                 inline_rows::set_notify_settings<FakeVantrel>(
                     [](App&, FakeVantrel& v,
                        proto::NotifyPrefs s) -> std::expected<void, ipc::SettingsFailure> {
                       // Checked before anything is recorded: {"quietHours":{"start":1,"end":2}}
                       // yields the invalid_settings error and leaves calls empty.
                       if (s.quiet_hours) {
                         return std::unexpected(ipc::SettingsFailure::invalid_settings("bad"));
                       }
                       v.calls.push_back(s.enabled ? "notify on" : "notify off");
                       return {};
                     }));
    // The cases for the two theme rows stop at a missing or mistyped `theme`, so this body and the
    // next give the rows their result types and are not reached from the table.
    registry.add("theme_check", inline_rows::theme_check([](proto::Theme) {
                   return std::expected<std::vector<ipc::ContrastWarning>, ipc::ThemeFailure>{};
                 }));
    registry.add("theme_to_file", inline_rows::theme_to_file([](proto::Theme) {
                   return std::expected<std::string, ipc::ThemeFailure>(
                       std::unexpected(ipc::ThemeFailure{"no"}));
                 }));
    // Takes no input from the payload, which is why the AppInfo case expects the body text to stay
    // unparsed even though "{}" was sent.
    registry.add("app_info", inline_rows::app_info([](App&) {
                   return ipc::AppInfo{"Quenvale", "1.0.0", false, true};
                 }));
    // Maps empty text to no value, answered as null, and other text to itself, answered as a
    // quoted and escaped JSON string. Wrapping text in std::optional gives both arms of the
    // conditional a common type; a bare string and nullopt have none.
    registry.add(
        "theme_parse", inline_rows::theme_parse([](std::string text) {
          return std::optional<std::string>(text.empty() ? std::nullopt : std::optional(text));
        }));
  }
};

// One call and everything expected of it: the reply, the record left by the bodies and whether the
// payload was parsed. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct GlueCase {
  const char* name;
  const char* command;
  const char* body;  // nullptr: a raw body
  // Also decides whether the invocation gets an app. When false, a row that asks for a state or
  // for the app fails on that first.
  bool with_states;
  // "ok:" or "err:" followed by the JSON sent back. A std::string and not a const char*, because
  // the InvalidJson case joins its text at run time.
  std::string reply;
  std::vector<std::string> ran;  // what the fake bodies recorded
  // False where the payload was not needed or not reached: the row has no payload input, an
  // earlier input failed, or the body was raw bytes.
  bool payload_parsed;
};

// The table runs as separate tests, so a failing case is reported under its own name and does not
// stop the rest.
class CommandGlueTable : public ::testing::TestWithParam<GlueCase> {};

TEST_P(CommandGlueTable, Answers) {
  const GlueCase& c = GetParam();
  // A new World for each case, so records start empty and cannot carry over from another case.
  World w;
  auto states = std::make_shared<StateRegistry>();
  if (c.with_states) {
    states->add(w.contacts);
    states->add(w.vantrel);
  }
  // Closing comes after the states are added, since adding to a closed registry stops the process.
  states->close();
  Answers answers;
  // Text and raw bodies go through different Invocation constructors, so the choice sits in a
  // lambda that returns the finished object from either branch.
  auto make = [&]() {
    if (c.body != nullptr) {
      return Invocation(c.command, {"main", "main"}, c.body, states, answers.responder(c.command));
    }
    // Bytes with one header and no JSON. A lookup of a key in this payload has to fail with the
    // "bytes payload" message, and nothing gets parsed.
    RawBody raw;
    raw.bytes = std::vector<std::uint8_t>{1, 2, 3};
    raw.headers.push_back({"x-mail-import", "{}"});
    return Invocation(c.command, {"main", "main"}, std::move(raw), states,
                      answers.responder(c.command));
  };
  Invocation inv = make();
  // The app is set on the invocation itself and is not one of the registered states. Without it a
  // row that takes an App& reports the field `app` as not managed.
  if (c.with_states) inv.set_app(w.app);
  // True is expected for failing cases too: the result says that the command was taken, while
  // success or failure is told by the reply.
  EXPECT_TRUE(w.registry.ipc_invoke_handler(std::move(inv)));
  const auto got = answers.take();
  // An assertion and not an expectation, because the next line indexes the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reply_text(got[0].reply), c.reply);
  // Joins the three records into one list, so a case also fails when a body wrote to a state it
  // should not have touched. No case expects more than one entry, so the joining order does not
  // matter.
  std::vector<std::string> ran = w.contacts->blocked;
  ran.insert(ran.end(), w.vantrel->calls.begin(), w.vantrel->calls.end());
  ran.insert(ran.end(), w.app->calls.begin(), w.app->calls.end());
  EXPECT_EQ(ran, c.ran);
  EXPECT_EQ(inv.payload_parsed(), c.payload_parsed);
}

// Takes the wording from the parser itself, so the InvalidJson case follows its messages. Pass
// text that does not parse, as error() is read without a check. The message goes into the expected
// JSON string unescaped, so it must hold no characters that JSON would escape.
std::string parse_failure(std::string_view text) {
  return ipc::parse_payload(text).error().message;
}

// Some cases pin the order of the inputs. BlockWithoutState sends "not json", yet the reply is
// about the state `h`: it is looked up first, so the text is left unparsed. ModeWithoutApp fails
// on `app` in the same way before `mode` is read. An error from decoding an input is a plain
// string naming the argument and the command, while an error from a body is an object with a code
// and a message.
INSTANTIATE_TEST_SUITE_P(
    InlineRows, CommandGlueTable,
    ::testing::Values(
        GlueCase{"BlockWithoutUserId",
                 "contacts_block",
                 "{}",
                 true,
                 "err:\"invalid args `userId` for command `contacts_block`: command contacts_block "
                 "missing required key userId\"",
                 {},
                 true},
        GlueCase{"BlockWithoutState",
                 "contacts_block",
                 "not json",
                 false,
                 "err:\"state not managed for field `h` on command `contacts_block`\"",
                 {},
                 false},
        GlueCase{"BlockRawBody",
                 "contacts_block",
                 nullptr,
                 true,
                 "err:\"invalid args `userId` for command `contacts_block`: command contacts_block "
                 "expected a value for key userId but the IPC call used a bytes payload\"",
                 {},
                 false},
        GlueCase{"BlockBlocks",
                 "contacts_block",
                 R"({"userId":"@ann"})",
                 true,
                 "ok:null",
                 {"@ann"},
                 true},
        GlueCase{
            "BlockBodyError",
            "contacts_block",
            R"({"userId":"@fail"})",
            true,
            R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})",
            {},
            true},
        GlueCase{"ModeAsText",
                 "set_vantrel_mode",
                 R"({"mode":"x"})",
                 true,
                 "err:\"invalid args `mode` for command `set_vantrel_mode`: invalid type: string "
                 "\\\"x\\\", expected struct VantrelMode\"",
                 {},
                 true},
        GlueCase{"ModeSet",
                 "set_vantrel_mode",
                 R"({"mode":{"closeToTray":false}})",
                 true,
                 "ok:null",
                 {"mode quit"},
                 true},
        GlueCase{"ModeWithoutApp",
                 "set_vantrel_mode",
                 R"({"mode":{}})",
                 false,
                 "err:\"state not managed for field `app` on command `set_vantrel_mode`\"",
                 {},
                 false},
        GlueCase{"BlockedAsText",
                 "csp_selftest_report",
                 R"({"blocked":"true"})",
                 true,
                 "err:\"invalid args `blocked` for command `csp_selftest_report`: invalid type: "
                 "string \\\"true\\\", expected a boolean\"",
                 {},
                 true},
        GlueCase{"BlockedTrue",
                 "csp_selftest_report",
                 R"({"blocked":true})",
                 true,
                 "ok:null",
                 {"blocked"},
                 true},
        GlueCase{"AppInfo",
                 "app_info",
                 "{}",
                 true,
                 R"(ok:{"name":"Quenvale","version":"1.0.0","cspSelftest":false,"titleBar":true})",
                 {},
                 false},
        GlueCase{"VantrelMode",
                 "vantrel_mode",
                 "{}",
                 true,
                 R"(ok:{"closeToTray":false,"startAtLogin":true,"deliverWhileLocked":false})",
                 {},
                 false},
        GlueCase{"NotifySettingsSkipUnknown",
                 "set_notify_settings",
                 R"({"settings":{"enabled":false,"extra":1}})",
                 true,
                 "ok:null",
                 {"notify off"},
                 true},
        GlueCase{"NotifySettingsRefused",
                 "set_notify_settings",
                 R"({"settings":{"quietHours":{"start":1,"end":2}}})",
                 true,
                 R"(err:{"code":"invalid_settings","message":"bad"})",
                 {},
                 true},
        GlueCase{"ThemeMissing",
                 "theme_check",
                 "{}",
                 true,
                 "err:\"invalid args `theme` for command `theme_check`: command theme_check "
                 "missing required key theme\"",
                 {},
                 true},
        GlueCase{"ThemeAsNumber",
                 "theme_to_file",
                 R"({"theme":1})",
                 true,
                 "err:\"invalid args `theme` for command `theme_to_file`: invalid type: integer "
                 "`1`, expected struct Theme\"",
                 {},
                 true},
        GlueCase{"InvalidJson",
                 "theme_parse",
                 R"({"text":)",
                 true,
                 "err:\"invalid args `text` for command `theme_parse`: " +
                     parse_failure(R"({"text":)") + "\"",
                 {},
                 true},
        GlueCase{"NotAnObject",
                 "theme_parse",
                 "[1]",
                 true,
                 "err:\"invalid args `text` for command `theme_parse`: invalid type: sequence, "
                 "expected a map\"",
                 {},
                 true},
        GlueCase{"AbsentOptional", "theme_parse", R"({"text":""})", true, "ok:null", {}, true},
        GlueCase{"PresentOptional",
                 "theme_parse",
                 R"({"text":"a\"b"})",
                 true,
                 R"(ok:"a\"b")",
                 {},
                 true}),
    [](const ::testing::TestParamInfo<GlueCase>& i) { return std::string(i.param.name); });

// A row that takes the calling window runs when the caller's window and webview labels are equal
// and answers an error otherwise.
TEST(CommandGlue, WindowInputNeedsTheWindowsOwnWebview) {
  CommandRegistry registry;
  std::vector<std::string> seen;
  registry.add("window_compose_close",
               glue_command(window(), [&seen](CallingWindow w) { seen.emplace_back(w.label); }));
  Answers answers;
  // Equal labels first, then a webview named differently from its window, giving one success and
  // one refusal at reply positions 0 and 1.
  for (const Caller& caller : {Caller{"compose-1", "compose-1"}, Caller{"compose-2", "other"}}) {
    registry.ipc_invoke_handler(Invocation("window_compose_close", caller, "{}", nullptr,
                                           answers.responder("window_compose_close")));
  }
  // Made with the host's answer function, the invocation holds copies of the labels: the
  // caller's own strings (longer than an inline string) are gone and the invocation was moved.
  for (const auto& [window, webview] :
       {std::pair{"compose-1234567890abcdef", "compose-1234567890abcdef"},
        std::pair{"compose-1234567890abcdef", "compose-1234567890abcdeg"}}) {
    // The optional is declared outside the inner block so that the invocation outlives the Caller
    // it was made from.
    std::optional<Invocation> made;
    {
      // The refused pair differs in the last character alone, f against g, so a comparison of just
      // the beginnings would wrongly accept it.
      Caller caller{window, webview};
      made.emplace(json_invocation(answers, "window_compose_close", "{}", nullptr, caller));
    }
    // The extra move puts the labels in a second object, so they have to travel with the
    // invocation and not stay tied to where it was made.
    Invocation inv = std::move(*made);
    registry.ipc_invoke_handler(std::move(inv));
  }
  // Both loops alternate an equal pair and an unequal one, so the even replies are successes and
  // the odd ones refusals.
  const auto got = answers.take();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i : {0u, 2u}) EXPECT_EQ(reply_text(got[i].reply), "ok:null");
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(reply_text(got[i].reply),
              "err:\"the current webview is not the webview of a window\"");
  }
  // Two entries for four calls: the body did not run for the refused callers.
  EXPECT_EQ(seen, (std::vector<std::string>{"compose-1", "compose-1234567890abcdef"}));
}

// States are told apart by type, so a second FakeContacts stops the process although it is another
// object. The threadsafe style runs the dying statement in a freshly started process instead of a
// bare fork, which matters once other threads exist.
TEST(CommandGlueDeathTest, SecondStateOfOneTypeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry states;
  // Added outside EXPECT_DEATH, so a stop on the first add would fail the test and not pass for
  // the expected death.
  states.add(std::make_shared<FakeContacts>());
  EXPECT_DEATH(states.add(std::make_shared<FakeContacts>()),
               "state registered twice.*FakeContacts");
}

// The registry is still empty when it is closed, so the stop comes from the closing and not from a
// duplicate type.
TEST(CommandGlueDeathTest, StateAfterCloseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry states;
  states.close();
  EXPECT_DEATH(states.add(std::make_shared<FakeVantrel>()), "after the event loop started");
}

// Asking directly for a state that was not added ends the process, unlike a row's missing state,
// which is answered as an error to the caller.
TEST(CommandGlueDeathTest, GetOfAMissingStateStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateRegistry states;
  EXPECT_DEATH(states.get<FakeVantrel>(), "state not managed.*FakeVantrel");
}

// One letter more than the listed name mail_list, which is registered with async_command
// elsewhere, so the spelling is what stops it.
TEST(CommandGlueDeathTest, UnlistedNameStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CommandRegistry registry;
  EXPECT_DEATH(registry.add("mail_lists", async_command([] {})),
               "not in the command list.*mail_lists");
}

// The list also fixes how a command may run: mail_list and app_info are refused as plain glue
// commands, while legal_info is accepted as one.
TEST(CommandGlueDeathTest, WrongRouteOrSecondAddStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CommandRegistry registry;
  // The statement inside EXPECT_DEATH runs in a child process, so neither refused name is left
  // behind in this registry.
  EXPECT_DEATH(registry.add("mail_list", glue_command([] {})), "route.*mail_list");
  EXPECT_DEATH(registry.add("app_info", glue_command([] {})), "route.*app_info");
  // This add runs in the test's own process and must succeed, so that the next one meets a name
  // already taken.
  registry.add("legal_info", glue_command([] {}));
  EXPECT_DEATH(registry.add("legal_info", glue_command([] {})), "added twice.*legal_info");
}

}  // namespace
}  // namespace vantrel::shell
