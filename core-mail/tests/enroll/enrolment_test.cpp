// Enrolment over the in-memory transport with real keys on manual time: the enrolling side
// against a real joining device, and each side against a peer the test plays with the other
// side's pieces (to send what a sound peer never would).

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/enroll/enrolment.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/memory_transport.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using proto::DeviceKind;
using proto::EnrollMessage;

// The `now` handed to each call that takes one in this file. It stays fixed even after a test has
// moved the manual time, so a code expiring at kNow + 600 stays valid across cases that advance
// the runtime clock by 601 s.
constexpr std::uint64_t kNow = 1'700'000'000;
using Kinds = std::optional<std::vector<DeviceKind>>;

// Where the temporary endpoint binds in the hub, so that a second bind shows it was closed.
const net::udp::endpoint kTemporaryAt(net::asio::ip::make_address("127.0.0.1"), 47001);

// Every listed entry made here is a Linux Desktop added at kNow, so entries differ only by the
// keys of the set they come from.
proto::DeviceListEntry listed_entry(const crypto::DeviceKeySet& set) {
  return offer_device_entry(set, DeviceKind::Desktop, proto::Platform::Linux, kNow).value();
}

// Holds both sides of an enrolment in one process. make_account signs the account's device list,
// make_joiner then creates the joining device with its endpoint and code, and initiate() runs the
// enrolling side on the test thread while the joining side runs as a spawned task. Both reach each
// other through hub_. A test needs make_account before initiate(), and make_joiner before starting
// a joiner, dialling it or using code_.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub works on the runtime's own executor, so it is created from runtime_ and, being
    // declared after it, is destroyed before it.
    hub_ = std::make_unique<vantrel::testing::MemoryHub>(
        runtime_.handle().io_context().get_executor());
  }
  void TearDown() override {
    // Closing is itself a coroutine, so it has to happen here, while the runtime still exists to
    // drive it.
    for (auto& e : endpoints_) run(net::close_endpoint(e));
  }

  // Blocks the test thread until the coroutine has ended. The other side of the exchange must
  // therefore already be running as a spawned task, or the two would wait for each other.
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // The seed fixes the endpoint's key, so binding with a known seed gives a known peer. The
  // default policy admits every peer; the filter test passes its own. The endpoint is remembered
  // for TearDown.
  net::Endpoint bind(std::array<std::uint8_t, 32> seed,
                     std::shared_ptr<const net::PeerPolicy> policy =
                         std::make_shared<vantrel::testing::AdmitEveryone>()) {
    auto e = run(vantrel::testing::bind_loopback(seed, std::move(policy), hub_.get(), hold_));
    if (!e) ADD_FAILURE() << "bind";
    endpoints_.push_back(*e);
    return *e;
  }

  // The account: its root key, the enrolling device and `extra` more devices.
  void make_account(std::size_t extra = 0) {
    // The enrolling device is always listed first, so the list holds 1 + `extra` devices: 15 extra
    // give the 16 that are refused, 14 give the 15 that still leave room for one more.
    std::vector<proto::DeviceListEntry> devices{listed_entry(a1_)};
    for (std::size_t i = 0; i < extra; ++i) {
      others_.push_back(crypto::generate_device_key_set(kNow).value());
      devices.push_back(listed_entry(others_.back()));
    }
    // Signed at version 3, so a successful enrolment must return version 4.
    list_ =
        crypto::sign_device_list(root_, fp_, 3, kNow, proto::DeviceEntries::from(devices).value())
            .value();
  }
  // Built from the members at the time of the call, so a test that signs a new list_ first enrols
  // with that one. The handle must be the "alice" that fp_ was computed over.
  crypto::EnrollingAccount account() {
    return crypto::EnrollingAccount{root_,          "alice",     list_, a1_, proto::PeerEndpoint{},
                                    "{\"plan\":1}", std::nullopt};
  }

  // A joining device of `kind`: its state, endpoint and pairing code (expiring at `expires`).
  void make_joiner(DeviceKind kind = DeviceKind::Desktop, std::uint64_t expires = kNow + 600) {
    // Replaces the previous state in place. Spawned tasks hold a plain pointer to it, so an
    // earlier joiner must have ended before this runs again.
    join_.emplace(new_join_state(kind, proto::Platform::Linux, kNow).value());
    // The endpoint's seed comes from the device's own keys, so the peer that answers at the code's
    // address can prove the key the code names.
    joiner_ = bind(endpoint_seed_of(join_->keys));
    auto link =
        join_pairing_code(*join_, peer_endpoint_of(net::endpoint_own_addr(joiner_)), kNow).value();
    // The expiry is overwritten on a copy of the code, which is what both sides are given. With
    // `expires` equal to kNow the code already counts as expired.
    code_ = link.code;
    code_.expires_at = expires;
  }

  // Routes the enrolling side's temporary endpoint through the hub and pins it to kTemporaryAt
  // instead of a free port, which lets temporary_endpoint_closed() probe that exact address
  // afterwards.
  EnrollTransport transport() {
    EnrollTransport t;
    t.options = vantrel::testing::loopback_options();
    t.options.bind = {net::BindAddress::Kind::Address, kTemporaryAt};
    t.environment.binder = hub_->binder();
    t.environment.clock = hold_;
    return t;
  }
  EnrollOutcome<EnrolledDevice> initiate(Kinds kinds = std::nullopt) {
    return run(enroll_initiate(account(), code_, std::move(kinds), kNow, transport()));
  }
  // Whether the temporary endpoint's address is free again.
  bool temporary_endpoint_closed() {
    // A second bind on the same address succeeds only when the first endpoint has let go of it.
    // The probe is closed again at once, because the next enrolment binds there too.
    auto cfg = vantrel::testing::loopback_config(0x77);
    cfg.bind_address = kTemporaryAt;
    auto again = hub_->bind(cfg);
    if (!again) return false;
    // The endpoint is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda. The spawned lambdas below do the
    // same.
    run([](net::quic::Endpoint e) -> rt::awaitable<void> { co_await e.close(); }(*again));
    return true;
  }

  // The joining device's wait and, after a successful exchange, its Confirm.
  struct JoinResult {
    // Both results start as errors, so a joiner that stops before its Confirm reads as not
    // finished without being set.
    EnrollOutcome<crypto::EnrolledAccount> account = std::unexpected(EnrollError{});
    EnrollOutcome<void> finished = std::unexpected(EnrollError{});
  };
  rt::TaskHandle<JoinResult> start_joiner(bool accept = true) {
    return runtime_.handle().spawn(
        "joiner",
        [](net::Endpoint e, const JoinState* join, proto::PairingCode code,
           bool accept) -> rt::awaitable<JoinResult> {
          JoinResult r;
          // The deadline is relative to the runtime clock at this moment, so it is 600 s away even
          // when earlier cases have already moved the time.
          auto exchange = co_await await_enrolment(e, *join, code, kNow, rt::now() + 600s);
          if (!exchange) {
            r.account = std::unexpected(exchange.error());
            co_return r;
          }
          r.account = exchange->account;
          r.finished = co_await enroll_finish(*exchange, accept);
          co_return r;
        }(joiner_, &*join_, code_, accept));
  }
  // Ends a joiner that is still waiting (its deadline passes) and answers what it got.
  JoinResult end_joiner(rt::TaskHandle<JoinResult>& task) {
    // One step of 601 s passes the 600 s deadline. A joiner that has already ended is noticed
    // before the clock moves, so its result is just collected.
    EXPECT_TRUE(advance_until_finished(task, 601s));
    auto r = task.join_blocking();
    if (!r) {
      ADD_FAILURE() << "joiner task";
      return {};
    }
    return std::move(*r);
  }

  // Moves the manual time in steps of `step` until the task has ended.
  template <class T>
  bool advance_until_finished(const rt::TaskHandle<T>& task, rt::Duration step) {
    // The time is moved again on each try because the task may not have set its timer yet when the
    // first step is taken; a timer set later counts from the time already reached.
    return vantrel::testing::eventually([&] {
      if (task.is_finished()) return true;
      time_->advance(step);
      return false;
    });
  }

  // A peer the test plays: dials the joining device and opens a stream.
  struct Played {
    // A default Played, with an empty connection, stands for a failed dial or stream, so callers
    // check `connection` before using the stream.
    net::Connection connection;
    net::FrameStream stream;
  };
  Played dial_joiner() {
    // Each dial gets its own key: seeds 0x40, 0x41, 0x42 and so on within one test, so the joining
    // device sees a new peer each time.
    const auto from =
        bind(vantrel::testing::endpoint_seed(static_cast<std::uint8_t>(0x40 + played_++)));
    return run([](net::Endpoint from, net::PeerAddr to) -> rt::awaitable<Played> {
      auto c = co_await net::open_connection(from, to);
      if (!c) co_return Played{};
      auto s = co_await net::open_stream(*c);
      if (!s) co_return Played{};
      co_return Played{*c, std::move(*s)};
    }(from, net::endpoint_own_addr(joiner_)));
  }
  // The joining device's side of one connection the test made: the exchange's outcome.
  rt::TaskHandle<EnrollOutcome<JoinExchange>> start_exchange() {
    // Accepts one connection and runs one exchange on it, without the waiting for further peers
    // that await_enrolment does. The refusal of a single peer thus becomes the task's result and
    // its exact error can be checked.
    return runtime_.handle().spawn(
        "exchange",
        [](net::Endpoint e, const JoinState* join,
           proto::PairingCode code) -> rt::awaitable<EnrollOutcome<JoinExchange>> {
          auto item = co_await net::endpoint_accept(e);
          if (!item || !std::holds_alternative<net::Connection>(*item))
            co_return std::unexpected(EnrollError{EnrollError::kTransportFailed});
          co_return co_await enroll_exchange(std::get<net::Connection>(*item), *join, code, kNow);
        }(joiner_, &*join_, code_));
  }
  EnrollOutcome<proto::Bytes> send(Played& p, const EnrollMessage& m) {
    return run(send_enroll_message(p.stream, m));
  }
  EnrollOutcome<ReceivedEnrollMessage> recv(Played& p) {
    return run(recv_enroll_message(p.stream));
  }
  // The next frame decoded as it is, Abort included.
  std::optional<EnrollMessage> recv_raw(Played& p) {
    auto frame = run(net::recv_frame(p.stream.recv));
    // A receive error, the end of the stream and a frame that does not decode all give nullopt, so
    // a test that expects an answer asserts on it before looking at the message.
    if (!frame || !*frame) return std::nullopt;
    auto m = proto::decode_enroll_message(**frame);
    if (!m) return std::nullopt;
    return *m;
  }

  // The same instant as kNow in a unit a thousand times finer. It is declared before runtime_,
  // whose initializer takes it.
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(kNow * 1000);
  rt::Runtime runtime_{rt::workers(4).with_time(time_)};
  // The clock given to the endpoints, apart from the runtime's time_. No test here moves it;
  // advancing time_ is what makes the waits run out.
  std::shared_ptr<proto::ManualClock> hold_ = std::make_shared<proto::ManualClock>();
  std::unique_ptr<vantrel::testing::MemoryHub> hub_;
  std::vector<net::Endpoint> endpoints_;
  int played_ = 0;

  // The order matters from here: fp_ is computed from root_, so root_ must be declared first.
  crypto::IdentityKey root_ = crypto::generate_identity_key().value();
  proto::Digest32 fp_ = crypto::user_fp_digest(root_.public_key(), "alice");
  crypto::DeviceKeySet a1_ = crypto::generate_device_key_set(kNow).value();
  std::vector<crypto::DeviceKeySet> others_;
  proto::DeviceList list_;
  std::optional<JoinState> join_;
  net::Endpoint joiner_;
  proto::PairingCode code_;
};

// Each case runs a whole enrolment with a fresh account list and joining device. On refusal it
// checks the error, whether a dial was made and that the joiner got no account; on success it
// checks that both sides hold the same result.
TEST_F(Enrolment, EnrollingSideAgainstARealJoiningDevice) {
  struct Case {
    const char* what;
    std::size_t extra_devices = 0;
    DeviceKind kind = DeviceKind::Desktop;
    // An empty optional means no list was given, which differs from a list with nothing in it. In
    // the table `{}` is the first and `none` the second: a Phone enrols under `{}` but is refused
    // under `none`.
    Kinds allowed;
    std::uint64_t expires = kNow + 600;
    bool listed_already = false;
    bool shows_other_key = false;
    std::optional<std::uint8_t> code;  // none: enrolled
    // False where the code and the account's own list are enough to refuse: an expired code, a
    // full list, a device already listed. The kind and the proven key are judged only after a
    // dial, so those refusals expect one.
    bool dials = true;
  };
  const std::vector<DeviceKind> none;
  const Case cases[] = {
      {"an expiry equal to now",
       0,
       DeviceKind::Desktop,
       {},
       kNow,
       false,
       false,
       EnrollError::kCodeExpired,
       false},
      {"16 devices",
       15,
       DeviceKind::Desktop,
       {},
       kNow + 600,
       false,
       false,
       EnrollError::kTooManyDevices,
       false},
      {"15 devices", 14, DeviceKind::Desktop, {}, kNow + 600, false, false, std::nullopt, true},
      {"already enrolled",
       0,
       DeviceKind::Desktop,
       {},
       kNow + 600,
       true,
       false,
       EnrollError::kAlreadyEnrolled,
       false},
      {"a Phone, no list", 0, DeviceKind::Phone, {}, kNow + 600, false, false, std::nullopt, true},
      {"an Archive, no list",
       0,
       DeviceKind::Archive,
       {},
       kNow + 600,
       false,
       false,
       std::nullopt,
       true},
      {"a Phone, an empty list", 0, DeviceKind::Phone, none, kNow + 600, false, false,
       EnrollError::kPolicyRestricted, true},
      {"an Archive, an empty list", 0, DeviceKind::Archive, none, kNow + 600, false, false,
       EnrollError::kPolicyRestricted, true},
      {"an Archive the list names", 0, DeviceKind::Archive,
       std::vector<DeviceKind>{DeviceKind::Archive}, kNow + 600, false, false, std::nullopt, true},
      {"a Desktop, a list of Phones", 0, DeviceKind::Desktop,
       std::vector<DeviceKind>{DeviceKind::Phone}, kNow + 600, false, false,
       EnrollError::kPolicyRestricted, true},
      {"an unknown kind, no list",
       0,
       proto::device_kind_from_wire(9),
       {},
       kNow + 600,
       false,
       false,
       EnrollError::kPolicyRestricted,
       true},
      {"a joining device proving another key",
       0,
       DeviceKind::Desktop,
       {},
       kNow + 600,
       false,
       true,
       EnrollError::kVerifyFailed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    others_.clear();
    make_account(c.extra_devices);
    make_joiner(c.kind, c.expires);
    if (c.listed_already) {
      // Adds the joining device's own entry and signs again at version 3, so the list is valid and
      // differs from the normal one only in already naming this device.
      auto devices = list_.devices.items();
      devices.push_back(join_device_entry(*join_).value());
      list_ =
          crypto::sign_device_list(root_, fp_, 3, kNow, proto::DeviceEntries::from(devices).value())
              .value();
    }
    if (c.shows_other_key) {
      // From here the hub presents the key of seed 0x55 for dials to the joiner, so the peer
      // reached does not prove the key in the code.
      hub_->set_shown_key(code_.endpoint_key,
                          net::quic::public_key_of(vantrel::testing::endpoint_seed(0x55)));
    }
    auto joiner = start_joiner();
    // Taken before the enrolment because the check is on growth, not on a count: more than one
    // attempt is also accepted as having dialled.
    const auto dials_before = hub_->dial_attempts(code_.endpoint_key);
    auto out = initiate(c.allowed);
    EXPECT_EQ(hub_->dial_attempts(code_.endpoint_key) > dials_before, c.dials);
    // Checked before the outcome is looked at, so the endpoint must be gone after a refusal as
    // well as after a success.
    EXPECT_TRUE(temporary_endpoint_closed());
    // After a refusal the joiner goes on waiting, so it is ended through its deadline before its
    // result can be read.
    const JoinResult joined = end_joiner(joiner);
    if (c.code) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, *c.code);
      EXPECT_FALSE(joined.account);
      continue;
    }
    ASSERT_TRUE(out) << int(out.error().code);
    ASSERT_TRUE(joined.account) << int(joined.account.error().code);
    EXPECT_TRUE(joined.finished);
    // The new list: one more device, the version raised, signed by the account.
    EXPECT_EQ(out->device_list.version, list_.version + 1);
    ASSERT_EQ(out->device_list.devices.size(), list_.devices.size() + 1);
    // Verified as a device that already knows version 3 would do it, with the account's key and
    // digest.
    EXPECT_TRUE(
        crypto::verify_device_list(out->device_list, root_.public_key(), fp_, list_.version));
    EXPECT_EQ(out->device_list.devices.items().back(), out->entry);
    EXPECT_EQ(out->entry.device_id, crypto::device_id(join_->keys));
    EXPECT_EQ(out->entry.kind, c.kind);
    EXPECT_EQ(out->entry.added_at, kNow);
    // The bundle is signed by the new device's identity key, not the account's, but is bound to
    // the account through fp_.
    EXPECT_TRUE(crypto::verify_prekey_bundle(out->prekeys, join_->keys.identity.public_key(), fp_));
    // The joining device holds the same account and list.
    EXPECT_EQ(joined.account->identity.public_key(), root_.public_key());
    EXPECT_EQ(joined.account->handle, "alice");
    EXPECT_EQ(joined.account->device_list, out->device_list);
    EXPECT_EQ(joined.account->account_text, "{\"plan\":1}");
  }
}

TEST_F(Enrolment, PeerFilterAdmitsOnlyTheCodesKey) {
  make_account();
  make_joiner();
  const auto filter = link_peer_filter(code_);
  // The key of seed 0x31, the same seed `other` is bound with below, so the direct answer and the
  // two dials concern one and the same peer.
  const auto stranger = net::quic::public_key_of(vantrel::testing::endpoint_seed(0x31));
  EXPECT_EQ(filter->admission(code_.endpoint_key), net::PeerAdmission::Admit);
  EXPECT_EQ(filter->admission(stranger), net::PeerAdmission::Refuse);

  // An endpoint under the filter refuses a dial from any other key, and dials only the code's.
  const auto filtered = bind(vantrel::testing::endpoint_seed(0x32), filter);
  const auto other = bind(vantrel::testing::endpoint_seed(0x31));
  auto in = run(net::open_connection(other, net::endpoint_own_addr(filtered)));
  EXPECT_FALSE(in);
  // `other` admits everyone, so this refusal comes from the policy of the dialling endpoint
  // itself.
  auto out = run(net::open_connection(filtered, net::endpoint_own_addr(other)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, net::NetError::Kind::Refused);
}

// A single joiner task lives through three bad peers and then a real enrolment, which shows that a
// refused peer uses up neither the wait nor the code.
TEST_F(Enrolment, JoiningDeviceRefusesAFirstMessageOtherThanBeginAndWaitsOn) {
  make_account();
  make_joiner();
  auto joiner = start_joiner();
  for (const EnrollMessage& first :
       {EnrollMessage{proto::EnrollAbort{}}, EnrollMessage{proto::EnrollConfirm{}},
        EnrollMessage{proto::EnrollSealed{}}}) {
    Played p = dial_joiner();
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(send(p, first));
    // Read undecorated, because the Abort is the answer being tested here.
    auto answer = recv_raw(p);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<proto::EnrollAbort>(answer->message));
    p.connection.quic().close(0);
  }
  // The same code still enrols.
  auto out = initiate();
  ASSERT_TRUE(out) << int(out.error().code);
  const JoinResult joined = end_joiner(joiner);
  EXPECT_TRUE(joined.account);
  EXPECT_TRUE(joined.finished);
}

TEST_F(Enrolment, EnrollingSideChecksTheConfirm) {
  // The joining device opens the grant, then answers with a Confirm the test makes.
  struct Case {
    const char* what;
    bool accepted;
    bool right_mac;
    bool bundle;
    std::uint8_t code;
  };
  // A decline is believed only with the right MAC; with a wrong one it is reported as a failed
  // check, so a peer without the exchange's keys cannot pass off a refusal as the device's own.
  const Case cases[] = {
      {"declined with the right MAC", false, true, false, EnrollError::kDeclined},
      {"declined with a wrong MAC", false, false, false, EnrollError::kVerifyFailed},
      {"accepted with a wrong MAC", true, false, true, EnrollError::kVerifyFailed},
      {"accepted without a bundle", true, true, false, EnrollError::kVerifyFailed},
  };
  make_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device and code for each case; the account list can be kept, as none of the cases
    // enrols anything.
    make_joiner();
    auto answering = runtime_.handle().spawn(
        "answer",
        [](net::Endpoint e, const JoinState* join, proto::PairingCode code,
           Case c) -> rt::awaitable<std::optional<EnrollMessage>> {
          auto exchange = co_await await_enrolment(e, *join, code, kNow, rt::now() + 600s);
          if (!exchange) co_return std::nullopt;
          proto::EnrollConfirm confirm;
          confirm.accepted = c.accepted;
          // The MAC covers the accepted flag as well as the keys, so it is computed for the very
          // answer being sent. Flipping one bit afterwards is enough to make it wrong.
          confirm.mac = crypto::enroll_confirm_mac(exchange->keys, c.accepted);
          if (!c.right_mac) confirm.mac[0] ^= 1;
          if (c.bundle) confirm.prekeys = exchange->account_bundle;
          if (!co_await send_enroll_message(exchange->stream, EnrollMessage{confirm}))
            co_return std::nullopt;
          // What the enrolling device sends after it: an Abort or the end of its stream.
          auto frame = co_await net::recv_frame(exchange->stream.recv, net::Deadline{});
          // A receive error and the end of the stream both map to the Begin marker. That leaves
          // nullopt for a failed exchange, a failed send or an undecodable frame, which the test
          // treats as errors.
          if (!frame || !*frame) co_return EnrollMessage{proto::EnrollBegin{}};
          auto m = proto::decode_enroll_message(**frame);
          co_return m ? std::optional(*m) : std::nullopt;
        }(joiner_, &*join_, code_, c));
    auto out = initiate();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    auto after = answering.join_blocking();
    ASSERT_TRUE(after && *after);
    // An Abort follows every refusal but a decline (the Begin stands for the stream's end here).
    EXPECT_EQ(std::holds_alternative<proto::EnrollAbort>((*after)->message),
              c.code != EnrollError::kDeclined);
  }
}

// The two runs differ in where the joining device notices. A seal made over a changed Request does
// not open, giving kAgreementFailed; a sound seal with short seeds opens and then fails the check
// of its content, giving kVerifyFailed.
TEST_F(Enrolment, JoiningDeviceRefusesShortSeedsAndATamperedRequest) {
  make_account();
  for (const bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered Request" : "63 seed bytes");
    make_joiner();
    auto exchange = start_exchange();
    Played p = dial_joiner();
    ASSERT_TRUE(p.connection);
    ASSERT_TRUE(send(p, EnrollMessage{proto::EnrollBegin{}}));
    auto request = recv(p);
    ASSERT_TRUE(request);
    const auto& offered = std::get<proto::EnrollRequest>(request->message.message);

    EnrollMessage sealed;
    if (tamper) {
      // One byte of the Request changed on the way (the platform), which every check of the
      // enrolling device still accepts.
      EnrollMessage changed = request->message;
      std::get<proto::EnrollRequest>(changed.message).entry.platform = proto::Platform::MacOs;
      const proto::Bytes bytes = proto::encode_enroll_message(changed).value();
      // Equal length and exactly one differing byte prove that the change is as small as it can
      // be, so the refusal cannot come from a message of another shape.
      ASSERT_EQ(bytes.size(), request->payload.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != request->payload[i];
      ASSERT_EQ(differing, 1u);
      // The real enrolling side does the sealing, with the right pairing secrets; begin() has to
      // come before on_request(). It sees the changed bytes while the joining device still holds
      // those it sent, and that difference is what breaks the seal.
      crypto::EnrollingSide side(pairing_secrets_of(code_), account(), std::nullopt, kNow);
      ASSERT_TRUE(side.begin());
      auto s = side.on_request(changed, bytes);
      ASSERT_TRUE(s) << int(s.error().error.code);
      sealed = *s;
    } else {
      proto::EnrollPayload payload;
      payload.handle = proto::BoundedString<proto::kEnrollHandleMaxLen>::copy("alice").value();
      payload.identity_seeds = proto::EnrollSeeds::copy(root_.seeds().view().first(63)).value();
      payload.device_list = list_;
      payload.prekeys = crypto::sign_prekey_bundle(a1_, fp_, kNow).value();
      // Sealed over the Request's untouched bytes, so the 63 seed bytes are the one thing wrong
      // with it.
      auto s = crypto::seal_enroll_payload(pairing_secrets_of(code_), request->payload, offered,
                                           payload);
      ASSERT_TRUE(s);
      sealed = EnrollMessage{s->sealed};
    }
    ASSERT_TRUE(send(p, sealed));
    auto answer = recv_raw(p);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<proto::EnrollAbort>(answer->message));
    auto out = exchange.join_blocking();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().code,
              tamper ? EnrollError::kAgreementFailed : EnrollError::kVerifyFailed);
    p.connection.quic().close(0);
  }
}

TEST_F(Enrolment, WaitsRunOutOnTheRuntimeClock) {
  make_account();
  make_joiner();
  // A peer that opens the stream and says nothing: the joining device gives up after 60 s.
  auto exchange = start_exchange();
  Played p = dial_joiner();
  ASSERT_TRUE(p.connection);
  // An empty frame cannot be decoded as a message, so the exchange ends at once with a protocol
  // violation and no time has to be moved.
  ASSERT_TRUE(
      run(net::send_frame(p.stream.send, proto::Bytes{}, net::Deadline{})));  // not a message
  auto first = exchange.join_blocking();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().code, EnrollError::kProtocolViolation);

  auto silent = start_exchange();
  Played q = dial_joiner();
  ASSERT_TRUE(q.connection);
  ASSERT_TRUE(run(net::send_frame(
      q.stream.send, proto::encode_enroll_message(EnrollMessage{proto::EnrollBegin{}}).value(),
      net::Deadline{})));
  // Reading the Request first makes sure the joining device has got past its own send and is now
  // waiting for the sealed answer; that wait is the one that runs out.
  auto request = recv(q);  // the Request; then nothing comes back
  ASSERT_TRUE(request);
  EXPECT_TRUE(advance_until_finished(silent, 1s));
  auto second = silent.join_blocking();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().code, EnrollError::kTimedOut);

  // The whole wait ends at the join deadline.
  auto waiting = start_joiner();
  // Nobody dials this time, so the joiner ends through its deadline alone.
  const JoinResult none = end_joiner(waiting);
  ASSERT_FALSE(none.account);
  EXPECT_EQ(none.account.error().code, EnrollError::kTimedOut);
}

}  // namespace
}  // namespace vantrel::mail
