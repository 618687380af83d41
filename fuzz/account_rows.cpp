// Rows of the account's own records (profile, signatures, sponsor state, engine settings, the
// settings sections) come from the store and from the user's other devices, and draft attachment
// lists are read inside synced drafts: any bytes are refused cleanly, and what is accepted writes
// back to exactly its input (the engine settings and the lists, which are not read canonically:
// to bytes that read the same).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/mail/draft_attachment.hpp"

namespace {

using namespace vantrel::proto;

void equal_or_abort(ByteView again, ByteView in) {
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
}

template <class E>
void equal_or_abort(const std::expected<Bytes, E>& again, ByteView in) {
  if (!again) std::abort();
  equal_or_abort(ByteView(*again), in);
}

template <class T>
void pref(ByteView in, std::expected<T, ProtoError> (*decode)(ByteView)) {
  if (auto r = decode(in)) equal_or_abort(ByteView(encode_pref(*r)), in);
}

// A list whose count comes first, as the draft records hold it. The entries are not read
// canonically on their own (the enclosing record checks its whole encoding): what is read writes
// back to bytes that read to the same list, all of them.
template <class F>
void counted_list(ByteView in, F read) {
  Reader r(in);
  auto count = r.varint<std::uint64_t>();
  if (!count) return;
  auto list = read(r, *count);
  if (!list) return;
  if (list->size() != *count) std::abort();
  auto again = encode(*list);
  if (!again) std::abort();
  Reader back(*again);
  auto count_again = back.varint<std::uint64_t>();
  if (!count_again || *count_again != *count) std::abort();
  auto list_again = read(back, *count_again);
  if (!list_again || *list_again != *list || !back.at_end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto r = decode_identity_record(in)) equal_or_abort(encode_profile_record(*r), in);
  if (auto r = decode_signatures(in)) equal_or_abort(encode_signature_set(*r), in);
  {
    // The reader wipes the row it was given: hand it a copy.
    std::vector<std::uint8_t> row(in.begin(), in.end());
    auto r = decode_sponsor_state(row);
    if (std::any_of(row.begin(), row.end(), [](std::uint8_t b) { return b != 0; })) std::abort();
    if (r) equal_or_abort(encode_sponsor_state(*r), in);
  }
  // The engine settings are not read canonically (the minutes may be written long): what is read
  // writes back to bytes that read to the same record.
  if (auto r = decode_engine_settings(in)) {
    auto again = decode_engine_settings(encode_engine_settings(*r));
    if (!again || *again != *r) std::abort();
  }
  pref(in, decode_pref_appearance);
  pref(in, decode_pref_notify);
  pref(in, decode_pref_discovery);
  pref(in, decode_pref_disappear);
  pref(in, decode_pref_searches);
  pref(in, decode_pref_pinned_searches);
  pref(in, decode_pref_safety);
  pref(in, decode_pref_personal_code);
  pref(in, decode_pref_legal);
  pref(in, decode_pref_notices);
  pref(in, decode_pref_flag);
  counted_list(in, read_draft_attachments);
  counted_list(in, read_synced_draft_attachments);
  counted_list(in, read_id_list);
  return 0;
}
