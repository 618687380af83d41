#pragma once
// A mail source for the search whose mailbox and message contents are held in memory: a test or
// benchmark fills `box` and `contents` itself. No message is a scheduled draft.
#include <map>
#include <memory>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/search/scan_search.hpp"

namespace vantrel::testing {

class MemoryMailSource : public search::MailSource {
 public:
  const mail::Mailbox& mailbox() const override { return box; }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override {
    auto it = contents.find(item.id);
    return it == contents.end() ? nullptr : it->second;
  }
  bool scheduled(const proto::Id16&) const override { return false; }

  mail::Mailbox box;
  std::map<proto::Id16, std::shared_ptr<const proto::MessageContent>> contents;
};

}  // namespace vantrel::testing
