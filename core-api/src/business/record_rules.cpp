/*
 * Two small rules for business records: one hashes an encoded change approval, the other accepts a
 * deletion notice only when it decodes, verifies under the given account key and yields the
 * caller's own address.
 */
#include "vantrel/api/business/record_rules.hpp"

#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/proto/identity/account_delete.hpp"

namespace vantrel::api {

KindResult<crypto::Digest32> change_approval_digest(const proto::ChangeApproval& approval) {
  auto bytes = proto::encode_change_approval(approval);
  if (!bytes) return std::unexpected(proto::ErrorKind::Internal);
  return crypto::blake3_hash(*bytes);
}

bool deletion_notice_matches(proto::ByteView notice, const proto::UserAddress& own_address,
                             proto::ByteView account_key) {
  auto statement = proto::decode_account_delete(notice);
  if (!statement) return false;
  // Verification returns the address the statement speaks for, so a valid notice for another
  // account still fails the comparison.
  auto address = crypto::verify_account_delete(*statement, account_key);
  return address.has_value() && *address == own_address;
}

}  // namespace vantrel::api
