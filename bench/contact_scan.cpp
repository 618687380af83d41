// contacts_scan through the command registry on a 1,920 x 1,080 grey frame holding one invite
// code, beside zxing-cpp's ReadBarcodes on the same frame alone (the options the scan uses). The
// target: the command within 1.2 times the reader (the QR search dominates; the base64 decoding,
// the classification, the pending link and the reply must stay small beside it).

#include <ReadBarcode.h>
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_command_invoke.hpp"
#include "bench_main.hpp"
#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/contacts/qr_view.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/states.hpp"

namespace vantrel {
namespace {

constexpr std::uint32_t kWidth = 1'920;
constexpr std::uint32_t kHeight = 1'080;
constexpr std::uint32_t kModule = 8;
constexpr std::uint64_t kNow = 1'800'000'000;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string invite_text() {
  proto::Digest32 digest{};
  digest.fill(0x5a);
  proto::UserAddress inviter{"cleo", proto::fingerprint_from_prefix(std::span(digest).first<8>())};
  std::array<std::uint8_t, 16> key{};
  key.fill(0xA5);
  auto invite = proto::invite_link_new(inviter, digest, key);
  invite.expires_at = kNow + 86'400;
  return proto::format_invite_link(invite, "vantrel");
}

// A mid-grey frame with the invite's code (zxing-cpp's writer) drawn off centre.
const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> pixels = [] {
    const auto qr = shell::make_qr_view(invite_text()).value();
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight, 0x90);
    const std::uint32_t side = (qr.size + 8) * kModule;
    const std::uint32_t x0 = 600, y0 = (kHeight - side) / 2;
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::uint32_t mx = x / kModule, my = y / kModule;
        const bool dark = mx >= 4 && my >= 4 && mx < qr.size + 4 && my < qr.size + 4 &&
                          qr.modules[std::size_t{my - 4} * qr.size + (mx - 4)] == '1';
        out[std::size_t{y0 + y} * kWidth + x0 + x] = dark ? 0x10 : 0xF0;
      }
    }
    return out;
  }();
  return pixels;
}

struct BenchApp final : shell::App {};

struct Commands {
  Commands() {
    auto contacts = std::make_shared<mail::SharedContacts>();
    proto::Digest32 own_digest{7, 1, 2, 3};
    proto::UserAddress own{"ada", proto::fingerprint_from_prefix(std::span(own_digest).first<8>())};
    auto service = std::make_shared<api::ContactsService>(contacts, own, own_digest,
                                                          [](const mail::ContactsState&) {});
    auto handle = std::make_shared<shell::ContactsHandle>([service] { return service; });
    handle->set_clock([] { return kNow; });
    states->add(handle);
    states->add(std::make_shared<shell::links::PendingLink>());
    states->close();
    shell::add_contacts_commands(registry);
  }

  // The reply's JSON length; aborts on a failure.
  std::size_t invoke(const std::string& command, const std::string& body) {
    auto json = waiter.invoke(runtime, registry, states, app, command, body);
    check(json.find("\"invite\"") != std::string::npos);
    return json.size();
  }

  bench::ReplyWaiter waiter;
  rt::Runtime runtime;
  shell::CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
};

Commands& commands() {
  static Commands* c = new Commands();
  return *c;
}

void BM_ContactsScanCommand(benchmark::State& state) {
  auto& c = commands();
  const auto& px = frame();
  const std::string body = R"({"width":1920,"height":1080,"luma":")" +
                           proto::base64_encode(proto::ByteView(px.data(), px.size())) + "\"}";
  std::size_t bytes = 0;
  for (auto _ : state) bytes += c.invoke("contacts_scan", body);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ContactsScanCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBarcodesAlone(benchmark::State& state) {
  const auto& px = frame();
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setMaxNumberOfSymbols(4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto found = ZXing::ReadBarcodes(
        ZXing::ImageView(px.data(), int{kWidth}, int{kHeight}, ZXing::ImageFormat::Lum), hints);
    check(!found.empty() && found[0].isValid());
    bytes += found[0].bytes().size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ReadBarcodesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame's checks and the base64 decoding with the same search, without the command around
// it: where the command's time beyond the reader goes. The text is decoded over its own storage,
// so each round hands it a fresh copy, as the command hands it the one it read.
void BM_ScanFrameAlone(benchmark::State& state) {
  const auto& px = frame();
  const std::string luma = proto::base64_encode(proto::ByteView(px.data(), px.size()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto found = api::scan_frame(kWidth, kHeight, std::string(luma));
    check(found && found->has_value());
    bytes += (*found)->size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ScanFrameAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64DecodeFrame(benchmark::State& state) {
  const auto& px = frame();
  const std::string luma = proto::base64_encode(proto::ByteView(px.data(), px.size()));
  std::size_t bytes = 0;
  for (auto _ : state) bytes += proto::base64_decode(luma)->size();
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Base64DecodeFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] {});
}
