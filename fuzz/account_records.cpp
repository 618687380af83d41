// The account's stored rows and the contact-request records: any input either is refused or
// reads back to exactly itself. The first byte picks the reader.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "round_trip.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/proto/billing/billing_credentials.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/delivery/contact_intake.hpp"
#include "vantrel/proto/device/own_reach.hpp"
#include "vantrel/proto/device/signed_device_record.hpp"
#include "vantrel/proto/directory/key_maintenance.hpp"
#include "vantrel/proto/directory/kt_pin.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"
#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/proto/org/org_key_store.hpp"
#include "vantrel/proto/org/sso_gate.hpp"

namespace {

using namespace vantrel::proto;

// The decoder and encoder come in as callables, so one body serves pairs from different
// namespaces. Refused input simply returns, but once a value has been decoded its encoder must
// succeed as well. The four-iterator std::equal also compares lengths, so a decoder that ignores
// trailing bytes ends in abort, which libFuzzer reports as a crash.
template <class Decode, class Encode>
void round_trip(ByteView in, Decode decode, Encode encode) {
  auto r = decode(in);
  if (!r) return;
  auto again = encode(*r);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

// Decodes from a private copy but compares with the untouched input, so the result does not depend
// on what the decoder leaves in the row.
void kt_pin(ByteView in) {
  Bytes row(in.begin(), in.end());
  auto pin = decode_kt_pin(row);
  if (!pin) return;
  auto again = encode_kt_pin(*pin);
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

// Compares records rather than text: the rewritten link may differ from the input but must parse
// to an equal record. A second parse that fails also counts as unequal, because record holds a
// value here.
void contact_link(ByteView in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto record = parse_contact_link(text);
  if (!record) return;
  auto again = contact_link_text(*record);
  if (!again || parse_contact_link(*again) != record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input leaves an empty view, so the readers are tried on empty input too.
  const ByteView in(data + 1, size - 1);
  // For example, a first byte of 20 gives 20 % 14 = 6, the pin reader. Only remainder 13 reaches
  // the default, so a new case needs a larger modulus, which also changes the reader that existing
  // corpus inputs select.
  switch (data[0] % 14) {
    case 0:
      round_trip(in, decode_sso_state, encode_sso_state);
      break;
    case 1:
      round_trip(in, decode_key_maintenance, encode_key_maintenance);
      break;
    case 2:
      round_trip(in, decode_billing_credentials, encode_billing_credentials);
      break;
    case 3:
      round_trip(in, decode_org_key_store, encode_org_key_store);
      break;
    case 4:
      round_trip(in, decode_own_reach, encode_own_reach);
      break;
    case 5:
      round_trip(in, decode_contact_exchange, encode_contact_exchange);
      break;
    case 6:
      kt_pin(in);
      break;
    case 7:
      round_trip(in, decode_contact_frame, contact_envelope_encode);
      break;
    case 8:
      round_trip(in, decode_reach_notice, encode_reach_notice);
      break;
    case 9:
      round_trip(in, decode_introduction, encode_introduction);
      break;
    case 10:
      round_trip(in, decode_contact_text, encode_contact_text);
      break;
    case 11:
      round_trip(in, decode_signed_device_record, encode_signed_device_record);
      break;
    case 12:
      contact_link(in);
      break;
    default:
      round_trip(in, vantrel::crypto::decode_account_identity,
                 vantrel::crypto::encode_account_identity);
      break;
  }
  return 0;
}
