// Own-state records and the filters record arrive from the account's other devices: any bytes
// must be refused cleanly, and whatever is accepted must write back to exactly its input (the
// filters only when the input was already in the current layout).
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"

namespace {

using namespace vantrel::proto;

void same_or_abort(const std::expected<Bytes, ErrorKind>& again, ByteView in) {
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto r = decode_follow_ups(in)) same_or_abort(encode_follow_ups(*r), in);
  if (auto r = decode_invite_answers(in)) same_or_abort(encode_invite_answers(*r), in);
  if (auto r = decode_contact_notes(in)) same_or_abort(encode_contact_notes(*r), in);
  // The groups row's one-pass reader must answer exactly as the generic read.
  const auto groups = decode_groups(in);
  const auto generic = decode_versioned<ContactGroups>(in);
  if (groups.has_value() != generic.has_value()) std::abort();
  if (groups ? *groups != *generic : groups.error() != generic.error()) std::abort();
  if (const auto& r = groups) {
    Bytes again;
    if (!encode_contact_groups(*r, again) ||
        !std::equal(again.begin(), again.end(), in.begin(), in.end())) {
      std::abort();
    }
  }
  if (auto f = decode_filters(in)) {
    auto again = encode_filters(*f);
    if (!again) std::abort();
    if (size >= 4 && std::equal(kFiltersPrefixCurrent.begin(), kFiltersPrefixCurrent.end(), data) &&
        !std::equal(again->begin(), again->end(), in.begin(), in.end())) {
      std::abort();
    }
    if (!decode_filters(*again)) std::abort();
  }
  return 0;
}
