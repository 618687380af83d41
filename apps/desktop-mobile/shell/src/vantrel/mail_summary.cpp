/*
 * Reads small message facts for callers that hold no mail session: a summary of one message, and
 * the two tray numbers. Both functions take the current source, read inside its callback and copy
 * the result out, and both return nullopt when there is no source or the read fails.
 */
#include "vantrel/shell/vantrel/mail_summary.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell {

std::optional<MessageSummary> mail_message_summary(const Mail& mail, const MessageIdBytes& id) {
  std::optional<MessageSummary> out;
  auto source = mail.current();
  if (!source) return out;
  auto read = source->read([&](MailRead& r) {
    auto facts = api::read_message_facts(r, id);
    if (!facts) return;
    MessageSummary s;
    s.id = id;
    s.folder_kind = facts->folder_kind;
    s.folder_number = facts->folder_number;
    s.received = facts->received;
    s.read = facts->read;
    s.sender_key = std::move(facts->sender_key);
    s.sender_name = std::move(facts->sender_name);
    s.subject = std::move(facts->subject);
    // Set only once the facts are found, so an unknown id leaves out empty even though the read
    // itself succeeds.
    out = std::move(s);
  });
  if (!read) return std::nullopt;
  return out;
}

namespace {
// Saturates rather than wraps: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t capped_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> mail_tray_counts(const Mail& mail) {
  auto source = mail.current();
  if (!source) return std::nullopt;
  std::pair<std::uint32_t, std::uint32_t> out{0, 0};
  auto read = source->read([&](MailRead& r) {
    const api::TrayListCounts counts = api::read_tray_counts(r);
    out = {capped_count(counts.inbox_unread), capped_count(counts.outbox_total)};
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace vantrel::shell
