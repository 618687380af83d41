#pragma once
// The digests of a message's content. The digest that ties a message to its attachments: the BLAKE3
// hash of the attachments' chunk-digest lists in attachment order, encoded as a list of lists
// without version (write_attachment_lists). A message envelope carries it; the fetch path
// recomputes it over the lists it holds and refuses a message whose digest differs.

#include <span>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/delivery/outbox.hpp"

namespace vantrel::crypto {

// Hashes the encoding as the codec writes it, without building it. Cannot fail. The same digest
// over the queued attachments and over a message's attachment references.
Digest32 attachment_lists_digest(std::span<const proto::OutboxAttachment> attachments) noexcept;
Digest32 attachment_lists_digest(std::span<const proto::AttachmentRef> attachments) noexcept;

// The content digest of a sealed envelope: BLAKE3 over its fields without the version (message id,
// sender device, nonce, then the ciphertext's varint length and bytes). Key records carry it.
Digest32 envelope_digest(const proto::OutboxEnvelope& envelope) noexcept;

}  // namespace vantrel::crypto
