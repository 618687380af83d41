// Support diagnostics: the redaction of every text, the record's limits, and the recent events
// ring fed by the log layer.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "vantrel/api/support/diagnostics.hpp"
#include "vantrel/api/support/recent_events.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::support {
namespace {

TEST(SupportDiagnosticsRedaction, MasksWhatNamesAPersonOrASecretAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"mail ada@example.org today", "mail [redacted] today"},
      {"to ada.ABCD-EFGH-JKMN now", "to [redacted] now"},
      {"file /home/alice/notes.txt gone", "file [redacted] gone"},
      {"file C:\\Users\\alice\\x.txt gone", "file [redacted] gone"},
      {"Authorization: Bearer 4f9a8c7e6d5b4a3c2d1e0f9a8b7c6d5e4f3a2b1c",
       "Authorization: Bearer [redacted]"},
      {"see (https://example.com/x), thanks", "see [redacted] thanks"},
      {"www.example.com", "[redacted]"},
      {"from 192.168.1.10 ok", "from [redacted] ok"},
      {"fe80::1 up", "[redacted] up"},
      {"1.2.3.4.5 stays", "1.2.3.4.5 stays"},
      {"0123456789abcdef0123456789abcdef", "[redacted]"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
      {"0123456789abcdef", "[redacted]"},
      {"0123456789abcde", "0123456789abcde"},
      {"a\t\t\tb", "a b"},
      {"  lead and trail  ", "lead and trail"},
      {"bell\x07here", "bellhere"},
      {"Kept As Is.", "Kept As Is."},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(c.in, 300), c.out) << c.in;
  // The cut counts characters, not bytes.
  EXPECT_EQ(redact_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(SupportDiagnosticsRecord, FillsTheFixedFactsAndKeepsWithinTheLimits) {
  std::map<std::string, std::string> settings;
  for (int i = 0; i < 70; ++i) settings.emplace("key_" + std::to_string(100 + i), "v");
  settings.emplace("Upper", "dropped: not an admissible key");
  settings.emplace("theme", "light with ada@example.org " + std::string(200, 'x'));
  std::vector<std::string> events;
  for (int i = 0; i < 250; ++i) events.push_back(std::to_string(i) + " event_" + std::to_string(i));
  events.push_back("\x01\x02");  // nothing left once cleaned: dropped
  const ipc::Diagnostics d = collect_diagnostics("en-GB", "Acme", settings, events);
  EXPECT_EQ(d.app_version, proto::kAppVersionText);
  // The running system, as uname(1) reports it.
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(d.os, "linux");
  EXPECT_EQ(d.os_version, names.release);
  EXPECT_FALSE(d.os_version.empty());
  EXPECT_EQ(d.arch, names.machine);
  EXPECT_EQ(d.locale, "en-GB");
  EXPECT_EQ(d.deployment, "Acme");
  ASSERT_EQ(d.settings.size(), 64u);
  EXPECT_FALSE(d.settings.contains("Upper"));
  ASSERT_EQ(d.logs.size(), 200u);
  EXPECT_EQ(d.logs.front(), "50 event_50");
  EXPECT_EQ(d.logs.back(), "249 event_249");
  EXPECT_TRUE(proto::diagnostics_check(part_diagnostics(d)));

  settings.clear();
  settings.emplace("theme", "light with ada@example.org " + std::string(200, 'x'));
  const ipc::Diagnostics one = collect_diagnostics("", "", settings, {});
  EXPECT_EQ(one.settings.at("theme").size(), 128u);
  EXPECT_TRUE(one.settings.at("theme").starts_with("light with [redacted] xxx"));
  EXPECT_TRUE(proto::diagnostics_check(part_diagnostics(one)));
}

TEST(SupportDiagnosticsRing, KeepsTheNewestInOrderAndOnlyAdmissibleNames) {
  recent_events_clear();
  EXPECT_TRUE(recent_events_snapshot().empty());
  for (std::uint64_t i = 0; i < 201; ++i) recent_events_record(i, "tick", std::nullopt);
  auto all = recent_events_snapshot();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "1 tick");
  EXPECT_EQ(all.back(), "200 tick");

  recent_events_clear();
  recent_events_record(7, "send_failed", "storage_failed");
  recent_events_record(8, "Send_failed", std::nullopt);                   // upper case
  recent_events_record(9, "send_failed", std::string(65, 'a'));           // code too long
  recent_events_record(10, "", std::nullopt);                             // empty
  recent_events_record(11, "login", "4f9a8c7e6d5b4a3c2d1e0f9a8b7c6d5e");  // a token as a code
  EXPECT_EQ(recent_events_snapshot(),
            std::vector<std::string>{"7 send_failed code=storage_failed"});
  recent_events_clear();
}

TEST(SupportDiagnosticsRing, TheLogLayerTakesInfoAndAboveWithTextCodesOnly) {
  recent_events_clear();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Trace), {recent_events_layer()});
  VANTREL_EVENT(rt::log::Level::Debug, "vantrel::test", "debug_event");
  VANTREL_EVENT(rt::log::Level::Warn, "vantrel::test", "warn_event",
                rt::log::code(proto::ErrorKind::StorageFailed));
  VANTREL_EVENT(rt::log::Level::Info, "vantrel::test", "numbered_event",
                rt::log::Field("code", std::uint64_t{3}));
  VANTREL_EVENT(rt::log::Level::Error, "vantrel::test", "secret_event",
                rt::log::Field("code", "ada@example.org"));
  rt::log::uninstall();
  const auto entries = recent_events_snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].ends_with(" warn_event code=storage_failed")) << entries[0];
  EXPECT_TRUE(entries[1].ends_with(" numbered_event")) << entries[1];
  recent_events_clear();
}

}  // namespace
}  // namespace vantrel::api::support
