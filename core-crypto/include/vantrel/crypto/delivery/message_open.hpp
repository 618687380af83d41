#pragma once
// Opening one delivered message with one candidate ratchet session: the key record the session
// opens, the envelope it names, the sealed content and the sender's signature. Checks in this
// order, the first failure answering its code: the envelope's sender device is the expected
// sender's (WrongSender), the key record decrypts (DecryptFailed) and decodes (Undecodable), its
// message id and envelope digest match (Mismatch), the content opens (DecryptFailed) and decodes
// (Undecodable), its signed bytes can be built (Encoding), the signature verifies (BadSignature).
//
// The session is advanced in place once the key record decrypts, also when a later check fails:
// callers open with a working copy and keep it only on success.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::crypto {

struct OpenedMessage {
  proto::MessageContent content;
  std::optional<proto::MailPartyList> bcc;  // the key record's list
  bool flag = false;                        // the key record's flag
  proto::Id16 message_id{};                 // the envelope's
};

std::expected<OpenedMessage, ContentError> open_ratchet_message(
    const proto::OutboxEnvelope& envelope, const KemPrekeyLookup& own_prekeys,
    RatchetSession& session, const proto::RatchetMessage& key_message,
    const proto::HybridPublicKey& sender_key);

}  // namespace vantrel::crypto
