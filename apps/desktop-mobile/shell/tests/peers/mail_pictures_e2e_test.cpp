// Pictures in mail between whole programs: two accounts, each a vantrel-command-host process with
// an app data folder of its own, against the local services on 127.0.0.1. Ada saves a signature
// with a picture, writes a message with it and with a pasted picture (an inline upload), and adds
// a picture too large to show in place as an ordinary file the body also refers to. Bob's copy and
// Ada's sent copy show the two pictures in place as data URLs of the very bytes Ada's draft held,
// marked inline; the large one stays an ordinary attachment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"
#include "vantrel/testing/noise_png.hpp"

// A namespace of its own: the suite's sources are compiled together.
namespace mail_pictures_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;

constexpr const char* kSecret = "correct horse battery";

using vantrel::testing::noise_png;

std::string data_url(const std::vector<std::uint8_t>& png) {
  return "data:image/png;base64," + vantrel::proto::base64_encode(png);
}

std::filesystem::path written(const std::filesystem::path& path,
                              const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

// An upload of `file` to the draft under `name`, in place (`inline_shown`) or as a file.
std::string upload(CommandHostClient& host, const std::string& draft,
                   const std::filesystem::path& file, const std::string& name, bool inline_shown) {
  std::string meta = R"({"draftId":)";
  vantrel::ipc::append_json_string(meta, draft);
  meta += R"(,"name":)";
  vantrel::ipc::append_json_string(meta, name);
  meta += R"(,"mime":"image/png","inline":)";
  meta += inline_shown ? "true}" : "false}";
  std::string headers = R"({"x-compose-attach":)";
  vantrel::ipc::append_json_string(headers, meta);
  return host.call_raw("compose_attach", file, headers + "}");
}

std::string draft_json(const std::optional<std::string>& id, const std::string& to,
                       const std::string& html) {
  std::string d = R"({"id":)";
  if (id) {
    vantrel::ipc::append_json_string(d, *id);
  } else {
    d += "null";
  }
  d += R"(,"inReplyTo":null,"to":[)";
  vantrel::ipc::append_json_string(d, to);
  d += R"(],"cc":[],"bcc":[],"subject":"Pictures","html":)";
  vantrel::ipc::append_json_string(d, html);
  d += R"(,"hideIfForwarded":false,"readReceipt":false,"disappearAfterSecs":null})";
  return d;
}

// The first message of the conversation `folder` lists under the subject "Pictures", or none.
std::optional<vantrel::ipc::Value> pictures_message(CommandHostClient& host, const char* folder) {
  auto listed = ok_reply_json(host.call(
      "mail_list", std::string(R"({"folder":")") + folder + R"(","offset":0,"limit":50})"));
  if (!listed) return std::nullopt;
  const auto items = listed->root().find("items");
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    if (items.element(i).find("subject").as_string() != "Pictures") continue;
    std::string args = R"({"id":)";
    vantrel::ipc::append_json_string(args, std::string(items.element(i).find("id").as_string()));
    return ok_reply_json(host.call("mail_conversation", args + "}"));
  }
  return std::nullopt;
}

// The attachment named `name` of the conversation's first message.
vantrel::ipc::JsonRef attachment(const vantrel::ipc::Value& view, std::string_view name) {
  const auto list = view.root().find("messages").element(0).find("attachments");
  for (std::uint32_t i = 0; i < list.size(); ++i)
    if (list.element(i).find("name").as_string() == name) return list.element(i);
  return {};
}

class MailPicturesE2e : public vantrel::testing::ProgramsSuite<MailPicturesE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-mail-pictures-e2e";
};

TEST_F(MailPicturesE2e, ASignaturePictureAndAPastedPictureArriveAndShowInPlace) {
  CommandHostClient ada = program("ada");
  CommandHostClient bob = program("bob");
  const auto ids = vantrel::testing::two_contacts(*services_, ada, bob, kSecret);
  ASSERT_TRUE(ids);
  const std::string& bob_id = ids->bob_id;

  // The signature, with its picture as the editor hands it in.
  std::string save = R"({"input":{"original":null,"name":"Work","html":)";
  vantrel::ipc::append_json_string(save, R"(<p>Ada<br>Engineer</p><img src="cid:new-1" alt="">)");
  save += R"(,"images":[{"cid":"cid:new-1","dataUrl":)";
  vantrel::ipc::append_json_string(save, data_url(noise_png(24, 16, 1)));
  save += "}]}}";
  auto setup = ok_reply_json(ada.call("signature_save", save));
  ASSERT_TRUE(setup);
  const std::string signature(setup->root().find("signatures").element(0).find("html").as_string());
  ASSERT_NE(signature.find(R"(src="cid:sig-)"), std::string::npos) << signature;

  const std::string body = R"(<p>Hello Bob.</p><div data-signature="user">)" + signature + "</div>";
  const auto draft = ada.save_draft(draft_json(std::nullopt, bob_id, body));
  ASSERT_TRUE(draft);
  const std::filesystem::path scratch = *root_ / "ada-files";
  std::filesystem::create_directories(scratch);
  auto pasted = ok_reply_json(upload(
      ada, *draft, written(scratch / "pasted.png", noise_png(40, 30, 2)), "pasted.png", true));
  ASSERT_TRUE(pasted);
  const std::string pasted_name(pasted->root().find("name").as_string());
  // Larger than a picture may be to show in place: an ordinary file the body names too.
  const auto big = noise_png(1400, 1400, 3);
  ASSERT_GT(big.size(), std::size_t{5} << 20);
  ASSERT_TRUE(
      upload(ada, *draft, written(scratch / "big.png", big), "big.png", false).starts_with("ok:"));
  const std::string html =
      R"(<p>Hello Bob.</p><p><img src="cid:)" + pasted_name +
      R"(" alt=""><img src="cid:big.png" alt=""></p><div data-signature="user">)" + signature +
      "</div>";
  ASSERT_TRUE(ada.save_draft(draft_json(*draft, bob_id, html)));

  // The pictures as the draft holds them, written anew when they were taken in.
  std::string load = R"({"id":)";
  vantrel::ipc::append_json_string(load, *draft);
  auto stored = ok_reply_json(ada.call("compose_load_draft", load + "}"));
  ASSERT_TRUE(stored);
  std::vector<std::string> urls;
  const auto inline_list = stored->root().find("inline");
  for (std::uint32_t i = 0; i < inline_list.size(); ++i)
    urls.emplace_back(inline_list.element(i).find("dataUrl").as_string());
  ASSERT_EQ(urls.size(), 2u) << "the signature's picture and the pasted one";

  const std::string sent = ada.send_draft(*draft, draft_json(*draft, bob_id, html), 5);
  ASSERT_TRUE(sent.starts_with("ok:")) << sent;

  // Both copies show both pictures in place once their content is in; the large file is listed.
  for (auto* side : {&bob, &ada}) {
    const char* folder = side == &bob ? "inbox" : "sent";
    std::optional<vantrel::ipc::Value> view;
    const auto shows = [&] {
      view = pictures_message(*side, folder);
      if (!view) return false;
      const auto shown = view->root().find("messages").element(0).find("html").as_string();
      const auto large = attachment(*view, "big.png");
      return shown.find(urls[0]) != std::string_view::npos &&
             shown.find(urls[1]) != std::string_view::npos && large.valid() &&
             large.find("scan").as_string() != "pending";
    };
    ASSERT_TRUE(vantrel::testing::eventually(shows, 180s)) << folder;
    const auto message = view->root().find("messages").element(0);
    const auto list = message.find("attachments");
    ASSERT_EQ(list.size(), 3u) << folder;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      const auto a = list.element(i);
      EXPECT_EQ(a.find("inline").as_bool(), a.find("name").as_string() != "big.png")
          << folder << " " << a.find("name").as_string();
    }
    const auto shown = message.find("html").as_string();
    std::size_t in_place = 0;
    for (auto p = shown.find(R"(src="data:)"); p != std::string_view::npos;
         p = shown.find(R"(src="data:)", p + 1))
      ++in_place;
    EXPECT_EQ(in_place, 2u) << folder;
    // The signature keeps its line break.
    EXPECT_NE(shown.find("Ada<br"), std::string_view::npos) << folder;
  }
}

}  // namespace
}  // namespace mail_pictures_e2e
