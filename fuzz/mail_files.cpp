// Any bytes, read as a message, as an mbox file, as a calendar invitation and as contact cards:
// nothing crashes, the bounds hold, and what the card and calendar writers write from what was
// read reads again.
#include <cstdlib>
#include <string_view>

#include "vantrel/mail/export/icalendar.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/export/vcard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::mail;
  const vantrel::proto::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = parse_imported_message(bytes)) {
    if (m->content.attachments.size() > kImportAttachmentsMax) std::abort();
  }
  if (auto split = split_mbox(bytes)) {
    if (split->messages.size() + split->skipped > kMboxMessagesMax) std::abort();
  }
  if (auto invite = parse_calendar_invite(text)) {
    if (invite->event.attendees.size() > kCalendarAttendeesMax) std::abort();
    const std::string reply =
        write_ical_reply(invite->event, "me@example.org", "Me", CalendarAnswer::Accepted, 0);
    if (!parse_calendar_invite(reply)) std::abort();
  }
  if (auto cards = parse_vcards(text)) {
    for (const VCardEntry& c : *cards) {
      if (c.emails.size() > kVCardEmailsMax) std::abort();
    }
    if (cards->size() <= 50) {
      auto again = parse_vcards(write_vcards(*cards));
      if (!again || again->size() != cards->size()) std::abort();
    }
  }
  return 0;
}
