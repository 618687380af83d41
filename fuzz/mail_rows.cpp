// The mail library's readers of stored rows and of opened sync plaintexts, on any bytes: the
// first byte picks the reader. Canonical readers write back to exactly their input; the contact
// rows, written again, read to the same value; the key parsers give back the id they read; a hub
// record that reads is scored, and chosen from when usable, without a crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/hub_records.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace {

using namespace vantrel;

bool same_bytes(proto::ByteView a, proto::ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const proto::ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 9) {
    case 0:
      (void)mail::decode_sync_plaintext(crypto::to_secret_bytes(in));
      break;
    case 1:
      if (auto row = mail::decode_contact_key_record(in)) {
        auto again = mail::encode_contact_key_record(row->first, row->second);
        if (!again || !same_bytes(*again, in)) std::abort();
      }
      break;
    case 2:
      if (auto row = mail::decode_contact_row(in)) {
        auto again = mail::encode_contact_row(row->first, row->second);
        if (!again) std::abort();
        auto reread = mail::decode_contact_row(*again);
        if (!reread || !(*reread == *row)) std::abort();
      }
      break;
    case 3:
      if (auto entry = mail::decode_contact_keys_row(in)) {
        auto again = mail::encode_contact_keys_row(*entry);
        if (!again) std::abort();
        auto reread = mail::decode_contact_keys_row(*again);
        if (!reread || !(*reread == *entry)) std::abort();
      }
      break;
    case 4:
      if (auto record = mail::decode_reach_record(in)) {
        auto again = mail::encode_reach_record(*record);
        if (!again || !same_bytes(*again, in)) std::abort();
      }
      break;
    case 5:
      if (auto id = mail::parse_fanout_key(text)) {
        const std::string prefix = "sync/fanout/";
        if (lower(text.substr(prefix.size(), 32)) != proto::id16_to_hex(*id)) std::abort();
      }
      break;
    case 6:
      if (auto id = mail::parse_hex_id(text)) {
        if (lower(text) != proto::id16_to_hex(*id)) std::abort();
      }
      break;
    case 7:
      if (auto tags = mail::decode_replay_ids(in)) {
        if (!same_bytes(mail::encode_replay_ids(*tags), in)) std::abort();
      }
      break;
    case 8:
      if (auto record = mail::decode_hub_record(in)) {
        auto again = mail::encode_hub_record(*record);
        if (!again || !same_bytes(*again, in)) std::abort();
        (void)mail::hub_score(*record);
        // The sync log's reader hands the choice only the records it can use.
        if (mail::hub_record_usable(*record)) {
          const std::vector<mail::HubCandidate> one{{proto::DeviceId{}, *record}};
          (void)mail::choose_sync_hub(one, record->written);
        }
      }
      break;
  }
  return 0;
}
