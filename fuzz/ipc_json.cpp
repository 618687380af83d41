// The IPC JSON layer on any input: parsed as a payload and as a header, read as records of every
// shape, written again, and reread to the same value; a string value written and reparsed gives
// its text back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc_json_checks.hpp"

namespace {

using namespace vantrel::ipc;

void check(const Value& v) {
  vantrel::fuzz_ipc::check_mail_records(v);
  vantrel::fuzz_ipc::check_settings_records(v);
  vantrel::fuzz_ipc::check_admin_records(v);
  const Args args(v, "fuzz");
  [[maybe_unused]] auto a = args.required<std::string>("a");
  [[maybe_unused]] auto b = args.optional<vantrel::testing::Sample>("b");
  const JsonRef root = v.root();
  if (root.type() == JsonType::String) {
    std::string text;
    append_json_string(text, root.as_string());
    auto back = parse_payload(text);
    if (!back || back->root().as_string() != root.as_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_payload(text)) check(*v);
  // A data URL that reads writes back to exactly its text: one media type, canonical base64.
  if (auto url = parse_data_url(text)) {
    if (data_url(url->media_type, url->bytes) != text) std::abort();
  }
  if (auto v = parse_header(text)) check(*v);
  (void)read_import_meta(text);
  return 0;
}
