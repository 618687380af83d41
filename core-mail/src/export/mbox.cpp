/*
 * Appends one message to an mbox text as a separator line with the date, the message's lines
 * ending in a bare LF, and a blank line, with a '>' put before each line that could pass for a
 * separator.
 */
#include "vantrel/mail/export/mbox.hpp"

#include <cstdio>

#include "vantrel/proto/text/civil.hpp"

namespace vantrel::mail {

namespace {

// "Thu Jan  1 00:00:00 1970".
std::string asctime_text(std::int64_t t) {
  const proto::civil::CivilTime c = proto::civil::civil_time_of(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2u %02u:%02u:%02u %lld",
                proto::civil::kWeekdayNames[c.weekday], proto::civil::kMonthNames[c.date.month - 1],
                c.date.day, c.hour, c.minute, c.second, static_cast<long long>(c.date.year));
  return buf;
}

// Lines already quoted match too: ">From " becomes ">>From ", so removing one '>' on reading
// restores the line.
bool needs_quote(std::string_view line) noexcept {
  std::size_t i = 0;
  while (i < line.size() && line[i] == '>') ++i;
  return line.substr(i).starts_with("From ");
}

}  // namespace

void append_mbox_message(std::string& mbox, std::string_view message, std::int64_t date) {
  mbox.reserve(mbox.size() + message.size() + message.size() / 64 + 64);
  mbox += "From MAILER-DAEMON ";
  mbox += asctime_text(date);
  mbox += '\n';
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = message.size();
    std::string_view line = message.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (needs_quote(line)) mbox += '>';
    mbox += line;
    mbox += '\n';
    // After a last line without LF this is size + 1, which ends the loop; a message ending in LF
    // gains no extra empty line.
    start = end + 1;
  }
  mbox += '\n';
}

}  // namespace vantrel::mail
