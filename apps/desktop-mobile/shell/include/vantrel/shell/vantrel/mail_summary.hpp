#pragma once
// What the new-mail notifier needs of one message and the tray's mail counts, read from the mailbox
// the `Mail` state answers now (the running session's, else the empty one).

#include <cstdint>
#include <optional>
#include <utility>

#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {

struct Mail;

// The message's summary, or none when the mailbox holds no item of that id. The sender's name
// and the subject come from the stored content when it is on this device.
std::optional<MessageSummary> mail_message_summary(const Mail& mail, const MessageIdBytes& id);

// The tray's counts from the same mailbox: the unread messages of the inbox list and every
// message of the outbox list (each capped at 2^32 - 1), or none when the mailbox cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> mail_tray_counts(const Mail& mail);

}  // namespace vantrel::shell
