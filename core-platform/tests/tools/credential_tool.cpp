// Reads or writes one entry of the credential store from a process of its own:
//   credential_tool get NAME      prints the secret as hex, or "none"
//   credential_tool set NAME HEX
// Exit status 0 on success, 2 when the store is not the persistent one, 1 on any other error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/credentials/credential_store.hpp"

int main(int argc, char** argv) {
  using namespace vantrel::platform;
  if (argc < 3) return 1;
  const std::string_view op = argv[1];
  auto handle = open_credential_store(kCredentialService);
  if (!handle.persistent) return 2;
  if (op == "get") {
    auto got = handle.store->get(argv[2]);
    if (!got) return 1;
    if (!*got) {
      std::puts("none");
      return 0;
    }
    for (auto b : **got) std::printf("%02x", b);
    std::puts("");
    return 0;
  }
  if (op == "set" && argc == 4) {
    const std::string_view hex = argv[3];
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(
          static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return handle.store->set(argv[2], bytes) ? 0 : 1;
  }
  return 1;
}
