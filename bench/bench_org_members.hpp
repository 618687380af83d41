#pragma once
// Members of an organisation for the administrators' benchmarks: accounts of several devices
// each, listed at the directory double with their signed device lists and pre-key bundles, and
// seated in the record as joined members.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::bench {

// `count` accounts "member<n>" of `devices` devices each, listed at `directory` and joined to
// `record` as "member<n>@<domain>" at `now`, their invitation ids filled with `first_invite` + n.
// False when the record has no room.
inline bool seat_listed_members(std::vector<mail::testing::KeyAccount>& users,
                                testing::DirectoryDouble& directory, proto::OrgRecord& record,
                                std::size_t count, std::size_t devices, const std::string& domain,
                                std::uint64_t now, std::uint8_t first_invite) {
  std::vector<std::size_t> all(devices);
  for (std::size_t i = 0; i < devices; ++i) all[i] = i;
  for (std::size_t u = 0; u < count; ++u) {
    users.push_back(mail::testing::KeyAccount::make("member" + std::to_string(u), devices));
    const auto& who = users.back();
    std::vector<proto::PreKeyBundle> bundles;
    for (std::size_t i : all) bundles.push_back(who.bundle(i));
    directory.add_account(
        who.text, {who.root->public_key(), who.handle, who.list(1, all), std::move(bundles), {}});
    proto::OrgMember m;
    m.invite_id.fill(static_cast<std::uint8_t>(first_invite + u));
    m.address = proto::MailAddressText::copy(who.handle + "@" + domain).value();
    m.user_id = proto::AddressText::copy(who.text).value();
    m.invited_at = now;
    m.expires_at = now + 1'209'600;
    if (!record.members.push(std::move(m))) return false;
  }
  return true;
}

}  // namespace vantrel::bench
