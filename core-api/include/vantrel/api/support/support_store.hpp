#pragma once
// What the support tickets read of the store, inside a store job: the support items of the stored
// mail with the messages still to be filed in Support, and the support settings row.

#include <expected>
#include <string_view>
#include <vector>

#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/support/support_settings.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::support {

// The support items of the stored mail and the messages among them still to be filed in Support.
struct SupportExtraction {
  std::vector<SupportItem> items;
  std::vector<proto::Id16> to_file;
};

// Every received or sent message stored here whose plain text ends in a ticket part that reads,
// as a support item (a sent one with `own_address` as its sender); anything else is skipped. A
// message in the inbox or "sent" is to be filed when it passed between this account and the
// support side: received from the support account (or, on the support account, from anyone),
// sent to the support account (or, from the support account, to anyone). Inside a store job.
SupportExtraction extract_support_items(const mail::Mailbox& mailbox, store::Store& store,
                                        std::string_view own_address,
                                        std::string_view support_account);

// The support settings stored on this device ("app_support", the row of sixteen 0xC1 bytes): the
// defaults without a row, storage_failed for a row that does not decode or cannot be read,
// invalid_draft for one its checks refuse. Inside a store job.
std::expected<proto::SupportSettings, proto::ErrorKind> load_support_settings(store::Store& store);

}  // namespace vantrel::api::support
