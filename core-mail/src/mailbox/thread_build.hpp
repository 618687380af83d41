#pragma once
// What a full build of the conversation index knows beside the index itself: per conversation
// its thread id and its items in member order. The list views are built from it without one
// lookup per item.

#include <cstdint>
#include <vector>

#include "vantrel/mail/mailbox/thread_index.hpp"

namespace vantrel::mail::thread_build {

struct Conversation {
  Id16 thread{};
  std::uint32_t first = 0;  // its items: Conversations::items[first, first + count)
  std::uint32_t count = 0;
};

struct Conversations {
  std::vector<Conversation> list;
  std::vector<const proto::MailItem*> items;  // each conversation's by (date, id), in a row
};

// The index, and (when `conversations` is given) every conversation's items.
ThreadIndex build(const Mailbox& mailbox, Conversations* conversations);

}  // namespace vantrel::mail::thread_build
