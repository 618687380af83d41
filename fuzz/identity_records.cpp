// The device, pre-key and contact records and the address and key texts: any input either is
// refused or reads back to exactly itself. The first byte picks the reader.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "round_trip.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace {

using namespace vantrel::proto;
using vantrel::fuzz::expect_versioned_round_trip;

// The entry strips a selector byte and hands the rest to one record's round trip or, for remainder
// 8, to texts. There the same text goes through each text reader in turn, and a refusal just moves
// on to the next one. An accepted value is written back and compared, so reader and writer have to
// be changed together.
void texts(std::string_view text) {
  if (auto a = parse_canonical_user_address(text); a && fmt_user_address(*a) != text) std::abort();
  // This reader may accept a text that differs from the written form, so addresses are compared
  // instead of texts. A refusal by the canonical reader is an empty optional, which also differs
  // from a and aborts.
  if (auto a = parse_user_address(text);
      a && parse_canonical_user_address(fmt_user_address(*a)) != a) {
    std::abort();
  }
  (void)check_handle_registration(text);
  if (auto k = decode_base32_key(text)) {
    // Only A to Z are folded: "AB2" is compared as "ab2", so the key may be typed in either case.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (base32_lower32(*k) != lower) std::abort();
  }
  // No folding here: letter case has to match the writer's.
  if (auto id = id16_from_hex(text); id && id16_to_hex(*id) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  // A first byte of 17 leaves 8 and selects texts.
  switch (data[0] % 9) {
    case 0:
      expect_versioned_round_trip<DeviceListEntry>(in);
      break;
    case 1:
      expect_versioned_round_trip<DeviceList>(in);
      break;
    case 2:
      expect_versioned_round_trip<PreKeyBundle>(in);
      break;
    case 3:
      expect_versioned_round_trip<PreKeyBundleList>(in);
      break;
    case 4:
      expect_versioned_round_trip<ContactCard>(in);
      break;
    case 5:
      expect_versioned_round_trip<Introduction>(in);
      break;
    case 6:
      expect_versioned_round_trip<ContactProof>(in);
      break;
    case 7:
      expect_versioned_round_trip<ContactRequest>(in);
      break;
    default:
      texts(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
  }
  return 0;
}
