// Any bytes as a sealed organisation record of each kind, as the plaintext of a policy seal at any
// schema level, as the plaintext of a directory seal, or as an enrolment link text: the readers
// never crash, what a record reader accepts writes back to exactly its input (a bundle at one of
// the levels it is read at), and a link that reads is, trimmed, the text its writer makes.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace {

using namespace vantrel;

template <class Buffer>
void same_or_abort(const Buffer& again, proto::ByteView in) {
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const proto::ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      if (auto b = crypto::policy_bundle_decode(in)) {
        auto again = crypto::policy_bundle_build(*b);
        if (!again) std::abort();
        same_or_abort(*again, in);
      }
      for (auto kind : {proto::SealedOrgKind::Directory, proto::SealedOrgKind::Anchor,
                        proto::SealedOrgKind::Rekey}) {
        if (auto r = proto::decode_sealed_org_record(kind, in)) {
          if (r->ciphertext.size() > proto::sealed_org_ciphertext_max(kind)) std::abort();
          same_or_abort(proto::encode_sealed_org_record(*r).value(), in);
        }
      }
      break;
    }
    case 1:
      if (auto b = proto::decode_signed_policy_bundle(in)) {
        // A bundle reads only at its writer's level, so it writes back there.
        auto again = proto::encode_signed_policy_bundle(*b, proto::policy_bundle_level(b->body));
        if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
      }
      break;
    case 2:
      if (auto d = crypto::org_directory_decode(in))
        same_or_abort(crypto::policy_bundle_build(*d).value(), in);
      break;
    case 3:
      if (auto d = proto::decode_signed_org_directory(in)) {
        auto again = proto::encode_signed_org_directory(*d);
        if (!again) std::abort();
        same_or_abort(*again, in);
        (void)crypto::check_org_directory(d->body);
      }
      break;
    default: {
      const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      if (auto link = crypto::enroll_link_parse(text)) {
        auto again = crypto::enroll_link_build(*link);
        if (!again || *again != proto::trim_white_space(text)) std::abort();
      }
      break;
    }
  }
  return 0;
}
