// Any bytes, read as the JSON text of a support ticket part and as a mail body that may end in
// the support armour: nothing crashes; a part that reads writes back to a JSON text that reads to
// the same part and that the writer writes again unchanged, and the armour's payload line
// decodes to exactly that text. A body without the armour comes back whole; a body whose armour
// holds a part, written again with the text above the armour, reads back to the same text and
// part, with line feeds alone or with carriage returns before them.
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace {

using namespace vantrel::proto;

// The writer's JSON text of a part that read, which reads to the same part, is written again
// unchanged, and is what the armour's payload line carries.
void expect_json_round_trip(const TicketPart& part) {
  const auto json = support_part_json(part);
  if (!json) std::abort();
  const auto again = support_ticket_parse(*json);
  if (!again || *again != part || support_part_json(*again) != *json) std::abort();
  if (const auto payload = support_part_render(part)) {
    const auto decoded = base64url_decode(*payload);
    if (!decoded ||
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) != *json)
      std::abort();
  } else if (payload.error().kind != TicketErrorKind::TooLarge) {
    std::abort();
  }
}

bool within(std::string_view inner, std::string_view outer) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

// A body the writer made with `text` above the armour of `part` reads back to both.
void expect_armour_reads(std::string_view written, std::string_view text, const TicketPart& part) {
  const auto outcome = parse_support_armour(written);
  const auto* found = std::get_if<ArmourFound>(&outcome);
  if (!found || found->text != text || !found->part || *found->part != part) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto part = support_ticket_parse(text)) expect_json_round_trip(*part);

  const auto outcome = parse_support_armour(text);
  if (const auto* missing = std::get_if<ArmourNotFound>(&outcome)) {
    if (missing->body.data() != text.data() || missing->body.size() != text.size()) std::abort();
    return 0;
  }
  const auto& found = std::get<ArmourFound>(outcome);
  if (!within(found.text, text)) std::abort();
  if (!found.part) return 0;
  expect_json_round_trip(*found.part);
  const auto written = render_support_armour(found.text, *found.part);
  if (!written) {
    if (written.error().kind != TicketErrorKind::TooLarge) std::abort();
    return 0;
  }
  expect_armour_reads(*written, found.text, *found.part);
  std::string crlf;
  for (const char ch : *written) {
    if (ch == '\n') crlf.push_back('\r');
    crlf.push_back(ch);
  }
  // Carriage returns inside the text above stay: only the armour's lines drop theirs.
  const auto outcome_crlf = parse_support_armour(crlf);
  const auto* found_crlf = std::get_if<ArmourFound>(&outcome_crlf);
  if (!found_crlf || !found_crlf->part || *found_crlf->part != *found.part) std::abort();
  return 0;
}
