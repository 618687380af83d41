// The account's state rows and synced values (drafts, forwards, imports, support settings,
// offsite rows, family, plan, archive proof, membership, handover requests) come from the store
// and from the user's other devices: any bytes are refused cleanly, and what a reader accepts
// writes back to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/mail/drafts.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/handover.hpp"
#include "vantrel/proto/org/membership.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/proto/support/support_settings.hpp"

namespace {

using namespace vantrel::proto;

// Gives the same input to every reader in turn and aborts, which the fuzzer reports as a crash,
// when an accepted value does not write back to the same bytes. round_trip serves readers that
// have a matching encoder, versioned serves values written by encode_versioned, and both end in
// equal_or_abort. A refused input is a normal outcome and just moves on to the next reader.
template <class E>
void equal_or_abort(const std::expected<Bytes, E>& again, ByteView in) {
  // A value that was read but cannot be written also aborts. The four-iterator std::equal compares
  // lengths too, so a correct prefix is not enough.
  if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
}

// T and E are deduced from both function pointers, so a decoder paired with another type's encoder
// does not compile.
template <class T, class E>
void round_trip(ByteView in, std::expected<T, E> (*decode)(ByteView),
                std::expected<Bytes, E> (*encode)(const T&)) {
  if (auto r = decode(in)) equal_or_abort(encode(*r), in);
}

template <class T>
void versioned(ByteView in, const std::expected<T, ProtoError>& read) {
  if (read) equal_or_abort(encode_versioned(*read), in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  round_trip(in, decode_app_draft, encode_app_draft);
  versioned(in, decode_synced_draft(in));
  round_trip(in, decode_forward, encode_forward);
  round_trip(in, decode_import_state, encode_import_state);
  round_trip(in, decode_support_settings, encode_support_settings);
  // Whatever this second reader returns must also pass the settings check, not merely parse.
  if (auto r = read_support_settings(in); r && !check_support_settings(*r)) std::abort();
  versioned(in, decode_offsite_config(in));
  versioned(in, decode_offsite_status(in));
  versioned(in, decode_offsite_item(in));
  round_trip(in, decode_family_state, encode_family_state);
  // Two layers are unwrapped: r says the row was readable, *r that it holds a family. Only a held
  // record is checked.
  if (auto r = decode_family_row(in); r && *r && !family_record_valid(**r)) std::abort();
  round_trip(in, decode_plan_row, encode_plan_row);
  if (auto r = decode_plan_row_previous(in)) {
    // The old row's two fields are packed into PlanStatePrevious again, and wrapped in an expected
    // because versioned takes one.
    versioned(in, std::expected<PlanStatePrevious, ProtoError>(
                      PlanStatePrevious{r->status, r->has_account}));
  }
  // A row was handed over, so Absent is wrong for any bytes, even for an input of size 0.
  if (decode_plan_record(in).read == PlanRowRead::Absent) std::abort();
  round_trip(in, decode_archive_proof, encode_archive_proof);
  if (auto r = membership_from_bytes(in)) {
    auto again = membership_to_bytes(*r);
    if (!again || *again != Bytes(in.begin(), in.end())) std::abort();
  }
  if (auto r = handover_request_from_bytes(in)) equal_or_abort(handover_request_to_bytes(*r), in);
  return 0;
}
