// The mail library's readers of stored rows and of opened sync plaintexts, on any bytes: the
// first byte picks the reader. Canonical readers write back to exactly their input; the contact
// rows, written again, read to the same value; the key parsers give back the id they read; a hub
// record that reads is scored, and chosen from when usable, without a crash; the sync log's
// other values (folders, labels, parents, strangers, abuse reports, sent copies) and the stored
// organisation pins and spam samples write back to exactly their input; a numbered key, written
// again, reads to the same value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/mail/delivery/contact_keys.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/hub_records.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/store/fanout_claims.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/mail/sync/contact_sync.hpp"
#include "vantrel/mail/sync/delivery_state.hpp"
#include "vantrel/mail/sync/key_space.hpp"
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

// What a reader accepted, written again by `encode`, is exactly its input.
template <class Read, class Encode>
void expect_encodes_back(const Read& read, Encode encode, proto::ByteView in) {
  if (!read) return;
  auto again = encode(*read);
  if (!again || !same_bytes(*again, in)) std::abort();
}

constexpr auto versioned = [](const auto& value) { return proto::encode_versioned(value); };

std::string_view suffix_text(mail::NodeKeySuffix suffix) {
  switch (suffix) {
    case mail::NodeKeySuffix::Deleted:
      return mail::kNodeDeletedSuffix;
    case mail::NodeKeySuffix::Parent:
      return mail::kNodeParentSuffix;
    case mail::NodeKeySuffix::None:
      break;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const proto::ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 18) {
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
      expect_encodes_back(mail::decode_reach_record(in), mail::encode_reach_record, in);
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
        expect_encodes_back(record, mail::encode_hub_record, in);
        (void)mail::hub_score(*record);
        // The sync log's reader hands the choice only the records it can use.
        if (mail::hub_record_usable(*record)) {
          const std::vector<mail::HubCandidate> one{{proto::DeviceId{}, *record}};
          (void)mail::choose_sync_hub(one, record->written);
        }
      }
      break;
    case 9:
      expect_encodes_back(mail::decode_org_pins(in), mail::encode_org_pins, in);
      break;
    case 10:
      expect_encodes_back(mail::decode_spam_sample(in), mail::encode_spam_sample, in);
      break;
    case 11:
      expect_encodes_back(mail::decode_synced_folder(in), versioned, in);
      break;
    case 12:
      expect_encodes_back(mail::decode_synced_label(in), versioned, in);
      break;
    case 13:
      expect_encodes_back(mail::decode_synced_parent(in), versioned, in);
      break;
    case 14:
      expect_encodes_back(mail::decode_strangers_record(in), versioned, in);
      break;
    case 15:
      expect_encodes_back(mail::decode_abuse_record(in), versioned, in);
      break;
    case 16:
      expect_encodes_back(mail::decode_sent_copy(in), versioned, in);
      break;
    case 17: {
      // The prefix is the text up to its first '|', the key the rest.
      const auto bar = text.find('|');
      if (bar == std::string_view::npos) break;
      const std::string_view prefix = text.substr(0, bar);
      if (auto key = mail::parse_numbered_key(text.substr(bar + 1), prefix)) {
        const std::string again = std::string(prefix) + std::to_string(key->number) +
                                  std::string(suffix_text(key->suffix));
        const auto reread = mail::parse_numbered_key(again, prefix);
        if (!reread || !(*reread == *key)) std::abort();
      }
      break;
    }
  }
  return 0;
}
