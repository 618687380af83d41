// Writes the bytes of a file as <dir>/master.key, once: run under strace by the tests to watch
// the order of the file calls.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vantrel/platform/master_key_file.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dir> <bytes-file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto r = vantrel::platform::write_master_key_file(argv[1], bytes);
  if (!r) {
    std::fprintf(stderr, "%s\n", vantrel::platform::platform_key_error_message(r.error()).c_str());
    return 1;
  }
  return 0;
}
