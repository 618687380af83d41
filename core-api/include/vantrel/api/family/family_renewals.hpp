#pragma once
// The yearly upkeep of the family's address bindings, run from the family screens: the account's
// own family binding as the directory lists it, the organiser's own binding renewed and
// published when it is a year old, and fresh binding texts for the members whose bindings are.
// Lookups go one after another through the account's directory layer (key transparency, the
// pin written after each); no lock is held across a request.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::family {

struct MemberRenewal {
  std::string address;           // the member's family address
  std::string renewal_text;      // the new binding, as the text the member accepts
  std::uint64_t expires_at = 0;  // of the member's current binding
  friend bool operator==(const MemberRenewal&, const MemberRenewal&) = default;
};

struct FamilyRenewals {
  // The own binding's expiry as the directory lists it, or the renewed binding's own expiry.
  std::optional<std::uint64_t> own_expires_at;
  bool own_due = false;                // a year old or older, and not renewed here
  bool own_renewed = false;            // renewed and published by this call
  std::vector<MemberRenewal> members;  // in member order
  friend bool operator==(const FamilyRenewals&, const FamilyRenewals&) = default;
};

// Among `bindings` under the family key digest (and of `address` when given), the one with the
// greatest valid_from, then valid_until.
std::optional<proto::OrgBinding> latest_family_binding(
    const std::vector<proto::OrgBinding>& bindings, const proto::Digest32& family_key,
    std::optional<std::string_view> address);

// No family: the empty result, without any request. Errors of the verifier, the own lookup,
// the own renewal or a member's binding text end the call with their kind (an own binding
// already published stays published); a member whose lookup fails, who has no binding under
// the family key, or who was removed is skipped.
rt::awaitable<KindResult<FamilyRenewals>> family_renewal_request(Account& account,
                                                                 proto::FamilyState family,
                                                                 std::uint64_t now);
// The same over what the account hands out: its directory layer and own address (a running
// session's layer, which writes the pins through the session's store), and the publisher of its
// bindings (its failure ends the call only when the own binding is due).
rt::awaitable<KindResult<FamilyRenewals>> family_renewal_request(
    OwnLookup own, KindResult<BindingPublisher> publisher, proto::FamilyState family,
    std::uint64_t now);

}  // namespace vantrel::api::family
