// Seeds of the support ticket part: the JSON text of each kind of step, and mail bodies ending in
// the armour, with line feeds and with carriage returns, with and without text above it.
#include <string>
#include <utility>
#include <vector>

#include "corpora.hpp"
#include "vantrel/proto/support/ticket_part.hpp"

namespace vantrel::fuzz_seeds {

// Pairs one fixed ticket id with a table of steps and writes every resulting part twice, as bare
// JSON and as armour under a short mail text. A second, smaller rating part then serves the layout
// cases: armour with nothing above it, with carriage returns, and with text below it. The last
// seed has the marker but a payload that no renderer made.
void support_seeds(Corpora& c) {
  using namespace proto;
  const std::string t = "fuzz-support-texts";
  const TicketId ticket = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  Diagnostics diagnostics{"1.4.0", "linux", "6.1", "x86_64", "de-CH", "acme"};
  diagnostics.add_setting("auto_lock_minutes", "5");
  diagnostics.add_setting("theme", "dark");
  diagnostics.add_log("12:00:01 sync_started");
  diagnostics.add_log("12:00:02 sync_done \xc3\xa9");
  // The first member becomes the end of two seed names, "open" giving json-open and armour-open,
  // so names must stay distinct. The quotes, tab and line feed in the texts are there because JSON
  // has to escape them.
  const std::vector<std::pair<std::string, TicketStep>> steps = {
      {"open", OpenStep{"Mail does not arrive", Severity::High, Category::Delivery, std::nullopt}},
      {"open-diagnostics",
       OpenStep{"Crash \"on\" start \xe2\x9c\x93", Severity::Urgent, Category::Bug, diagnostics}},
      {"message", MessageStep{}},
      {"status", StatusStep{TicketStatus::WaitingOnUser}},
      {"rating", RatingStep{5, "quick\tand\nkind"}},
      {"assign", AssignStep{"agent-7"}},
      {"note", NoteStep{}},
      {"merge", MergeStep{TicketId{0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"tags", TagsStep{{"vip", "billing issue"}}},
  };
  for (const auto& [name, step] : steps) {
    const TicketPart part{ticket, step};
    c.add_text(t, "json-" + name, value_or_exit(support_part_json(part), "support part"));
    c.add_text(t, "armour-" + name,
               value_or_exit(render_support_armour("Hello,\n\nthe text of the mail.\n", part),
                             "support armour"));
  }
  const TicketPart rating{ticket, RatingStep{2, ""}};
  const std::string bare = value_or_exit(render_support_armour("", rating), "support armour");
  c.add_text(t, "armour-alone", bare);
  std::string crlf;
  // Puts a carriage return before every line feed, so "one\nLine" becomes "one\r\nLine". A
  // carriage return already in the rendered text would end up doubled.
  for (const char ch :
       value_or_exit(render_support_armour("Line one\nLine two", rating), "support armour")) {
    if (ch == '\n') crlf.push_back('\r');
    crlf.push_back(ch);
  }
  c.add_text(t, "armour-crlf", crlf);
  c.add_text(t, "armour-not-last", bare + "A reply written below the armour.\n");
  // Exclamation marks and spaces are outside the base64 alphabet, so the marker is found but its
  // payload cannot be decoded strictly.
  c.add_text(t, "armour-bad-payload", std::string(kSupportArmourMarker) + "\n!!not base64!!\n");
}

}  // namespace vantrel::fuzz_seeds
