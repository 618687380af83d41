// A deployment text from outside (the file named by VANTREL_DEPLOYMENT): any bytes give a
// validated description or one error that carries a fixed entry name only.
#include <cstdlib>

#include "vantrel/crypto/deployment/deployment_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = crypto::parse_deployment(text);
  if (d) {
    if (!config::check_mode_rules(*d)) std::abort();
    return 0;
  }
  if (config::deployment_error_has_entry(d.error().kind) == d.error().entry.empty()) std::abort();
  return 0;
}
