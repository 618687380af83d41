/*
 * Runs enrolment from the side of the account that lets a new device in, with a simulated joining
 * device on the same runtime and the directory double between them. A test brings the held and
 * published lists to a known state, starts the joiner, enrols with its code and then compares the
 * returned view, the account's list and the joiner's result. A successful run adds the joiner at
 * the end of the list and raises the version by one. The failure tests cover refusals before the
 * dial, an endpoint that can't bind, a save that fails after the confirm and a joiner that backs
 * out after publishing.
 */
#include "vantrel/api/devices/enrol_device.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices_fixture.hpp"
#include "vantrel/api/account/billing_restore.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/joining_device.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using testing_devices::other_device;
using testing_devices::wall_secs;

using vantrel::testing::JoinerEnd;

class EnrolDeviceTest : public testing_devices::DevicesFixture {
 protected:
  // The short timeouts bound how long a connection attempt can hold up a test.
  static mail::EnrollTransport loopback() {
    mail::EnrollTransport t;
    t.options = vantrel::testing::loopback_options();
    t.options.connect_timeout = 5s;
    t.options.handshake_timeout = 5s;
    return t;
  }

  vantrel::testing::Joiner start_joiner(JoinerEnd end) {
    return vantrel::testing::start_joiner(runtime_->handle(), end, directory_->base_url());
  }

  // Runs the whole enrolment to its end on the fixture's runtime, so the account can be inspected
  // as soon as this returns. A test that needs its own transport calls enrol_device directly.
  KindResult<ipc::DeviceView> enrol(Account& account, const proto::PolicyDocument& policy,
                                    std::string_view code) {
    return run(enrol_device(account, policy, loopback(), {}, code));
  }

  // The account's held and published list: its own device and `entries`.
  void hold_and_publish(Account& account, const std::vector<proto::DeviceListEntry>& entries) {
    // The new list replaces the old one and doesn't extend it: signed_list keeps just this
    // device's own entry and appends the given ones. The version must be one above the held one,
    // or the fetch below would ignore the list.
    const auto list = signed_list(account, entries, account.own_device.device_list.version + 1);
    ASSERT_TRUE(run(publish_account_list(account, list)));
    // Publishing alone reaches only the directory; the fetch brings the list into the account. A
    // failed assertion here ends this helper but not the calling test.
    ASSERT_TRUE(run(device_list_fetch(account)));
  }
};

proto::PolicyDocument limit_of(std::uint8_t max) {
  proto::PolicyDocument p;
  p.security.max_devices_per_user = max;
  return p;
}

// The list already has two entries against a limit of two, but the Archive isn't counted. That
// leaves one counted device, and the joiner makes two. Versions run 1 after registration, 2 after
// the setup and 3 after the enrolment.
TEST_F(EnrolDeviceTest, ArchiveDevicesDoNotCountAndTheNewDeviceIsAddedLast) {
  auto account = registered();
  hold_and_publish(account, {other_device(proto::DeviceKind::Archive)});
  const auto before = account.own_device.device_list;
  // Subscribed after the setup, so a change event from the earlier fetch can't be mistaken for the
  // one the enrolment sends.
  auto events = account.events.subscribe();

  auto joiner = start_joiner(JoinerEnd::Accept);
  // Taken before the enrolment, this is the lower bound for added_at; a second clock reading
  // afterwards gives the upper one.
  const auto began = wall_secs();
  auto view = enrol(account, limit_of(2), joiner.code_text);
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(joiner.result(), 0);
  // No billing credential held: the package carries no application state.
  EXPECT_FALSE(*joiner.app_state);

  const auto& list = account.own_device.device_list;
  EXPECT_EQ(list.version, before.version + 1);
  ASSERT_EQ(list.devices.size(), 3u);
  EXPECT_EQ(list.devices[2].device_id, joiner.device_id);
  EXPECT_GE(list.devices[2].added_at, began);
  EXPECT_LE(list.devices[2].added_at, wall_secs());
  EXPECT_EQ(view->added_at, list.devices[2].added_at);
  EXPECT_FALSE(view->this_device);
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, kDevicesChangedEvent);
}

TEST_F(EnrolDeviceTest, ThePackageCarriesTheAccountsBillingCredentials) {
  auto account = registered();
  proto::BillingCredentials held;
  held.organisation.emplace();
  held.organisation->bytes.fill(0x4F);
  // The credentials go into the account's store and not into the enrolment call, so the package
  // can only get them by reading the store.
  ASSERT_TRUE(with_account_store(account, [&](store::Store& s) -> KindResult<void> {
    if (!write_credentials_row(s, held)) return std::unexpected(ErrorKind::StorageFailed);
    return {};
  }));
  auto joiner = start_joiner(JoinerEnd::Accept);
  ASSERT_TRUE(enrol(account, {}, joiner.code_text));
  EXPECT_EQ(joiner.result(), 0);
  // The first dereference reaches the optional state, the second its bytes. The optional must be
  // filled before the bytes are decoded.
  ASSERT_TRUE(*joiner.app_state);
  EXPECT_EQ(proto::decode_billing_credentials(**joiner.app_state), held);
}

TEST_F(EnrolDeviceTest, RefusalsBeforeAnyDial) {
  auto account = registered();
  const auto now = wall_secs();
  // A code that no device serves: every case must be refused before the dial.
  auto join = mail::new_join_state(proto::DeviceKind::Desktop, proto::Platform::Linux, now).value();
  const auto code = mail::join_pairing_code(join, {}, now).value();
  auto at_now = code.code;
  // Boundary case: a code whose expiry equals the current second already counts as expired.
  at_now.expires_at = now;
  const auto expired_text = proto::pairing_code_text(at_now, proto::kPairingScheme).value();
  // Everything after the '#' is kept, so the case with another scheme word differs from a valid
  // code in that word alone.
  const std::string body = code.text.substr(code.text.find('#') + 1);
  // The prefix has 17 bytes, which with 520 more makes 537, over the limit of 512.
  const std::string too_long = "vantrel://device#" + std::string(520, 'A');

  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
  };
  const std::vector<Case> codes{
      {"expires this second", expired_text, ErrorKind::InvalidPairingCode},
      {"padding", code.text + "==", ErrorKind::InvalidPairingCode},
      {"another scheme word", "vantrex://device#" + body, ErrorKind::InvalidPairingCode},
      {"over 512 bytes", too_long, ErrorKind::InvalidPairingCode},
      {"a trailing byte", code.text + "A", ErrorKind::InvalidPairingCode},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.name);
    auto r = enrol(account, {}, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
  }

  // Two Desktops against a limit of two.
  hold_and_publish(account, {other_device()});
  // This device and the other one fill the limit of two, so the joiner would be the third.
  auto limited = enrol(account, limit_of(2), code.text);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), ErrorKind::PolicyRestricted);

  // Sixteen devices.
  std::vector<proto::DeviceListEntry> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(other_device());
  hold_and_publish(account, fifteen);
  ASSERT_EQ(account.own_device.device_list.devices.size(), 16u);
  // One own entry and fifteen others make sixteen. A full list has its own error kind, distinct
  // from the policy's limit.
  auto full = enrol(account, {}, code.text);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ErrorKind::TooManyDevices);
  // Seven enrolments were refused in this test, but just one of them leaves this event.
  EXPECT_EQ(logged("enrolment_failed"), 1u);
}

// The enrolment's own endpoint cannot bind (its UDP port is held by another socket): the network
// failed, not the pairing, and nothing in the account changed.
TEST_F(EnrolDeviceTest, AnEndpointThatCannotBindIsServerUnreachable) {
  auto account = registered();
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  // The bind above used port 0, so the system picked a free port. Reading it back lets the
  // enrolment ask for exactly the port that's taken.
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len), 0);
  auto transport = loopback();
  transport.options.bind.kind = net::BindAddress::Kind::Address;
  transport.options.bind.address =
      net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), ntohs(at.sin_port));
  const auto before = account.own_device.device_list;
  auto joiner = start_joiner(JoinerEnd::Accept);
  // The socket must stay open until this call returns; closing it earlier would free the port and
  // let the bind succeed.
  auto r = run(enrol_device(account, {}, std::move(transport), {}, joiner.code_text));
  ::close(held);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::ServerUnreachable);
  EXPECT_EQ(account.own_device.device_list, before);
  // The same code with an endpoint that binds pairs as usual.
  auto view = enrol(account, {}, joiner.code_text);
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(joiner.result(), 0);
}

TEST_F(EnrolDeviceTest, TheDirectorysListMustNameThisDeviceAndNotBeBehind) {
  const auto now = wall_secs();
  auto join = mail::new_join_state(proto::DeviceKind::Desktop, proto::Platform::Linux, now).value();
  const auto code = mail::join_pairing_code(join, {}, now).value();

  {
    SCOPED_TRACE("held list newer than the directory's");
    auto account = registered("behind", "carol");
    // Adopted but not published: the account holds version 2 while the directory still answers
    // with version 1.
    ASSERT_TRUE(adopt_device_list(account, signed_list(account, {other_device()}, 2)));
    auto r = enrol(account, {}, code.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::VerificationFailed);
  }
  {
    SCOPED_TRACE("removed by another device");
    auto account = registered("removed", "dora");
    // The reverse state: the directory has version 2 without this device, while the account still
    // holds version 1 and learns of its removal during the enrolment.
    ASSERT_TRUE(
        run(publish_account_list(account, signed_list(account, {other_device()}, 2, false))));
    auto r = enrol(account, {}, code.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrorKind::DeviceRemoved);
  }
}

TEST_F(EnrolDeviceTest, AFailedSaveAfterTheConfirmStillAnswersTheDevice) {
  auto account = registered();
  auto joiner = start_joiner(JoinerEnd::Accept);
  auto* pending = std::get_if<std::unique_ptr<StoreOpening>>(&account.store_slot);
  ASSERT_TRUE(pending && *pending);
  // Planted after registration, so the first identity update it hits belongs to the enrolment.
  testing::fail_nth_row_update((*pending)->store.connection, "identity", 1);

  auto view = enrol(account, {}, joiner.code_text);
  // By the time the save fails the device is already confirmed, so the enrolment reports success.
  // The failure shows only as a warning and as the unsaved mark, with version 2 held in memory.
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(joiner.result(), 0);
  const auto warnings = log_->named("device_list_not_saved");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, rt::log::Level::Warn);
  EXPECT_EQ(account.own_device.device_list.version, 2u);
  EXPECT_TRUE(account.own_record_unsaved);

  // The next refresh writes the record.
  ASSERT_TRUE(store::execute_statement((*pending)->store.connection, "DROP TRIGGER fault_update"));
  ASSERT_TRUE(run(publish_account_list(account, account.own_device.device_list)));
  ASSERT_TRUE(run(device_list_fetch(account)));
  EXPECT_FALSE(account.own_record_unsaved);
}

TEST_F(EnrolDeviceTest, ADeviceThatPublishedAndDeclinedIsTakenOutOfTheDirectorysList) {
  auto account = registered();
  const std::string address = proto::fmt_user_address(account.user_address);
  auto joiner = start_joiner(JoinerEnd::PublishThenDecline);
  auto r = enrol(account, {}, joiner.code_text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrorKind::PairingFailed);
  // The result is 0 although the pairing failed, so it says that the joiner played its part and
  // not that it was admitted.
  EXPECT_EQ(joiner.result(), 0);

  const auto held = directory_->account(address);
  ASSERT_TRUE(held);
  EXPECT_FALSE(list_names_device(held->device_list, joiner.device_id));
  // Registration gives version 1, the joiner's publication 2 and the withdrawal 3. Taking the
  // device out needs a higher version again, since going back to 1 wouldn't count as newer.
  EXPECT_EQ(held->device_list.version, 3u);
  EXPECT_EQ(account.own_device.device_list, held->device_list);
  EXPECT_EQ(logged("declined_device_withdrawn"), 1u);
}

}  // namespace
}  // namespace vantrel::api
