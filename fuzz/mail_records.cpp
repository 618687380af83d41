// The stored mail records: the first byte picks a reader, the rest is its input. What a reader
// accepts writes back to exactly the input (the format-1 meta, which is rewritten in format 2,
// reads back to the same meta).
#include <algorithm>
#include <cstdlib>

#include "round_trip.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace {

using namespace vantrel::proto;
using vantrel::fuzz::expect_versioned_round_trip;
using vantrel::fuzz::expect_writes_back;

template <class T, class E>
void expect_bytes(const std::expected<T, E>& again, ByteView in) {
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      expect_versioned_round_trip<MessageContent>(in);
      break;
    case 1:
      expect_versioned_round_trip<MessageRecord>(in);
      break;
    case 2:
      if (auto k = decode_canonical<KeyRecord>(in)) expect_bytes(encode(*k), in);
      break;
    case 3:
      expect_versioned_round_trip<SentCopy>(in);
      break;
    case 4:
      expect_versioned_round_trip<StrangerValue>(in);
      break;
    case 5:
      expect_versioned_round_trip<FolderLabelValue>(in);
      break;
    case 6:
      expect_versioned_round_trip<RetentionEntry>(in);
      break;
    case 7:
      expect_writes_back(decode_mail_record_bounded(in), in);
      break;
    case 8:
      expect_versioned_round_trip<TombstoneRecord>(in);
      break;
    case 9:
      expect_versioned_round_trip<MailPrivacy>(in);
      break;
    case 10:
      if (auto m = decode_mailbox_meta(in)) {
        auto again = encode_mailbox_meta(*m);
        if (!again) std::abort();
        if (in[0] == kMailboxMetaFormat) expect_bytes(again, in);
        auto reread = decode_mailbox_meta(*again);
        if (!reread || !(*reread == *m)) std::abort();
      }
      break;
    default:
      if (auto r = decode_retention_record(in)) expect_bytes(encode_retention_record(*r), in);
      break;
  }
  return 0;
}
