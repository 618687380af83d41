/*
 * Builds the associated data of an offsite copy from its source, key, name and sealing time;
 * changing the fields or their order would keep existing copies from opening.
 */
#include "vantrel/proto/org/offsite_copy.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> offsite_copy_ad(const Digest32& source_id, const Digest32& key_id,
                                                 const BoundedString<kOffsiteNameMax>& name,
                                                 std::uint64_t sealed_at) {
  return labelled_encoding(kOffsiteCopyLabel, source_id, key_id, name, sealed_at);
}

}  // namespace vantrel::proto
