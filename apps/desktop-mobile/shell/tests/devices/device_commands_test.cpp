// The device screen's commands through the dispatcher, on an account onboarded against the
// directory double, with joining devices bound on 127.0.0.1 in the test's process.

#include "vantrel/shell/devices/device_commands.hpp"

#include <gtest/gtest.h>

#include <BitMatrix.h>
#include <MultiFormatWriter.h>

#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/helpers.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/joining_device.hpp"

namespace vantrel::shell {
namespace {

using testing::OnboardingWorld;

using testing::err_reply;

// A grey frame of `width` × `height` with `text` drawn as a QR code in its middle (zxing-cpp's
// writer), as standard base64.
std::string frame_with_code(const std::string& text, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 0xFF);
  if (!text.empty()) {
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

class DeviceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
    directory_ = testing::onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    add_device_commands(world_->registry());
    user_id_ = world_->begin_confirmed("alice");
    const std::string setup = world_->call(
        "onboarding_finish",
        R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    ASSERT_TRUE(setup.starts_with("ok:")) << setup;
  }
  void TearDown() override {
    world_.reset();
    directory_.reset();
    rt::log::uninstall();
  }
  std::size_t logged(std::string_view event) { return log_->named(event).size(); }
  std::size_t device_entries(const std::string& reply) {
    std::size_t n = 0;
    for (auto at = reply.find("\"this_device\""); at != std::string::npos;
         at = reply.find("\"this_device\"", at + 1)) {
      ++n;
    }
    return n;
  }
  vantrel::testing::Joiner joiner() {
    return vantrel::testing::start_joiner(world_->handle(), vantrel::testing::JoinerEnd::Accept,
                                          directory_->base_url());
  }
  std::string hex(const proto::DeviceId& id) {
    return api::hex_lower(proto::ByteView(id.data(), id.size()));
  }

  std::shared_ptr<rt::log::CaptureLayer> log_;
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  std::string user_id_;
};

TEST_F(DeviceCommandsTest, AddListAndRemoveADevice) {
  const std::string one = world_->call("devices_list");
  ASSERT_TRUE(one.starts_with("ok:[")) << one;
  EXPECT_EQ(device_entries(one), 1u);
  EXPECT_NE(one.find(R"("this_device":true)"), std::string::npos);
  EXPECT_EQ(logged("own_devices_not_updated"), 0u);

  auto j = joiner();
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
  const std::string own = one.substr(one.find("\"device_id\":\"") + 13, 32);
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
  EXPECT_EQ(directory_->account(user_id_)->device_list.version, 3u);
  EXPECT_GE(logged("device_removed"), 1u);
}

TEST_F(DeviceCommandsTest, AScannedFrameEnrolsLikeATypedCode) {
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
  std::string bad_padding = frame_with_code("", 21, 21);
  bad_padding.pop_back();
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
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

}  // namespace
}  // namespace vantrel::shell
