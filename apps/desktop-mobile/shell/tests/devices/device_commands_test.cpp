// The device screen's commands through the dispatcher, on an account onboarded against the
// directory double, with joining devices bound on 127.0.0.1 in the test's process.

#include "vantrel/shell/devices/device_commands.hpp"

#include <gtest/gtest.h>

#include <BitMatrix.h>
#include <MultiFormatWriter.h>

#include "../onboarding/onboarding_fixture.hpp"
#include "../shell/shell_fixture.hpp"
#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/fetch_pass.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/testing/joining_device.hpp"

namespace vantrel::shell {
namespace {

using testing::OnboardingWorld;

using testing::err_reply;

// A grey frame of `width` × `height` with `text` drawn as a QR code in its middle (zxing-cpp's
// writer), as standard base64.
std::string frame_with_code(const std::string& text, int width, int height) {
  // One byte per pixel, row after row, starting out white; an empty text leaves it that way.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 0xFF);
  if (!text.empty()) {
    // Leaves 20 pixels free on the shorter side's two edges: 640 × 480 gives a code of 440, placed
    // at x0 = 100 and y0 = 20. A text therefore needs a frame well over 40 pixels each way; the
    // small frames of the tests are made with an empty text.
    const int side = std::min(width, height) - 40;
    auto m = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                 .setMargin(4)
                 .encode(text, side, side);
    const int x0 = (width - m.width()) / 2;
    const int y0 = (height - m.height()) / 2;
    for (int y = 0; y < m.height(); ++y) {
      for (int x = 0; x < m.width(); ++x) {
        if (m.get(x, y)) pixels[static_cast<std::size_t>(y0 + y) * width + x0 + x] = 0x00;
      }
    }
  }
  return proto::base64_encode(proto::ByteView(pixels.data(), pixels.size()));
}

// Gives each test an onboarded account "alice" with one device, a directory double, and a captured
// log. Tests send commands through world_->call, compare the reply text, and then look at the
// directory, the preferences or the log for the side effects.
class DeviceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new layer for each test, so the counts of logged() start from zero. It is installed before
    // the world is built and therefore sees the onboarding too.
    log_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
    directory_ = testing::onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    // The hub cases set the engine's hub record themselves.
    world_->without_autosync();
    prefs_ = std::make_shared<PrefsStore>(world_->root(), AppPrefs{});
    world_->states().add(prefs_);
    world_->set_app(app_);
    add_device_commands(world_->registry());
    user_id_ = world_->begin_confirmed("alice");
    // Finishing the onboarding is what gives the device commands a session to work on. A failed
    // assertion here makes googletest skip the test's body.
    const std::string setup = world_->call(
        "onboarding_finish",
        R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    ASSERT_TRUE(setup.starts_with("ok:")) << setup;
  }
  // The world was built on the directory's address, so it goes first, while that server is still
  // there. The log comes last and still takes whatever the other two write as they end.
  void TearDown() override {
    world_.reset();
    directory_.reset();
    rt::log::uninstall();
  }
  std::size_t logged(std::string_view event) { return log_->named(event).size(); }
  // Counts the key "this_device", which a device entry carries once, so it works on the plain list
  // and on the reply to a removal alike. The hub view has a key of the same name and is not a list
  // of devices.
  std::size_t device_entries(const std::string& reply) {
    std::size_t n = 0;
    for (auto at = reply.find("\"this_device\""); at != std::string::npos;
         at = reply.find("\"this_device\"", at + 1)) {
      ++n;
    }
    return n;
  }
  // Starts a device that waits to be enrolled and accepts. Its code_text is what the user would
  // type or scan, and result() tells how its own side ended.
  vantrel::testing::Joiner joiner() {
    return vantrel::testing::start_joiner(world_->handle(), vantrel::testing::JoinerEnd::Accept,
                                          directory_->base_url());
  }
  std::string hex(const proto::DeviceId& id) {
    return api::hex_lower(proto::ByteView(id.data(), id.size()));
  }

  // The reference outlives the local `app`, so it is good only while the world's slot still holds
  // this session.
  api::Session& session() {
    const auto app = api::slot_current(world_->slot());
    EXPECT_TRUE(app && app->session);
    return *app->session;
  }

  std::shared_ptr<rt::log::CaptureLayer> log_;
  std::shared_ptr<testing::FakeShellApp> app_ = std::make_shared<testing::FakeShellApp>();
  std::shared_ptr<PrefsStore> prefs_;
  // Declared before world_, which is built on its address.
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  // The id of "alice" as the directory knows it, used to look at the account on the server's side.
  std::string user_id_;
};

// The version of the device list follows the changes: adding a device makes it 2, removing that
// device makes it 3. The refused removals in between must not raise it, or the last reply would
// carry a higher number.
TEST_F(DeviceCommandsTest, AddListAndRemoveADevice) {
  const std::string one = world_->call("devices_list");
  ASSERT_TRUE(one.starts_with("ok:[")) << one;
  EXPECT_EQ(device_entries(one), 1u);
  EXPECT_NE(one.find(R"("this_device":true)"), std::string::npos);
  EXPECT_EQ(logged("own_devices_not_updated"), 0u);

  auto j = joiner();
  // The blanks around the code are deliberate: a pasted code with spaces has to work.
  const std::string added = world_->call("devices_add", R"({"code":"  )" + j.code_text + R"( "})");
  ASSERT_TRUE(added.starts_with("ok:{\"device\":{\"device_id\":\"" + hex(j.device_id))) << added;
  EXPECT_NE(added.find(R"("device_list_version":2)"), std::string::npos);
  EXPECT_EQ(j.result(), 0);
  EXPECT_EQ(logged("device_added"), 1u);
  EXPECT_EQ(logged("own_devices_not_updated"), 0u);
  EXPECT_EQ(device_entries(world_->call("devices_list")), 2u);

  // The refresh after the change gave the session's settings the overview of both devices.
  const auto app = api::slot_current(world_->slot());
  ASSERT_TRUE(app);
  const auto overview = app->settings->pending_slot();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->devices.size(), 2u);

  struct Case {
    std::string id;
    const char* code;
  };
  // 13 is the length of the text "device_id":" with its quotes, so the cut starts at the id
  // itself. An id is 16 bytes, hence 32 hex digits. The first list held one device, so this is the
  // device running the test.
  const std::string own = one.substr(one.find("\"device_id\":\"") + 13, 32);
  // The device's own id is recognised despite the blanks and cannot be removed. One digit too few,
  // one too many, and a well-formed id that no device has all give the same not_found.
  const Case refusals[] = {
      {"  " + own + " ", "invalid_settings"},
      {hex(j.device_id).substr(1), "not_found"},
      {hex(j.device_id) + "0", "not_found"},
      {std::string(32, 'a'), "not_found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(world_->call("devices_remove", R"({"deviceId":")" + c.id + R"("})")
                    .starts_with(err_reply(c.code)));
  }
  const std::string removed =
      world_->call("devices_remove", R"({"deviceId":")" + hex(j.device_id) + R"("})");
  ASSERT_EQ(
      removed.rfind("ok:{\"device_id\":\"" + hex(j.device_id) + "\",\"device_list_version\":3,", 0),
      0u)
      << removed;
  EXPECT_EQ(device_entries(removed), 1u);
  // Read from the directory itself, which shows that the shorter list was published and not just
  // dropped locally.
  EXPECT_EQ(directory_->account(user_id_)->device_list.version, 3u);
  EXPECT_GE(logged("device_removed"), 1u);
}

TEST_F(DeviceCommandsTest, AScannedFrameEnrolsLikeATypedCode) {
  // The joiner's code is drawn into a camera-sized frame, and the reply has to begin just as it
  // does for a typed code.
  auto j = joiner();
  const std::string scanned =
      world_->call("devices_scan", R"({"width":640,"height":480,"luma":")" +
                                       frame_with_code(j.code_text, 640, 480) + R"("})");
  ASSERT_TRUE(scanned.starts_with("ok:{\"device\":{\"device_id\":\"" + hex(j.device_id)))
      << scanned;
  EXPECT_NE(scanned.find(R"("device_list_version":2)"), std::string::npos);
  EXPECT_EQ(j.result(), 0);
  EXPECT_EQ(logged("device_added"), 1u);
}

TEST_F(DeviceCommandsTest, FramesThatCannotBeReadAndFramesWithoutACode) {
  const std::string blank = frame_with_code("", 64, 64);
  // 21 × 21 is 441 bytes, a multiple of three, so the base64 is 588 characters without any "=".
  // Dropping one leaves 587, which is not a multiple of four.
  std::string bad_padding = frame_with_code("", 21, 21);
  bad_padding.pop_back();
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // The 20 × 20 frame has exactly the 400 bytes it claims, so it is the size that is refused. 64 ×
  // 63 claims 4032 bytes where 4096 are sent. A readable frame without a code is no error: the
  // answer is null, so that a caller can go on with the next frame.
  const std::vector<Case> cases{
      {"20 x 20", R"({"width":20,"height":20,"luma":")" + frame_with_code("", 20, 20) + R"("})",
       err_reply("invalid_link")},
      {"size differs from the bytes", R"({"width":64,"height":63,"luma":")" + blank + R"("})",
       err_reply("invalid_link")},
      {"wrong padding", R"({"width":21,"height":21,"luma":")" + bad_padding + R"("})",
       err_reply("invalid_link")},
      {"no code", R"({"width":64,"height":64,"luma":")" + blank + R"("})", "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(world_->call("devices_scan", c.body).starts_with(c.answer));
  }
  EXPECT_EQ(logged("device_added"), 0u);
}

// A hub configuration whose answers make a Desktop hub of a device of role 0.
class DesktopHub final : public api::HubProvider {
 public:
  std::pair<std::uint8_t, bool> flags() const override { return {0, false}; }
  std::uint8_t state() const override { return 0; }
  std::pair<bool, std::uint64_t> amount(const std::string&) const override { return {true, 0}; }
};

// The question is asked only when three things hold together: this device is the hub, it is a
// Desktop, and it was neither asked before nor already starts at login. Each row after the first
// breaks one of them, except the failing query, which still asks.
TEST_F(DeviceCommandsTest, TheHubViewAndWhenToAskAboutStartAtLogin) {
  // No hub known yet.
  EXPECT_EQ(world_->call("devices_hub"),
            R"(ok:{"hub_device_id":null,"standby_device_id":null,"this_device":false,)"
            R"("ask_start_at_login":false})");

  api::Session& s = session();
  auto& engine = *api::session_engine(s);
  const proto::DeviceId own = engine.own_device;
  proto::DeviceId standby{};
  // Only the last byte is set, so the standby's id reads as thirty zeros followed by 07.
  standby[15] = 0x07;
  api::set_hub_state(s, api::HubConfig{"hub", 0}, std::make_shared<DesktopHub>());
  struct Case {
    const char* name;
    bool this_device_hub;
    std::uint8_t role;  // 0 a Desktop, 1 a phone
    bool asked;
    std::expected<bool, std::string> autostart;
    bool ask;
  };
  const Case cases[] = {
      {"a Desktop hub not asked, autostart off", true, 0, false, false, true},
      {"the question answered once", true, 0, true, false, false},
      {"start at login already on", true, 0, false, true, false},
      {"a failing autostart query counts as off", true, 0, false, std::unexpected("no"), true},
      {"another device is the hub", false, 0, false, false, false},
      {"a hub that is no Desktop", true, 1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail::AutosyncRecord record;
    // The two ids swap places between hub and standby, so both fields of the reply are filled in
    // either case and a mix-up of the two would show.
    record.hub.device = c.this_device_hub ? own : standby;
    record.hub.second = c.this_device_hub ? standby : own;
    record.hub_flag = c.this_device_hub;
    (void)mail::set_autosync_state(engine, record);
    {
      // The list is shared with the session and guarded by this mutex. The block gives the lock
      // back before the command runs.
      std::lock_guard lock(s.device_list_mutex);
      s.own_device_list = {api::OwnDeviceEntry{own, c.role}};
    }
    prefs_->update(
        [&](AppPrefs& r) { return std::exchange(r.hub_login_asked, c.asked) != c.asked; });
    app_->autostart = c.autostart;
    const std::string hub_hex = hex(*record.hub.device);
    const std::string standby_hex = hex(*record.hub.second);
    EXPECT_EQ(world_->call("devices_hub"),
              std::string("ok:{\"hub_device_id\":\"") + hub_hex + "\",\"standby_device_id\":\"" +
                  standby_hex + "\",\"this_device\":" + (c.this_device_hub ? "true" : "false") +
                  ",\"ask_start_at_login\":" + (c.ask ? "true" : "false") + "}");
  }
}

TEST_F(DeviceCommandsTest, TheHubLoginAnswerMarksTheQuestionAndSwitchesStartAtLoginOn) {
  struct Case {
    const char* name;
    bool turn_on;
    std::optional<std::string> switch_error;
    std::string reply;
    bool autostart_after;
    const char* event;
  };
  // In the last row the system refuses the switch. The command then answers with an error and
  // autostart stays off, yet the question still counts as answered, as the checks below ask of all
  // three rows.
  const Case cases[] = {
      {"no", false, std::nullopt, "ok:null", false, "hub_login_answered"},
      {"yes", true, std::nullopt, "ok:null", true, "hub_login_answered"},
      {"yes, the switch fails", true, "denied", err_reply("internal"), false, "autostart_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to "not asked", since the previous row left the mark set. The old value returned by the
    // exchange is true exactly when this changes something.
    prefs_->update([](AppPrefs& r) { return std::exchange(r.hub_login_asked, false); });
    app_->autostart = false;
    app_->autostart_switch_error = c.switch_error;
    // The layer keeps its events through all rows, and two rows expect the same event, so only the
    // difference is compared.
    const std::size_t before = logged(c.event);
    const std::string answer =
        world_->call("devices_hub_login_answer",
                     std::string(R"({"turnOn":)") + (c.turn_on ? "true" : "false") + "}");
    EXPECT_TRUE(answer.starts_with(c.reply)) << answer;
    EXPECT_TRUE(prefs_->snapshot().hub_login_asked);
    EXPECT_EQ(app_->autostart.value_or(true), c.autostart_after);
    EXPECT_EQ(logged(c.event), before + 1);
    // The answer is kept in the preferences file: a new start does not ask again.
    EXPECT_TRUE(load_app_prefs(world_->root()).hub_login_asked);
  }
}

TEST_F(DeviceCommandsTest, TheSyncStatusListsTheOwnDevicesInAscendingOrder) {
  EXPECT_EQ(world_->call("devices_sync_status"), "ok:[]");
  auto& engine = *api::session_engine(session());
  proto::DeviceId low{}, high{};
  low.fill(0x11);
  high.fill(0xEE);
  std::vector<mail::SharedPeerDevice> devices;
  // Handed over with the higher id first, so the ascending order of the reply cannot come from the
  // order of insertion.
  for (const auto& id : {high, low}) {
    auto p = std::make_shared<mail::PeerDevice>();
    p->device_id = id;
    // Filled from the id's last byte, which gives the two devices different keys: all 0x11 and all
    // 0xEE.
    p->node_key.fill(id[15]);
    devices.push_back(std::move(p));
  }
  ASSERT_TRUE(mail::set_own_devices(*engine.peer_tables, devices));
  {
    auto& links = mail::connection_state(engine);
    std::lock_guard lock(links.own_last_seen_mutex);
    // Only the higher device has been seen, so the reply shows both forms: a number for it and
    // null for the other.
    links.own_last_seen[high] = 1'700'000'000;
  }
  EXPECT_EQ(world_->call("devices_sync_status"),
            "ok:[{\"device_id\":\"" + hex(low) + R"(","last_synced":null,"up_to_date":false},)" +
                "{\"device_id\":\"" + hex(high) +
                R"(","last_synced":1700000000,"up_to_date":false}])");
}

// Uses no fixture because the fixture would onboard an account. The world here has the states and
// the commands but no session, and the commands must say so with an error instead of an empty
// view.
TEST(DeviceHubCommands, WithoutARunningSessionTheyAreNotInitialized) {
  auto directory = testing::onboarding_directory();
  OnboardingWorld world(directory->base_url());
  auto app = std::make_shared<testing::FakeShellApp>();
  world.states().add(std::make_shared<PrefsStore>(world.root(), AppPrefs{}));
  world.set_app(app);
  add_device_commands(world.registry());
  for (const char* command : {"devices_hub", "devices_sync_status"}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(world.call(command).starts_with(err_reply("not_initialized")));
  }
}

}  // namespace
}  // namespace vantrel::shell
