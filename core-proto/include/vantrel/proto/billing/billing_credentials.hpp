#pragma once
// The account's billing credentials, one optional 32-byte credential per way the account may be
// paid for: its own plan, its organisation, a sponsorship, and its family (with the form of the
// family state it came from). The credentials are secrets: they wipe themselves, and so does the
// encoder's buffer on failure; the caller wipes the bytes it wrote.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/encoding/byte_enum.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kCredentialsRowByte = 0xBF;
inline constexpr std::string_view kCredentialsLabel = "credentials";
// Longer rows are malformed without being read.
inline constexpr std::size_t kCredentialsMaxLen = 512;

using BillingCredential = WipedArray<32>;

// Which variant of the family state the family credential was taken from.
enum class FamilyForm : std::uint8_t { Organiser = 0, Member = 1 };

struct FamilyCredential {
  BillingCredential credential;
  FamilyForm form = FamilyForm::Organiser;
  VANTREL_FIELDS(credential, form)
  friend bool operator==(const FamilyCredential&, const FamilyCredential&) = default;
};

template <>
struct Codec<FamilyForm> : ByteEnumCodec<FamilyForm, FamilyForm::Member> {};

struct BillingCredentials {
  std::optional<BillingCredential> personal;
  std::optional<BillingCredential> organisation;
  std::optional<BillingCredential> sponsorship;
  std::optional<FamilyCredential> family;
  VANTREL_FIELDS(personal, organisation, sponsorship, family)
  bool any() const noexcept { return personal || organisation || sponsorship || family; }
  friend bool operator==(const BillingCredentials&, const BillingCredentials&) = default;
};

std::expected<Bytes, ProtoError> encode_billing_credentials(const BillingCredentials& record);
// A row over 512 bytes is refused with the length error before anything is read.
std::expected<BillingCredentials, ProtoError> decode_billing_credentials(ByteView row);

}  // namespace vantrel::proto
