// A deployment text from outside (the file named by VANTREL_DEPLOYMENT): any bytes give a
// validated description or one error that carries a fixed entry name only. The same bytes are
// read as the key texts a description holds (key-transparency keys, trust keys one a line, the
// updater's minisign key) and through the file reader. Every input runs on a thread with a 1 MiB
// stack, so a reader that recurses once per level of nesting crashes here.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantrel/crypto/deployment/deployment_keys.hpp"
#include "vantrel/crypto/deployment/trust_key.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace {

using namespace vantrel;

// The file the file reader is given, removed when the run ends.
struct TempFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("vantrel-fuzz-deployment-" + std::to_string(::getpid()) + ".toml");
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

void check_deployment(const std::expected<config::Deployment, config::DeploymentError>& d) {
  if (d) {
    if (!config::check_mode_rules(*d)) std::abort();
    return;
  }
  if (config::deployment_error_has_entry(d.error().kind) == d.error().entry.empty()) std::abort();
}

void read_everything(std::string_view text) {
  const auto d = crypto::parse_deployment(text);
  check_deployment(d);

  const auto& checks = crypto::deployment_key_checks();
  if (auto keys = config::parse_kt_keys(text, checks)) {
    auto record = proto::encode_versioned(*keys);
    if (!record || proto::base64url_encode(*record) != proto::trim_white_space(text)) std::abort();
  }
  (void)config::parse_update_pubkey(text);
  (void)crypto::decode_trust_key_text(text);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (auto list = crypto::read_trust_key_list(lines); list && list->size() != lines.size()) {
    std::abort();
  }

  // The file reader gives what the text reader gives.
  static const TempFile temp;
  const auto& file = temp.path;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto from_file = config::read_deployment_file(file, checks);
  if (from_file.has_value() != d.has_value()) std::abort();
  if (!from_file && !(from_file.error() == d.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  struct Input {
    std::string_view text;
  } input{std::string_view(reinterpret_cast<const char*>(data), size)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  if (pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            read_everything(static_cast<Input*>(p)->text);
            return nullptr;
          },
          &input) != 0) {
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
