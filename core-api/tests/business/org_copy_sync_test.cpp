// An administrator's organisation record carried between two own devices by the account's sync
// over QUIC on 127.0.0.1, each device's keys in its own software TPM: a change made on one device
// reaches the other, and a copy that is not newer or belongs to another organisation is refused
// with the held record left as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/api/business/handover.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/store_fixture.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::api::business {
namespace {
namespace org_copy_sync_tests {

using proto::ErrorKind;
using testing::Dev;

constexpr std::uint64_t kAt = 1'800'000'000;

proto::UserAddress owner() {
  return proto::parse_user_address(vantrel::testing::kOwnerUser).value();
}

struct TpmDevice {
  std::filesystem::path dir = store::testing::make_temp_dir();
  std::unique_ptr<platform::TpmChip> chip;
  proto::BusinessState state;

  explicit TpmDevice(const vantrel::testing::Swtpm& tpm)
      : chip(std::make_unique<platform::TpmChip>(tpm.tcti(), dir / "chip-keys")) {}
  ~TpmDevice() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::uint64_t version() const { return std::get<proto::AdminState>(*state.org).org.version; }
};

testing::WorldOptions world_options() {
  testing::WorldOptions o;
  o.inbound_exchange = true;
  o.exchange_timeout = mail::Duration::seconds(20);
  return o;
}

TEST(OrgCopySync, AChangeOnOneDeviceReachesTheOtherAndStaleOrForeignCopiesAreRefused) {
  VANTREL_SWTPM(tpm_a);
  VANTREL_SWTPM(tpm_b);
  testing::DeliveryWorld w(world_options());
  for (Dev d : {Dev::A1, Dev::A2}) ASSERT_TRUE(w.start_own_sync(d));
  const auto sync = [&](Dev from, Dev to) {
    auto r = w.run(mail::own_sync_pass(w.engine(from), w.id(to), w.reach(to)));
    ASSERT_TRUE(r.has_value()) << mail::delivery_error_name(r.error());
  };
  const SyncedRecordPush push = account_value_push();

  // The organisation founded on A1 and handed to A2.
  TpmDevice a(tpm_a);
  TpmDevice b(tpm_b);
  ASSERT_TRUE(create_org(a.state, *a.chip, "Example Ltd", "example.com", owner(), kAt));
  auto request = request_org_handover(b.state, *b.chip, std::nullopt, kAt + 1);
  ASSERT_TRUE(request);
  auto grant = grant_org_handover(a.state, *a.chip, *request, kAt + 2);
  ASSERT_TRUE(grant);
  ASSERT_TRUE(accept_org_handover(b.state, *b.chip, *request, *grant, owner()));

  // Nothing synced yet.
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A2), b.state, *b.chip)),
            KindResult<std::optional<std::uint64_t>>(std::nullopt));

  // A domain added on A1 reaches A2 with the next sync.
  ASSERT_TRUE(add_org_domain(a.state, "example.org", kAt + 3));
  ASSERT_GT(a.version(), b.version());
  EXPECT_EQ(w.run(push_org_copy(w.engine(Dev::A1), push, a.state, *a.chip)),
            KindResult<bool>(true));
  sync(Dev::A1, Dev::A2);
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A2), b.state, *b.chip)),
            KindResult<std::optional<std::uint64_t>>(a.version()));
  EXPECT_EQ(std::get<proto::AdminState>(*b.state.org).org,
            std::get<proto::AdminState>(*a.state.org).org);
  // A2's device key stays its own.
  EXPECT_NE(std::get<proto::AdminState>(*b.state.org).chip_key_name,
            std::get<proto::AdminState>(*a.state.org).chip_key_name);

  // The same copy again, and A1's own copy read back, are stale; nothing changes.
  const proto::BusinessState held = b.state;
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A2), b.state, *b.chip)).error(),
            ErrorKind::SyncStale);
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A1), a.state, *a.chip)).error(),
            ErrorKind::SyncStale);
  EXPECT_EQ(b.state, held);

  // An older copy pushed from A2 after A1 moved on is refused on A1.
  ASSERT_TRUE(add_org_domain(a.state, "example.net", kAt + 4));
  const proto::BusinessState newer = a.state;
  EXPECT_TRUE(w.run(push_org_copy(w.engine(Dev::A2), push, b.state, *b.chip)));
  sync(Dev::A2, Dev::A1);
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A1), a.state, *a.chip)).error(),
            ErrorKind::SyncStale);
  EXPECT_EQ(a.state, newer);

  // Another organisation's copy under the same name: refused on A2, its record kept.
  TpmDevice other(tpm_a);
  ASSERT_TRUE(create_org(other.state, *other.chip, "Other Ltd", "other.com", owner(), kAt));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(add_org_domain(other.state, "other" + std::to_string(i) + ".com", kAt + 5));
  ASSERT_GT(other.version(), b.version());
  EXPECT_TRUE(w.run(push_org_copy(w.engine(Dev::A1), push, other.state, *other.chip)));
  sync(Dev::A1, Dev::A2);
  EXPECT_EQ(w.run(receive_org_copy(w.engine(Dev::A2), b.state, *b.chip)).error(),
            ErrorKind::VerificationFailed);
  EXPECT_EQ(b.state, held);
}

}  // namespace org_copy_sync_tests
}  // namespace
}  // namespace vantrel::api::business
