#pragma once
// An administrator's business state over a key store of software keys, for the tests of the
// organisation's calls at the billing service: the sample organisation with its key set sealed to
// a device key the store holds.

#include <string_view>

#include "business/software_store.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business::org_fixture {

using business::SoftwareStore;

// The administrator `user` (one of the sample record's administrators) of the sample
// organisation, whose key set carries `sponsorship` as its sponsorship key, sealed to a new
// device key in `store`.
inline proto::BusinessState admin_business_state(SoftwareStore& store,
                                                 const crypto::Key32& sponsorship,
                                                 std::string_view user) {
  auto secret = platform::org_key_set_new(sponsorship.view()).value();
  auto device = platform::new_org_device_key(store).value();
  proto::AdminState admin;
  admin.user_id = vantrel::testing::user_text(user);
  admin.chip_key_name = proto::ChipKeyName::copy(device.name).value();
  admin.org = vantrel::testing::sample_org_record();
  admin.org.org_id = crypto::blake3_hash(admin.org.root_key.bytes);
  admin.org_secret_seal = platform::seal_to_p256_record(platform::p256_public_key_of(*device.key),
                                                        admin.org.org_id, secret)
                              .value();
  proto::BusinessState state;
  state.org = std::move(admin);
  return state;
}

}  // namespace vantrel::api::business::org_fixture
