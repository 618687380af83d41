#pragma once
// The scan records of stored attachments: the mail handle's scan of one attachment (the cached
// verdict of the session's rule state, else a scan made now and cached), the facts a view and the
// risk gate read from a verdict or from a bare type check, the attachment views of a message, and
// the preview of one attachment built only after its verdict allows one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::mail {
struct Mailbox;
}
namespace vantrel::store {
class Store;
}

namespace vantrel::api {

// The scan record as the view and the gate read it. A verdict is "scanned"; it covered the whole
// content when its scan neither timed out nor stopped, and, for an archive, when every member was
// inspected.
ipc::ScanFacts scan_facts(const scan::rules::ScanVerdict& verdict, std::string_view name);
// A type check alone ("type_checked"): no rule matches, no archive findings.
ipc::ScanFacts type_check_facts(const scan::attachments::TypeCheck& check, std::string_view name);

// The stored verdict of attachment `index` of `message` (none without a rule state or before a
// scan), as facts.
std::optional<ipc::ScanFacts> stored_scan_facts(const scan::rules::RuleState* rules,
                                                const proto::Id16& message, std::uint64_t index,
                                                std::string_view name);

// The mail handle's attachment scan: the cached verdict, else a scan of `content` made now with
// the rule state's current pack and cached; without a pack (or a rule state) the type check of
// the content alone. Blocks: runs on the blocking pool.
ipc::ScanFacts attachment_scan_word(scan::rules::RuleState* rules, const proto::Id16& message,
                                    std::uint64_t index, std::span<const std::uint8_t> content,
                                    std::string_view name);

// One view per attachment entry from its scan record (pending values without one) and the
// reputation kept for it: "known_bad" for a listed digest, "unknown" for any other answer, none
// when no look-up was made.
std::vector<ipc::AttachmentView> attachment_scan_state(
    std::vector<ipc::AttachmentEntry> entries, std::vector<std::optional<ipc::ScanFacts>> scans,
    const scan::rules::RuleState* rules, const proto::Id16& message);

// Whether the message's attachments were removed from this device (a retention rule or another
// device stripped them): its record still lists them, their content is not kept.
bool attachments_not_kept(const proto::MailItem& item) noexcept;

// The preview of attachment `index` of the message `id_text`: the content read back from the
// store (while it is not all in: "none"/"not_kept" for removed attachments, "not_available"
// awaited from `awaited`, the account's other devices, else "none"/"not_downloaded"), the scan
// record checked (a verdict that
// forbids a preview answers "none"/"risky" before anything is rendered), then the preview of its
// class: a re-encoded image, a disarmed Office document or PDF, or the text. A bad id, an unknown
// message, a message whose content is not here or an index past its attachments: not_found. The
// working copy of the content is wiped before the answer. Blocks: runs on the blocking pool.
std::expected<ipc::AttachmentPreview, proto::ErrorKind> attachment_preview_build(
    const mail::Mailbox& mailbox, store::Store* store, scan::rules::RuleState* rules,
    std::string_view id_text, std::uint32_t index,
    std::span<const ipc::AwaitedDeviceView> awaited = {});

}  // namespace vantrel::api
