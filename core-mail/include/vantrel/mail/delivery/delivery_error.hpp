#pragma once
// The one error of the delivery exchange and of the engine's store jobs. The variant numbers are
// fixed (the session maps them to error kinds, the sender task decides its back-off from them):
// the index of each alternative in `DeliveryError::Value` is its number.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/session_start_error.hpp"
#include "vantrel/net/transport_error.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/store/store_error.hpp"
#include "vantrel/sync/sync_error.hpp"

namespace vantrel::proto {
struct StatusCode;
}

namespace vantrel::mail {

namespace delivery_error {
struct NotAContact {};
struct NoDevice {};
struct Refused {
  std::uint32_t code = 0;
  std::uint32_t value = 0;
};
struct BadReceipt {};
struct UnexpectedFrame {};
struct Timeout {};
struct StreamEnded {};
struct TaskFailed {};
struct CryptoFault {
  std::uint8_t code = 0;  // the content error's code
};
struct SessionStart {
  SessionStartError error;
};
struct MailError {
  MailStoreError error;
};
struct Storage {
  store::StoreError error;
};
struct Codec {
  proto::LengthError error;
};
struct CryptoFailed {
  crypto::CryptoError error = crypto::CryptoError::Rng;
};
struct AttachmentStore {
  MailStoreError error;
};
// A failure of the peer layer. `net_kind` is the peer layer's error kind (the number of
// `net::NetError::Kind`; Stream when it came from the seam itself), `error` the seam's error for
// the kinds that carry one and `wire` the codec's error for a frame that did not encode or decode.
struct Transport {
  net::quic::TransportError error;
  std::uint8_t net_kind = kStreamKind;
  proto::ProtoError wire{};
  static constexpr std::uint8_t kStreamKind = 10;
};
struct SearchIndexError {
  std::string text;
};
struct SyncCodec {
  sync::SyncError error;
};
struct Policy {
  std::uint8_t code = 0;  // 2 contact rule, 3 archive not ready, 4 archive overdue, 5 too large
};
struct Sponsor {
  std::uint8_t code = 0;
};
struct NotBefore {
  std::uint64_t at = 0;  // engine seconds
};
}  // namespace delivery_error

struct DeliveryError {
  using Value = std::variant<
      delivery_error::NotAContact, delivery_error::NoDevice, delivery_error::Refused,
      delivery_error::BadReceipt, delivery_error::UnexpectedFrame, delivery_error::Timeout,
      delivery_error::StreamEnded, delivery_error::TaskFailed, delivery_error::CryptoFault,
      delivery_error::SessionStart, delivery_error::MailError, delivery_error::Storage,
      delivery_error::Codec, delivery_error::CryptoFailed, delivery_error::AttachmentStore,
      delivery_error::Transport, delivery_error::SearchIndexError, delivery_error::SyncCodec,
      delivery_error::Policy, delivery_error::Sponsor, delivery_error::NotBefore>;
  Value value;

  // The variant number, 0 to 20.
  std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(value.index()); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&value);
  }

  static DeliveryError task_failed() { return {delivery_error::TaskFailed{}}; }
  static DeliveryError unexpected_frame() { return {delivery_error::UnexpectedFrame{}}; }
  static DeliveryError mail(MailStoreError e) { return {delivery_error::MailError{std::move(e)}}; }
  static DeliveryError storage(store::StoreError e) {
    return {delivery_error::Storage{std::move(e)}};
  }
};

// A peer's Status answer: Refused(code, value), the value 0 but for code 7.
DeliveryError refused(const proto::StatusCode& status);

// "NotAContact", ... "NotBefore".
std::string_view delivery_error_name(const DeliveryError& e) noexcept;
// The error kind the session shows for it (the session's mapping by variant number).
proto::ErrorKind delivery_error_kind(const DeliveryError& e) noexcept;

}  // namespace vantrel::mail
