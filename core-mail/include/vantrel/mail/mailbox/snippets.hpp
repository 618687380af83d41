#pragma once
// The mailbox's templates and signatures (two lists of named bodies in the meta, 200 entries of
// at most 65,536 bytes each, names unique byte for byte within a list) and the synced form of the
// meta, which carries them and the node counter while the trees travel as keys of their own.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kSnippetBodyMax = 65536;

enum class SnippetKind : std::uint8_t { Template = 0, Signature = 1 };

// Saves a body under the trimmed name: an entry of that exact name keeps its place and takes the
// body, a new name is appended. A bad name, a body over 65,536 bytes or a new name in a full list
// is refused (invalid_draft) with nothing changed. Answers the stored name.
std::expected<std::string, proto::ErrorKind> put_snippet(Mailbox& mailbox, SnippetKind kind,
                                                         std::string_view name,
                                                         proto::ByteView body);

// Removes every entry of the trimmed name; answers whether there was one.
bool remove_snippet(Mailbox& mailbox, SnippetKind kind, std::string_view name);

std::span<const proto::Snippet> templates(const Mailbox& mailbox);
std::span<const proto::Snippet> signatures(const Mailbox& mailbox);

// The stored row and the synced value of the meta ("mail/meta": both trees written empty).
std::expected<proto::Bytes, proto::ProtoError> encode_meta(const proto::MailboxMeta& meta);
std::expected<proto::Bytes, proto::ProtoError> encode_meta_for_sync(const proto::MailboxMeta& meta);

}  // namespace vantrel::mail
