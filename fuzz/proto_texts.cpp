// Texts a user pastes or a peer sends (pairing codes, archive node cards, plan and interval
// names): any bytes are refused cleanly, and what is accepted writes back to its trimmed input.
#include <cstdlib>
#include <string_view>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/device/pairing_code.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/org/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::proto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = trim_white_space(text);
  if (auto code = parse_pairing_code(text, kPairingScheme)) {
    auto again = pairing_code_text(*code, kPairingScheme);
    if (!again || *again != trimmed) std::abort();
  }
  if (auto card = read_archive_node_text(text)) {
    auto again = encode_archive_node_text(*card);
    if (!again || *again != trimmed) std::abort();
  }
  if (auto tier = parse_plan_tier(text); tier && tier_name(*tier) != text) std::abort();
  if (auto interval = parse_billing_interval(text);
      interval && billing_interval_name(*interval) != text) {
    std::abort();
  }
  return 0;
}
