#pragma once
// The full-text index as the mail code uses it: a message's document removed, then the index
// written. The search code implements the interface; its calls block, so callers run them on the
// blocking pool and serialise them (one writer at a time).

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::mail {

class MessageIndex {
 public:
  virtual ~MessageIndex() = default;
  // Removes the message's document; an absent one is no error. The error is the index's own text.
  virtual std::expected<void, std::string> delete_message(const proto::Id16& message_id) = 0;
  // Writes the index with what changed since the last write.
  virtual std::expected<void, std::string> write_messages() = 0;
  // After a mail command: each changed message's document rewritten from the mailbox as it is
  // now (a message the mailbox no longer holds, or that cannot be loaded, loses its document),
  // each removed one's deleted, then one write; the first failure ends it and is returned. An
  // index that cannot rewrite documents keeps this default, which is only told of the removals
  // (`remove_from_search_index`).
  virtual std::expected<void, std::string> update_messages(std::span<const proto::Id16> changed,
                                                           std::span<const proto::Id16> removed);
  // Newly stored messages to be written by a writer of the index's own, without waiting for it:
  // true when the index took them so (the caller is done), false when it cannot (the caller
  // writes them with `update_messages`). The default takes none.
  virtual bool write_later(std::span<const proto::Id16> ids);
};

// The error of an index whose writer is gone (or that was never opened).
inline constexpr std::string_view kIndexWriterUnavailable = "writer unavailable";

// Takes removed messages out of the index: nothing at all for an empty list (no write);
// otherwise each id's document in list order, stopping at the first failure, which is returned,
// then one write, whose outcome is returned. Without an index (`nullptr`) a non-empty list fails
// with `kIndexWriterUnavailable`.
std::expected<void, std::string> remove_from_search_index(MessageIndex* index,
                                                          std::span<const proto::Id16> ids);

}  // namespace vantrel::mail
