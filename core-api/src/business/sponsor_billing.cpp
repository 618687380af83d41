#include "vantrel/api/business/sponsor_billing.hpp"

#include "vantrel/platform/org_admin_keys.hpp"

namespace vantrel::api::business {

KindResult<crypto::Key32> sponsorship_key_of(const proto::BusinessState& state,
                                             platform::SecureChip& key_store) {
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return std::unexpected(keys.error());
  return crypto::Key32(keys->sponsorship_key.view());
}

}  // namespace vantrel::api::business
