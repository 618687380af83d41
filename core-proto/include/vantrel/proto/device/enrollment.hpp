#pragma once
// The messages of device enrolment: a new device joins an account through a short, fixed
// exchange with a device of that account over one peer stream, one `EnrollMessage` per frame.
// `EnrollPayload` travels sealed inside `Sealed` and carries the account's identity seeds; the
// exchange itself (agreement, key derivation, checks) is in core-crypto
// (vantrel/crypto/device/enrollment.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kEnrollCiphertextMaxLen = 98304;
inline constexpr std::size_t kEnrollHandleMaxLen = 32;
inline constexpr std::size_t kEnrollAccountTextMaxLen = 512;
inline constexpr std::size_t kEnrollSeedsMaxLen = 64;
inline constexpr std::size_t kEnrollAccountBlobMaxLen = 8192;

struct EnrollBegin {
  friend bool operator==(const EnrollBegin&, const EnrollBegin&) = default;
};
struct EnrollRequest {
  DeviceListEntry entry;  // the new device's own entry (no attestation)
  PreKeyBundle prekeys;   // the new device's own bundle
  VANTREL_FIELDS(entry, prekeys)
  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};
// The four parts of a sealed box whose key the enrolment derives itself.
struct EnrollSealed {
  X25519PublicKey ephemeral_key;
  KemCiphertext kem_ciphertext;
  std::array<std::uint8_t, 24> nonce{};
  BoundedBytes<kEnrollCiphertextMaxLen> ciphertext;  // sealed versioned EnrollPayload, tag included
  VANTREL_FIELDS(ephemeral_key, kem_ciphertext, nonce, ciphertext)
  friend bool operator==(const EnrollSealed&, const EnrollSealed&) = default;
};
struct EnrollConfirm {
  bool accepted = false;
  Digest32 mac{};                       // over the decision, under the exchange's confirmation key
  std::optional<PreKeyBundle> prekeys;  // present when accepted: the bundle signed for the account
  VANTREL_FIELDS(accepted, mac, prekeys)
  friend bool operator==(const EnrollConfirm&, const EnrollConfirm&) = default;
};
struct EnrollAbort {
  friend bool operator==(const EnrollAbort&, const EnrollAbort&) = default;
};

struct EnrollMessage {
  using Begin = EnrollBegin;
  using Request = EnrollRequest;
  using Sealed = EnrollSealed;
  using Confirm = EnrollConfirm;
  using Abort = EnrollAbort;
  std::variant<Begin, Request, Sealed, Confirm, Abort> message;
  VANTREL_FIELDS(message)
  friend bool operator==(const EnrollMessage&, const EnrollMessage&) = default;
};

std::expected<Bytes, ProtoError> encode_enroll_message(const EnrollMessage& m);
std::expected<EnrollMessage, ProtoError> decode_enroll_message(ByteView in);

// The account's identity seeds inside a payload: wiped whenever a copy is released.
class EnrollSeeds {
 public:
  EnrollSeeds() = default;
  static std::expected<EnrollSeeds, LengthError> copy(ByteView seeds) {
    auto b = BoundedBytes<kEnrollSeedsMaxLen>::copy(seeds);
    if (!b) return std::unexpected(b.error());
    EnrollSeeds s;
    s.v_ = std::move(*b);
    return s;
  }
  EnrollSeeds(const EnrollSeeds&) = default;
  EnrollSeeds(EnrollSeeds&& o) noexcept : v_(std::move(o.v_)) {}
  EnrollSeeds& operator=(const EnrollSeeds& o) {
    if (this != &o) {
      wipe();
      v_ = o.v_;
    }
    return *this;
  }
  EnrollSeeds& operator=(EnrollSeeds&& o) noexcept {
    if (this != &o) {
      wipe();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~EnrollSeeds() { wipe(); }

  ByteView view() const noexcept { return v_.view(); }
  std::size_t size() const noexcept { return v_.size(); }
  friend bool operator==(const EnrollSeeds&, const EnrollSeeds&) = default;

 private:
  void wipe() noexcept {
    Bytes b = std::move(v_).into_bytes();
    b.resize(b.capacity());  // within capacity: no allocation
    wipe_bytes(b);
    v_ = {};
  }
  template <class, class>
  friend struct Codec;
  BoundedBytes<kEnrollSeedsMaxLen> v_;
};

template <>
struct Codec<EnrollSeeds> {
  template <class Sink>
  static WireResult encode(Sink& s, const EnrollSeeds& v) {
    return encode_value(s, v.v_);
  }
  static WireResult decode(Reader& r, EnrollSeeds& v) { return decode_value(r, v.v_); }
};

struct EnrollPayload {
  BoundedString<kEnrollHandleMaxLen> handle;  // normalised by the new device before use
  BoundedString<kEnrollAccountTextMaxLen> account_text;
  EnrollSeeds identity_seeds;  // the two 32-byte seeds of the account's identity key
  DeviceList device_list;      // already naming the new device
  PreKeyBundle prekeys;        // the enrolling device's current bundle
  PeerEndpoint reach;          // where the enrolling device can be reached
  std::optional<BoundedBytes<kEnrollAccountBlobMaxLen>> account_blob;
  VANTREL_FIELDS(handle, account_text, identity_seeds, device_list, prekeys, reach, account_blob)
  friend bool operator==(const EnrollPayload&, const EnrollPayload&) = default;
};

}  // namespace vantrel::proto
