#pragma once
// The error of the mail-store operations. `Store` carries the store's error unchanged; the mail
// store's own variants follow in their fixed order (the delivery engine and the session map them
// by number), with `RecordDecode` last.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/store/store_error.hpp"

namespace vantrel::mail {

struct MailStoreError {
  enum class Kind : std::uint8_t {
    Store = 0,           // store: a store operation failed
    NotAvailable = 1,    // a message or recipient is not in memory, or no session is available
    InvalidMessage = 2,  // an outgoing message breaks one of its bounds
    NoEnvelope = 3,      // the message's sealed content is gone (or its key)
    Io = 4,              // code (errno) and text: a file operation failed
    Codec = 5,           // record: a record or envelope failed to encode or decode
    Digest = 6,          // wire: the envelope could not be written for its digest
    ChunkMismatch = 7,   // a stored or read chunk has another digest than expected
    AttachmentTooLarge = 8,
    MalformedChunkList = 9,
    BadContentKey = 10,
    StoredChunkDiffers = 11,
    UnknownChunk = 12,
    ChunkDecryptFailed = 13,
    RecordDecode = 14,  // record: a stored record failed its versioned decode
  };

  Kind kind = Kind::Store;
  store::StoreError store;
  proto::ProtoError record;                                  // Codec, RecordDecode
  proto::WireErrorKind wire = proto::WireErrorKind::Custom;  // Digest
  std::int32_t code = 0;                                     // Io
  std::string text;                                          // Io

  MailStoreError() = default;
  // A store failure passes through unchanged.
  MailStoreError(store::StoreError e) : kind(Kind::Store), store(std::move(e)) {}  // NOLINT

  static MailStoreError of(Kind k) {
    MailStoreError e;
    e.kind = k;
    return e;
  }
  static MailStoreError malformed(std::string_view word) {
    return MailStoreError(store::StoreError::malformed(word));
  }
  static MailStoreError not_available() { return of(Kind::NotAvailable); }
  static MailStoreError no_envelope() { return of(Kind::NoEnvelope); }
  static MailStoreError codec(proto::ProtoError p) {
    MailStoreError e = of(Kind::Codec);
    e.record = p;
    return e;
  }
  static MailStoreError record_decode(proto::ProtoError p) {
    MailStoreError e = of(Kind::RecordDecode);
    e.record = p;
    return e;
  }
  static MailStoreError digest(proto::WireErrorKind w) {
    MailStoreError e = of(Kind::Digest);
    e.wire = w;
    return e;
  }
  static MailStoreError io(std::int32_t err, std::string_view what) {
    MailStoreError e = of(Kind::Io);
    e.code = err;
    e.text = std::string(what);
    return e;
  }

  friend bool operator==(const MailStoreError&, const MailStoreError&) = default;
};

template <class T>
using MailResult = std::expected<T, MailStoreError>;

// "Store", "NotAvailable", ... "RecordDecode".
std::string_view mail_store_error_name(MailStoreError::Kind k) noexcept;
// A text for logs: the variant, and the store's or codec's own description; no record content.
std::string describe(const MailStoreError& e);

}  // namespace vantrel::mail
