/*
 * Runs the device list operations of a registered account against the fixture's directory double.
 * Most tests sign a further list with the account's key, publish it or hand it straight to the
 * adoption step, and compare the answer with what the account then holds. Version numbers drive
 * the outcome: registration leaves version 1, so a list must carry 2 or more to replace it. The
 * list in memory, the stored identity record and the directory's copy can differ for a while, and
 * several tests check which of them moved after a failure.
 */
#include "vantrel/api/devices/device_list.hpp"

#include <gtest/gtest.h>

#include "devices_fixture.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;
using testing_devices::other_device;

class DeviceListTest : public testing_devices::DevicesFixture {};

// Adoption and membership are separate steps. The version 2 list is validly signed, so the account
// takes it even though the fetch then answers DeviceRemoved. Keeping the old list instead would
// leave own_device_listed true for a device that was taken out.
TEST_F(DeviceListTest, SameVersionChangesNothingAndNewerListWithoutThisDeviceIsAdoptedThenRemoved) {
  auto account = registered();
  const auto held = account.own_device.device_list;
  ASSERT_EQ(held.version, 1u);

  auto same = run(device_list_fetch(account));
  ASSERT_TRUE(same) << proto::error_code(same.error());
  EXPECT_EQ(*same, held);
  EXPECT_TRUE(own_device_listed(account));

  // Another device of the account published a list that no longer names this one.
  const auto newer = signed_list(account, {other_device()}, 2, /*keep_own=*/false);
  ASSERT_TRUE(run(publish_account_list(account, newer)));
  auto gone = run(device_list_fetch(account));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ErrorKind::DeviceRemoved) << directory_->last_refusal();
  EXPECT_EQ(account_device_list(account), newer);
  EXPECT_FALSE(own_device_listed(account));
}

// The cases share one account, so their order matters: the adopted one comes last, and the three
// before it all meet a held list at version 1.
TEST_F(DeviceListTest, AdoptionOnlyTakesNewerListsThatVerify) {
  auto account = registered();
  const auto held = account.own_device.device_list;
  auto other = registered("other", "bob");

  struct Case {
    const char* name;
    proto::DeviceList list;
    bool adopted;
  };
  // The signature covers issued_at, so moving it by one second after signing is enough to break
  // verification. Version 3 keeps the case from being skipped as not newer.
  auto tampered = signed_list(account, {other_device()}, 3);
  tampered.issued_at += 1;
  const std::vector<Case> cases{
      {"same version, other content", signed_list(account, {other_device()}, 1), false},
      {"newer, signed by another account", signed_list(other, {other_device()}, 2), false},
      {"newer, body changed after signing", tampered, false},
      {"newer and signed", signed_list(account, {other_device()}, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = account.own_device.device_list;
    // A list that isn't newer is ignored with a success, not an error: version 1 against held
    // version 1 returns ok and changes nothing, although its content differs. Only a higher
    // version gets as far as a VerificationFailed answer.
    auto r = adopt_device_list(account, c.list);
    if (c.adopted) {
      ASSERT_TRUE(r) << proto::error_code(r.error());
      EXPECT_EQ(account.own_device.device_list, c.list);
    } else if (c.list.version <= before.version) {
      EXPECT_TRUE(r);
      EXPECT_EQ(account.own_device.device_list, before);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrorKind::VerificationFailed);
      EXPECT_EQ(account.own_device.device_list, before);
    }
  }
  EXPECT_GT(account.own_device.device_list.version, held.version);
}

// A storage failure doesn't roll the list back. The account keeps the newer list in memory and
// sets own_record_unsaved, which is how a later fetch knows that the stored record is behind.
TEST_F(DeviceListTest, AFailedSaveKeepsTheListAndTheNextFetchSavesIt) {
  auto account = registered();
  const auto newer = signed_list(account, {other_device()}, 2);
  // The pointer reaches into the account's store slot, so it's usable only while the slot keeps
  // this alternative. The test needs the connection twice, to plant the fault and to drop its
  // trigger.
  auto* pending = std::get_if<std::unique_ptr<StoreOpening>>(&account.store_slot);
  ASSERT_TRUE(pending && *pending);
  testing::fail_nth_row_update((*pending)->store.connection, "identity", 1);
  auto r = adopt_device_list(account, newer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::StorageFailed);
  EXPECT_EQ(account.own_device.device_list, newer);
  EXPECT_TRUE(account.own_record_unsaved);

  ASSERT_TRUE(store::execute_statement((*pending)->store.connection, "DROP TRIGGER fault_update"));
  // The directory now offers the same version 2 that the account already holds, so the fetch has
  // nothing to adopt. The write that clears the flag therefore comes from the unsaved mark and not
  // from a newer list.
  ASSERT_TRUE(run(publish_account_list(account, newer)));
  auto fetched = run(device_list_fetch(account));
  ASSERT_TRUE(fetched) << proto::error_code(fetched.error());
  EXPECT_FALSE(account.own_record_unsaved);
  EXPECT_EQ(account.identity_row.own_device, *encode_own_device_record(account.own_device));
}

TEST_F(DeviceListTest, AnotherIdentityKeyInTheAnswerIsRefused) {
  auto account = registered();
  auto other = registered("other", "bob");
  // The directory answers for this account with bob's record.
  auto answer = run(net::fetch_lookup_answer(account.directory_layer->client->get(),
                                             other.user_address, std::nullopt));
  ASSERT_TRUE(answer);
  // Bob's answer gets this account's address, so a mismatch of addresses can't be what causes the
  // refusal. What remains wrong is the record behind the address.
  answer->address = *proto::BoundedString<proto::kUserAddressMaxLen>::from(
      proto::fmt_user_address(account.user_address));
  auto body = proto::encode_versioned(*answer);
  ASSERT_TRUE(body);
  directory_->set_fault(net::lookup_path(account.user_address),
                        testing::TestReply::with_body(200, *body));
  auto r = run(device_list_fetch(account));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::VerificationFailed);
  EXPECT_EQ(account.own_device.device_list.version, 1u);
}

// Each refusal has its own kind, and the third shows precedence: the id to remove is in the list,
// yet the call fails because this device is missing from that list.
TEST_F(DeviceListTest, RemovalFollowsItsOrderOfChecks) {
  auto account = registered();
  const auto own = crypto::device_id(account.device_keys);
  const auto second = other_device();
  const auto two = signed_list(account, {second}, 4);
  const auto without_own = signed_list(account, {second}, 4, /*keep_own=*/false);
  proto::DeviceId unknown{};
  unknown.fill(0x5A);

  struct Case {
    const char* name;
    // A reference, so the lists named in the table must outlive it.
    const proto::DeviceList& list;
    proto::DeviceId id;
    ErrorKind kind;
  };
  const Case refusals[] = {
      {"this device", two, own, ErrorKind::InvalidSettings},
      {"an unknown id", two, unknown, ErrorKind::NotFound},
      {"this device no longer listed", without_own, second.device_id, ErrorKind::DeviceRemoved},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = remove_device_entry(account, c.list, c.id, testing_devices::wall_secs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
  }

  auto one = remove_device_entry(account, two, second.device_id, testing_devices::wall_secs());
  ASSERT_TRUE(one) << proto::error_code(one.error());
  // The new list counts on from the one passed in, version 4 to 5, and not from the account's held
  // version 1.
  EXPECT_EQ(one->version, 5u);
  ASSERT_EQ(one->devices.size(), 1u);
  EXPECT_EQ(one->devices[0].device_id, own);
  EXPECT_TRUE(crypto::verify_device_list(*one, account.identity_key->public_key(),
                                         own_user_fp_digest(account), 4));
}

TEST_F(DeviceListTest, UploadPublishesListThenPreKeysOnceAndSetsRegisteredAfterBoth) {
  auto account = registered();
  auto events = account.events.subscribe();
  const std::string address = proto::fmt_user_address(account.user_address);

  // The directory refuses the pre-keys with its error record: nothing is marked.
  account.registered = false;
  const proto::DirectoryErrorBody refused{5, std::nullopt};
  auto refused_body = proto::encode_versioned(refused);
  ASSERT_TRUE(refused_body);
  directory_->set_fault("/v1/prekeys", testing::TestReply::with_body(409, *refused_body));
  auto failed = run(upload_device_prekeys(account));
  ASSERT_FALSE(failed);
  // The expected kind is derived from the same error body through the library's own mapping, so
  // the test doesn't fix what the code maps to.
  EXPECT_EQ(failed.error(), net::directory_error_kind(net::DirectoryError::from_server(refused)));
  EXPECT_FALSE(account.registered);
  EXPECT_EQ(requests_to("/v1/device-list"), 1u);

  directory_->clear_faults();
  const auto list_puts = requests_to("/v1/device-list");
  auto done = run(upload_device_prekeys(account));
  ASSERT_TRUE(done) << proto::error_code(done.error());
  EXPECT_TRUE(account.registered);
  EXPECT_TRUE(account.identity_row.registered);
  // The retry sends the list again, although the failed attempt left the account's list as it was:
  // one more request than before.
  EXPECT_EQ(requests_to("/v1/device-list"), list_puts + 1);
  const auto held = directory_->account(address);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_list, account.own_device.device_list);
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, kRegisteredEvent);

  // With registered set, a further upload succeeds without a single request, so callers may repeat
  // it freely.
  const auto before = directory_->server().request_count();
  ASSERT_TRUE(run(upload_device_prekeys(account)));
  EXPECT_EQ(directory_->server().request_count(), before);
}

TEST_F(DeviceListTest, KindTextsAndEvents) {
  struct Case {
    std::uint32_t wire;
    const char* text;
  };
  // Values 0 to 5 have names. An unlisted value such as 41 survives the conversion and shows its
  // number.
  for (const Case c : {Case{0, "Desktop"}, Case{1, "Phone"}, Case{2, "Tablet"}, Case{3, "Node"},
                       Case{4, "Archive"}, Case{5, "Gateway"}, Case{41, "Other(41)"}}) {
    EXPECT_EQ(fmt_device_kind(proto::device_kind_from_wire(c.wire)), c.text);
  }
  // An event nobody receives is dropped without blocking.
  auto sender = new_event_channel();
  notify_account_event(sender, kDevicesChangedEvent);
  auto receiver = sender.subscribe();
  notify_account_event(sender, kDevicesChangedEvent);
  // try_recv doesn't wait, so the event must already be queued when notify_account_event returns.
  auto got = receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, kDevicesChangedEvent);
}

}  // namespace
}  // namespace vantrel::api
