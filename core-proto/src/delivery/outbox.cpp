/*
 * Turns loose parts into checked outbox records for a message and its recipients. Limits are
 * tested before anything is built, and a refusal names the field that broke one. The content key
 * is copied into the message and then wiped from the parts it came in; ContentKey wipes its own
 * copy when destroyed.
 */
#include "vantrel/proto/delivery/outbox.hpp"

#include "vantrel/proto/identity/user_address.hpp"

#include "vantrel/proto/encoding/wipe.hpp"

#include <limits>
#include <utility>

namespace vantrel::proto {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  // An unsigned sum below one of its operands has wrapped: the maximum plus 1 gives 0, so the
  // maximum is returned.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

ContentKey::~ContentKey() { wipe_bytes(bytes); }

std::expected<OutboxMessage, OutboxRefusal> make_outbox_message(OutboxMessageParts&& parts) {
  // Wipes the key in the caller's parts on success and refusal alike. It runs at scope exit, after
  // content_key has been copied into m.
  const WipeOnExit wipe{parts.content_key};

  if (parts.bcc.size() > kOutboxMaxBcc) return std::unexpected(OutboxRefusal{"bcc"});
  if (parts.recipient_count > std::numeric_limits<std::uint32_t>::max() ||
      parts.recipient_count < 1 || parts.recipient_count > kOutboxMaxRecipients) {
    return std::unexpected(OutboxRefusal{"recipients"});
  }
  OutboxMessage m;
  m.message_id = parts.message_id;
  m.item_id = parts.item_id;
  m.envelope_blob = parts.envelope_blob;
  m.content_key.emplace(parts.content_key);
  // The size was checked above, so from cannot refuse here and the result is dereferenced
  // directly.
  m.bcc = *BoundedList<MailParty, kOutboxMaxBcc>::from(std::move(parts.bcc));
  m.queued_at = parts.queued_at;
  m.expires_at = saturating_add(parts.queued_at, parts.delay);
  m.recipient_count = static_cast<std::uint32_t>(parts.recipient_count);
  m.total_chunks = saturating_add(parts.limit_a, parts.limit_b);
  return m;
}

std::string_view recipient_status_name(const RecipientStatus& s) noexcept {
  // Indexed by the variant's alternative, so the order must match it; the assertion below catches
  // a wrong count but not a wrong order.
  static constexpr std::string_view kNames[] = {"waiting", "delivering", "delivered",
                                                "read",    "expired",    "cancelled"};
  static_assert(std::size(kNames) == std::variant_size_v<RecipientStatus>);
  return kNames[s.index()];
}

std::expected<OutboxRecipient, OutboxRefusal> make_outbox_recipient(
    std::uint32_t index, std::string_view address, std::vector<DeviceCopy> devices) {
  auto addr = BoundedString<kOutboxAddressMaxLen>::copy(address);
  if (!addr || !parse_canonical_user_address(address)) {
    return std::unexpected(OutboxRefusal{"address"});
  }
  auto list = BoundedList<DeviceCopy, kOutboxMaxDevices>::from(std::move(devices));
  if (!list) return std::unexpected(OutboxRefusal{"devices"});
  OutboxRecipient r;
  r.index = index;
  r.address = std::move(*addr);
  r.status = RecipientWaiting{};
  r.devices = std::move(*list);
  return r;
}

}  // namespace vantrel::proto
