// vantrel-embed-assets <folder> <output.cpp>: writes the embedded interface table of every file
// under the folder. The output is replaced only when its bytes change, so an unchanged interface
// does not rebuild the program.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "asset_embed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantrel-embed-assets <folder> <output.cpp>\n");
    return 2;
  }
  const auto table = vantrel::shell::embed::build_asset_table(argv[1]);
  if (!table) {
    std::fprintf(stderr, "vantrel-embed-assets: %s\n", table.error().c_str());
    return 1;
  }
  const std::string source = vantrel::shell::embed::write_asset_source(*table);
  {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && old == source) return 0;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(source.data(), static_cast<std::streamsize>(source.size()));
  out.close();
  if (!out || std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "vantrel-embed-assets: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
