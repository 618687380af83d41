#pragma once
// What the new-mail notifier needs of one message, read from the mailbox the `Mail` state
// answers now (the running session's, else the empty one).

#include <optional>

#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {

// The message's summary, or none when the mailbox holds no item of that id. The sender's name
// and the subject come from the stored content when it is on this device.
std::optional<MessageSummary> mail_message_summary(const Mail& mail, const MessageIdBytes& id);

}  // namespace vantrel::shell
