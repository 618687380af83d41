// Any bytes as an announcement of a nearby device: an instance name, then properties, each
// separated by a zero byte, "key=value". Whatever is accepted keeps the acceptance rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/net/nearby/nearby.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::net;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::pair<std::string, std::string>> props;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    props.emplace_back(
        std::string(parts[i].substr(0, eq)),
        eq == std::string_view::npos ? std::string() : std::string(parts[i].substr(eq + 1)));
  }
  auto peer = nearby_parse_service(parts[0], props);
  if (!peer) return 0;
  if (nearby_instance_name(peer->key) != parts[0] || peer->f.size() != 75 || peer->id.size() < 5 ||
      peer->id.size() > 47 || props.size() != 3) {
    std::abort();
  }
  return 0;
}
