// The handover records in the synced own state of a real session: a request posted under a
// device's exact key and read back by that device id text, a grant written back and decoded,
// oversized and damaged values reading as absent, and every call without a session refused.

#include "vantrel/api/own_state/handover_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "own_state_fixture.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::own_state {
namespace {
namespace handover_record_tests {

// Each value a test expects is rebuilt by calling the same helper again, so the helpers must give
// equal results for equal arguments.
class HandoverRecords : public testing::OwnStateSession {
 protected:
  proto::DeviceId own() const { return mail::engine_job_context(engine()).own_device; }
  // The first key byte is set after the fill, so it is 0x04 whatever the argument: request(0x33)
  // has the key 04 33 33 and so on. Two requests with different fills differ only in the other key
  // bytes.
  static proto::HandoverRequest request(std::uint8_t fill) {
    proto::HandoverRequest r;
    r.public_key.fill(fill);
    r.public_key[0] = 0x04;
    r.key_name = proto::ChipKeyName::copy("org-00112233445566778899aabb").value();
    r.requested_at = 1'800'000'000;
    return r;
  }
  static proto::HandoverGrant grant() {
    proto::HandoverGrant g;
    g.org_id.fill(0x21);
    g.user_id = proto::AddressText::copy("ann.0123-4567-89ab").value();
    g.public_key = request(0x33).public_key;
    // The sealed item takes its organisation from g.org_id, so that field has to be filled before
    // this line.
    g.sealed.push_back(proto::HandoverSealedItem{g.org_id, 0, {}, Bytes(200, 0x5A)});
    g.granted_at = 1'800'000'100;
    return g;
  }
};

TEST_F(HandoverRecords, ARequestAndItsGrantReadBackUnderTheDevicesExactKeys) {
  const std::string id = proto::id16_to_hex(own());
  const auto own_text = run(own_device_text(session_));
  ASSERT_TRUE(own_text);
  EXPECT_EQ(own_text->id_text, id);
  // Checked before anything is written, so the true answer further down can only come from the
  // request stored in between.
  EXPECT_FALSE(run(own_handover_request_pending(session_)).value());

  set_synced("org-handover/req/" + id, proto::handover_request_to_bytes(request(0x33)).value());
  EXPECT_EQ(run(read_handover_request(session_, id)).value(), request(0x33));
  EXPECT_TRUE(run(own_handover_request_pending(session_)).value());
  // No separator is added and the case is not changed.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(read_handover_request(session_, upper)).value(), std::nullopt);
  EXPECT_EQ(run(read_handover_request(session_, "/" + id)).value(), std::nullopt);

  // A request is already stored for this id, yet the grant reads as absent, because the two live
  // under separate key prefixes.
  EXPECT_EQ(run(read_handover_grant(session_, id)).value(), std::nullopt);
  set_synced("org-handover/grant/" + id, proto::handover_grant_to_bytes(grant()).value());
  EXPECT_EQ(run(read_handover_grant(session_, id)).value(), grant());
}

TEST_F(HandoverRecords, OversizedAndDamagedValuesReadAsAbsent) {
  const std::string id = proto::id16_to_hex(own());
  auto encoded = proto::handover_request_to_bytes(request(0x44)).value();
  // The value is damaged in two ways, a flipped last byte and one byte too many, and its length
  // stays far from the size limit tested below.
  encoded.back() ^= 0xFF;
  encoded.push_back(0x00);  // trailing bytes
  set_synced("org-handover/req/" + id, encoded);
  EXPECT_EQ(run(read_handover_request(session_, id)).value(), std::nullopt);
  // A damaged request does not count as pending either, so the pending check needs a request that
  // decodes and not merely a key that exists.
  EXPECT_FALSE(run(own_handover_request_pending(session_)).value());

  // One byte past the limit. The decoder itself reports VerificationFailed, while the read
  // functions turn the same bytes into a successful result that holds nothing, which is why
  // value() is called on them.
  const Bytes oversized(proto::kHandoverMaxLen + 1, 0x01);
  EXPECT_EQ(proto::handover_request_from_bytes(oversized).error(),
            proto::ErrorKind::VerificationFailed);
  set_synced("org-handover/req/" + id, oversized);
  EXPECT_EQ(run(read_handover_request(session_, id)).value(), std::nullopt);
  set_synced("org-handover/grant/" + id, Bytes{0xFF, 0x00, 0x01});
  EXPECT_EQ(run(read_handover_grant(session_, id)).value(), std::nullopt);
  set_synced("org-handover/grant/" + id, oversized);
  EXPECT_EQ(run(read_handover_grant(session_, id)).value(), std::nullopt);
}

TEST_F(HandoverRecords, WithoutASessionEveryCallIsNotInitialized) {
  // A default-constructed handle holds no session. The calls given the id "x" must answer
  // NotInitialized too, and not an empty success as for an unknown id.
  const SessionHandle none;
  const auto kind = proto::ErrorKind::NotInitialized;
  EXPECT_EQ(run(own_device_text(none)).error(), kind);
  EXPECT_EQ(run(read_synced_value(none, "org-handover/req/x")).error(), kind);
  EXPECT_EQ(run(read_handover_request(none, "x")).error(), kind);
  EXPECT_EQ(run(read_handover_grant(none, "x")).error(), kind);
  EXPECT_EQ(run(own_handover_request_pending(none)).error(), kind);
}

}  // namespace handover_record_tests
}  // namespace
}  // namespace vantrel::api::own_state
