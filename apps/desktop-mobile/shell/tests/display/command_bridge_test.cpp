// The command bridge in the real engine, on a fixture page and a test registry: exact texts,
// raw uploads and binary replies at size, the access check per window, what other pages reach,
// many calls at once, and the page policy as the engine applies it.

#include <gtest/gtest.h>

#include "bridge_world.hpp"

namespace vantrel::shell {
namespace {

class CommandBridgeE2e : public testing::BridgeSuite {
 protected:
  static std::string invoke_result(const std::string& label, const std::string& call) {
    return world_->eval(label, "try { return {ok: await window.__VANTREL_IPC__.invoke(" + call +
                                   ")}; } catch (e) { return {err: e}; }");
  }
};

TEST_F(CommandBridgeE2e, TextComesBackEqualAfterTheRoundTrip) {
  EXPECT_EQ(world_->eval("main", R"(
    const text = 'a "quoted" \\ back\\slash \u0001 line\u2028sep\u2029 é';
    const back = await window.__VANTREL_IPC__.invoke("theme_parse", {text});
    return back === text && back.length === text.length;)"),
            "true");
}

TEST_F(CommandBridgeE2e, RawBodiesArriveWholeAndBinaryRepliesReachThePage) {
  constexpr std::size_t kUpload = std::size_t{100} << 20;
  std::vector<std::uint8_t> expected(kUpload);
  for (std::size_t i = 0; i < kUpload; ++i) expected[i] = testing::pattern_byte(i);
  const std::string digest = testing::hex_of(crypto::blake3_hash(expected));
  const std::string fill =
      "const body = new Uint8Array(size); for (let i = 0; i < size; i++) "
      "body[i] = " +
      std::string(testing::kPatternJs) + ";";
  EXPECT_EQ(world_->eval("main", "const size = " + std::to_string(kUpload) + "; " + fill + R"(
    return await window.__VANTREL_IPC__.invoke("mail_import", body,
                                               {"x-mail-import": '{"folder":"inbox"}'});)"),
            // Arrived in the chunks it was read into ("1"), not joined into one.
            "\"" + digest + ":" + std::to_string(kUpload) + ":1:{\\\"folder\\\":\\\"inbox\\\"}\"");
  // One byte past the raw limit is refused by the host, before any command sees it.
  EXPECT_EQ(world_->eval("main", "const size = " + std::to_string(host::kRawBodyLimit + 1) + R"(;
    const body = new Uint8Array(size);
    try { await window.__VANTREL_IPC__.invoke("mail_import", body, {"x-mail-import": "{}"}); return "admitted"; }
    catch (e) { return e; })"),
            "\"request body too large\"");
  // A binary reply arrives as an ArrayBuffer, byte for byte.
  EXPECT_EQ(world_->eval("main", R"(
    const reply = await window.__VANTREL_IPC__.invoke("mail_export_eml", {});
    if (!(reply instanceof ArrayBuffer)) return "not bytes";
    const b = new Uint8Array(reply);
    for (let i = 0; i < b.length; i++) if (b[i] !== )" +
                                     std::string(testing::kPatternJs) +
                                     R"() return "differs at " + i;
    return b.length;)"),
            std::to_string(testing::kBinaryReplyBytes));
}

TEST_F(CommandBridgeE2e, EachWindowReachesOnlyWhatItsGrantsAdmit) {
  // A key the access table does not hold has no grant: it is refused before any lookup. A listed
  // key that was admitted but has no body in this build is the one answered "not found".
  EXPECT_EQ(invoke_result("main", R"("nope", {})"), R"({"err":"Command nope not allowed by ACL"})");
  EXPECT_EQ(invoke_result("main", R"("mail_list", {})"),
            R"({"err":"Command mail_list not found"})");
  EXPECT_EQ(invoke_result("main", R"("app_info", {})"), R"({"ok":"info"})");
  if (!world_->host().find("compose-1")) world_->open("compose-1");
  EXPECT_EQ(invoke_result("compose-1", R"("window_compose_open", {})"),
            R"({"err":"Command window_compose_open not allowed by ACL"})");
  EXPECT_EQ(invoke_result("compose-1", R"("compose_send", {n: 6})"), R"({"ok":7})");
  if (!world_->host().find("checkout")) world_->open("checkout");
  for (const char* call :
       {R"("app_info", {})", R"("compose_send", {n: 1})", R"("plugin:window|close", {})",
        R"("plugin:event|listen", {event: "x"})"}) {
    const std::string got = invoke_result("checkout", call);
    EXPECT_TRUE(got.starts_with(R"({"err":"Command )") && got.ends_with(R"( not allowed by ACL"})"))
        << call << " -> " << got;
  }
  EXPECT_NE(world_->host().find("checkout"), nullptr);
}

TEST_F(CommandBridgeE2e, PagesNotOfTheInterfaceHaveNoBridge) {
  // A sandboxed frame without scripts on the interface's page.
  EXPECT_EQ(world_->eval("main", R"(
    const box = document.getElementById("box");
    try { return typeof box.contentWindow.__VANTREL_IPC__; } catch (e) { return "cross-origin"; })"),
            "\"cross-origin\"");
  // A file page in a window of ours: no bridge script, and the scheme refuses it.
  testing::TempFolder files;
  files.write("page.html", "<!doctype html><title>file page</title><p>file</p>");
  if (!world_->host().find("probe")) world_->open("probe");
  const std::string url = "file://" + (files.path() / "page.html").string();
  world_->host().load_uri_unchecked("probe", url);
  ASSERT_TRUE(world_->host().iterate_until(
      [&] { return world_->eval("probe", "return location.protocol;") == "\"file:\""; },
      std::chrono::seconds(20)));
  EXPECT_EQ(world_->eval("probe", "return typeof window.__VANTREL_IPC__;"), "\"undefined\"");
  EXPECT_EQ(world_->eval("probe", R"(
    try {
      const r = await fetch("ipc://localhost/app_info", {method: "POST", body: "{}"});
      return "status " + r.status;
    } catch (e) { return "failed"; })"),
            "\"failed\"");
  // Window "main" itself does not leave the interface: not for a file, a blank document or a
  // blob the interface made (both of which its frames may show).
  for (std::string_view target :
       {"'file:///etc/hostname'", "'about:blank'",
        "URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))"}) {
    EXPECT_EQ(world_->eval("main", "location.href = " + std::string(target) + "; return 1;"), "1");
    world_->host().iterate_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(world_->host().iterate_until(
        [&] {
          return world_->eval("main", "return location.href;") ==
                 "\"vantrel-ui://localhost/index.html\"";
        },
        std::chrono::seconds(10)))
        << target;
  }
  EXPECT_EQ(world_->eval("main", "return typeof window.__VANTREL_IPC__;"), "\"object\"");
}

TEST_F(CommandBridgeE2e, AThousandCallsAtOnceAreEachAnsweredOnce) {
  const int before = world_->answered();
  EXPECT_EQ(world_->eval("main", R"(
    const calls = [];
    for (let i = 0; i < 1000; i++) calls.push(window.__VANTREL_IPC__.invoke("compose_send", {n: i}));
    const got = await Promise.all(calls);
    for (let i = 0; i < 1000; i++) if (got[i] !== i + 1) return "wrong answer at " + i;
    return got.length;)"),
            "1000");
  EXPECT_EQ(world_->answered() - before, 1000);
}

TEST_F(CommandBridgeE2e, TheEngineAppliesThePagePolicy) {
  ASSERT_TRUE(world_->host().iterate_until(
      [&] { return world_->eval("main", "return window.__violations.length >= 2;") == "true"; },
      std::chrono::seconds(10)));
  // Before the page's first script: the prototype frozen and the bridge defined.
  EXPECT_EQ(world_->eval("main", R"(return [
      window.__early.frozen, window.__early.bridge, window.__early.hashed,
      window.__unhashedRan === true, window.__evalRan === true, window.__evalBlocked,
      window.__noncedRan === true, window.__violations.length];)"),
            R"([true,"object",true,false,false,"EvalError",true,2])");
  EXPECT_EQ(world_->eval("main", "return Object.isFrozen(window.__VANTREL_IPC__);"), "true");
}

}  // namespace
}  // namespace vantrel::shell
