#pragma once
// The enrolment link an administrator hands to a member's device: the organisation id, its shared
// key, the base address of its policy service and an expiry, as the text "vantrel-org-enroll:"
// followed by the unpadded URL-safe base64 of the versioned record. The link carries the shared
// key, so the key is held in a wiping array and every encoded or decoded buffer is wiped.
// Building and reading the text with their errors are core-crypto's (org/enroll_link.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kEnrollLinkPrefix = "vantrel-org-enroll:";
inline constexpr std::size_t kEnrollLinkTextMax = 1024;  // after trimming
inline constexpr std::size_t kEnrollPolicyUrlMax = 256;

struct EnrollLink {
  OrgId org_id{};
  WipedArray<32> shared_key;  // the key every published record of the organisation is sealed with
  BoundedString<kEnrollPolicyUrlMax> policy_url;
  std::uint64_t expires_at = 0;  // Unix seconds; the link is good through this second
  VANTREL_FIELDS(org_id, shared_key, policy_url, expires_at)
  friend bool operator==(const EnrollLink&, const EnrollLink&) = default;
};

// The policy address rule: "https://" or "http://" (lower case), at least one character after
// it, and every character after it printable ASCII ('!' to '~') other than '#', '?', '@' and
// '\\': no white space, query, fragment, user information or non-ASCII text.
bool enroll_policy_url_ok(std::string_view url) noexcept;

}  // namespace vantrel::proto
