#pragma once
// The contacts of the delivery benchmarks' key books: contact `c` is "contact<c>" with a
// fingerprint made from c, its devices are numbered from c and their index, and `key_of(c, d)`
// gives each device its identity key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/proto/identity/contact_keys.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::bench {

struct BenchContact {
  std::string handle;
  std::string text;  // the address as text
  proto::ContactKeyEntry entry;
};

template <class KeyOf>
BenchContact bench_contact(std::size_t c, std::size_t devices, KeyOf&& key_of, bool confirmed) {
  proto::UserAddress a;
  a.handle = "contact" + std::to_string(c);
  for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
    a.fingerprint[i] = proto::kFingerprintAlphabet[(c + i * 7) % 32];
  }
  BenchContact out{a.handle, proto::fmt_user_address(a), {}};
  proto::ContactKeyEntry& e = out.entry;
  e.address = *proto::AddressText::from(out.text);
  e.user_digest[0] = static_cast<std::uint8_t>(c);
  e.user_digest[1] = static_cast<std::uint8_t>(c >> 8);
  std::vector<proto::DeviceListEntry> list(devices);
  for (std::size_t d = 0; d < devices; ++d) {
    list[d].device_id[0] = static_cast<std::uint8_t>(c);
    list[d].device_id[1] = static_cast<std::uint8_t>(c >> 8);
    list[d].device_id[2] = static_cast<std::uint8_t>(d);
    list[d].identity_key = key_of(c, d);
    if (confirmed) e.confirmed_devices.insert(list[d].device_id);
  }
  e.device_list.devices = *proto::DeviceEntries::from(std::move(list));
  return out;
}

}  // namespace vantrel::bench
