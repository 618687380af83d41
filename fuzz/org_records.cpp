// Any bytes as a business state row, an organisation record received in a text, or a policy
// document at any schema level: the readers never crash, and what a reader accepts at a level
// writes back at that level to exactly its input.
#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace {

using namespace vantrel::proto;

void same_or_abort(const std::expected<Bytes, ProtoError>& again, ByteView in) {
  if (!again || again->size() != in.size() || !std::equal(again->begin(), again->end(), in.begin()))
    std::abort();
}

template <class T>
void each_level(ByteView in) {
  for (SchemaLevel level : kSchemaRetryOrder) {
    auto r = decode_versioned_at<T>(in, level);
    if (r) same_or_abort(encode_versioned_at(*r, level), in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)read_business_state_tolerant(in);
      each_level<BusinessState>(in);
      break;
    case 1:
      (void)read_org_record_tolerant(in);
      each_level<OrgRecord>(in);
      break;
    case 2:
      for (SchemaLevel level : kSchemaRetryOrder) {
        auto d = decode_canonical_at<PolicyDocument>(in, level);
        if (d) same_or_abort(encode_at_level(*d, level), in);
      }
      break;
    default: {
      auto s = decode_canonical<OffsiteSection>(in);
      if (s) same_or_abort(encode(*s), in);
      auto rot = decode_canonical<RotationState>(in);
      if (rot) same_or_abort(encode(*rot), in);
      break;
    }
  }
  return 0;
}
