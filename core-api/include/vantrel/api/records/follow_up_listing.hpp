#pragma once
// The follow-up listing: which follow-ups to show and which are stale, over a shared read-only
// view of the mailbox. A follow-up is shown while its message exists and no received message of
// its conversation is later than it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/account/own_state.hpp"

namespace vantrel::api::records {

struct FollowUpRecipient {
  std::string address;
  std::string name;
};
// What the listing shows of a message: its subject and two recipient lists ("to", then "cc").
struct FollowUpHeader {
  std::string subject;
  std::vector<FollowUpRecipient> to;
  std::vector<FollowUpRecipient> cc;
};

// The mailbox as a job saw it (its shards by reference, no item copied) and the header records
// of the messages the caller knows them for. An item's conversation is `conversation_id_of`.
struct FollowUpMailboxView {
  std::array<std::shared_ptr<mail::MailShard>, mail::kMailboxShards> shards;
  std::map<proto::Id16, FollowUpHeader, mail::Id16Less> headers;
};
FollowUpMailboxView follow_up_view_of(
    const MailboxSnapshot& snapshot, std::map<proto::Id16, FollowUpHeader, mail::Id16Less> headers);

struct FollowUpListing {
  std::vector<ipc::FollowUpView> shown;  // by due time, then sent time, then key
  std::vector<std::string> stale;        // in key order
  friend bool operator==(const FollowUpListing&, const FollowUpListing&) = default;
};

// Cleared follow-ups and keys that are not 32 hexadecimal digits appear in neither list. One
// pass over the mailbox finds each conversation's latest received time, so each follow-up costs
// one lookup instead of a scan of the mailbox.
FollowUpListing follow_up_list_job(const FollowUpMailboxView& view,
                                   const proto::FollowUps& follow_ups, std::uint64_t now);

}  // namespace vantrel::api::records
