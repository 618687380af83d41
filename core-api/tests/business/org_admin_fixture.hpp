#pragma once
// An administrator's business state over a key store of software keys, for the tests of the
// organisation's calls at the billing service: the sample organisation with its key set sealed to
// a device key the store holds.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business::org_fixture {

// A key store of software P-256 keys by name.
class SoftwareStore final : public platform::SecureChip {
 public:
  std::string_view name() const noexcept override { return "software"; }
  bool available() override { return true; }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view key_name) override {
    auto key = platform::generate_software_key();
    if (!key) return platform::platform_fail(key.error());
    keys_.emplace(std::string(key_name), (*key)->secret());
    return std::unique_ptr<platform::ChipKey>(std::move(*key));
  }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(
      std::string_view key_name) override {
    const auto it = keys_.find(std::string(key_name));
    if (it == keys_.end())
      return platform::platform_fail(platform::PlatformKeyError::Kind::NotFound);
    auto key = platform::software_key_from_secret(it->second.view());
    if (!key) return platform::platform_fail(key.error());
    return std::unique_ptr<platform::ChipKey>(std::move(*key));
  }
  void forget() { keys_.clear(); }

 private:
  std::map<std::string, crypto::Key32> keys_;
};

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
