/*
 * Checks the table that embeds the interface's files: compression and lookup, the hashes of inline
 * scripts, and the source text the embedding tool writes. A folder is turned into a table, and a
 * provider over that table gives the files back by path. Independent programs, brotli and Python,
 * confirm the stored bytes and the hashes. The last test ties the library, the tool and the
 * program's own table together over one real folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "context_fixture.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

using testing::TempFolder;

// Returns what the command prints on standard output. The exit status is dropped and a command
// that cannot be started gives an empty string, so callers judge by the text.
std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(AssetTable, EveryFileRoundTripsAndBrotliReadsTheStoredBytes) {
  TempFolder dir;
  std::string big(3 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the
  // large file is also large in its stored form.
  std::mt19937 gen(7);
  for (auto& c : big) c = char(gen());
  dir.write("app.css", "body { margin: 0 }\n");
  dir.write("fonts/big.bin", big);
  dir.write("empty.txt", "");
  dir.write("bilder/grüße.txt", "Grüße aus dem Test\n");
  const AssetProvider provider(testing::table_of(dir));

  const std::pair<std::string, std::string> expected[] = {
      {"/app.css", "body { margin: 0 }\n"},
      {"/fonts/big.bin", big},
      {"/empty.txt", ""},
      {"/bilder/grüße.txt", "Grüße aus dem Test\n"}};
  for (const auto& [path, bytes] : expected) {
    const auto got = provider.get(path);
    ASSERT_TRUE(got) << path;
    // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MiB of bytes; the path is
    // enough to find the file.
    EXPECT_TRUE(testing::text_of(*got) == bytes) << path;
  }
  EXPECT_FALSE(provider.get("/missing.css"));
  EXPECT_FALSE(provider.get("app.css"));  // keys begin with "/"
  ASSERT_EQ(provider.iterate().size(), 4u);
  EXPECT_TRUE(std::is_sorted(provider.iterate().begin(), provider.iterate().end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));

  // The round trip is already checked by now, so a machine without brotli skips only the
  // comparison with an outside decoder.
  if (!vantrel::testing::program_installed("brotli")) {
    if (vantrel::testing::in_ci()) FAIL() << "brotli is not installed";
    GTEST_SKIP() << "brotli is not installed";
  }
  for (const auto& asset : provider.iterate()) {
    // The table was built earlier, so this scratch file does not become an asset. It is
    // overwritten for each one.
    dir.write("stored.br", std::string_view(reinterpret_cast<const char*>(asset.stored.data()),
                                            asset.stored.size()));
    const std::string decoded =
        run_text("brotli -d -c '" + (dir.path() / "stored.br").string() + "'");
    EXPECT_TRUE(decoded == testing::text_of(*provider.get(asset.path))) << asset.path;
  }
}

TEST(AssetTable, InlineScriptHashesMatchPythonAndPagesAreChecked) {
  TempFolder dir;
  const std::string script = "\n  document.title = \"ü\";\n";
  dir.write("index.html",
            "<!doctype html><head><SCRIPT type=\"module\" src=\"/a.js\"></SCRIPT>"
            "<script>" +
                script + "</script></head>");
  dir.write("other.html", "<p>no scripts</p><scripts>not one</scripts>");
  const auto table = testing::table_of(dir);
  // Only the inline script gives a hash: the one with a src has no text of its own, and the
  // scripts element in the other page is a different tag.
  ASSERT_EQ(table.every_page.size(), 1u);
  EXPECT_EQ(table.every_page[0].kind, HashKind::Script);
  // The quoted form has a fixed length: 8 characters for the opening quote and "sha256-", 44 for
  // 32 bytes in base64, and 1 for the closing quote.
  EXPECT_EQ(table.every_page[0].text.size(), 53u);
  ASSERT_EQ(table.by_page.size(), 2u);
  EXPECT_EQ(table.by_page[0].first, "/index.html");
  EXPECT_TRUE(table.by_page[0].second.empty());

  VANTREL_PYTHON_WITH(python, "hashlib");
  const auto py = vantrel::testing::run_python_script(
      python,
      "import base64, hashlib, sys\n"
      "t = open(sys.argv[1], 'rb').read()\n"
      "print(\"'sha256-\" + base64.b64encode(hashlib.sha256(t).digest()).decode() + \"'\")\n",
      script);
  ASSERT_EQ(py.status, 0);
  EXPECT_EQ(py.lines().at(0), table.every_page[0].text);

  // Two inline scripts in one page, or an unterminated one, stop the build.
  const std::string_view bad_pages[] = {"<script>a()</script><script>b()</script>",
                                        "<script>never closed", "<script src=x.js"};
  for (const auto page : bad_pages) {
    TempFolder bad;
    bad.write("index.html", page);
    EXPECT_FALSE(embed::build_asset_table(bad.path())) << page;
  }
  // A folder that does not exist is an error, not an empty table.
  EXPECT_FALSE(embed::build_asset_table(dir.path() / "no-such-folder"));
}

TEST(AssetTable, TheRealInterfaceEmbedsTheSameSourceTwiceAndTheToolRefusesBadFolders) {
  const auto a = embed::build_asset_table(vantrel::testing::beside_test(VANTREL_UI_DIST));
  const auto b = embed::build_asset_table(vantrel::testing::beside_test(VANTREL_UI_DIST));
  ASSERT_TRUE(a && b);
  // Equal text from two builds means the output depends on the folder's content alone, which the
  // comparison with the tool's file below needs.
  EXPECT_EQ(embed::write_asset_source(*a), embed::write_asset_source(*b));
  EXPECT_FALSE(a->assets.empty());
  EXPECT_EQ(a->every_page.size(), 1u);  // the boot guard of index.html

  // The program's own table is the one the tool wrote from the same folder.
  const AssetProvider built(embedded_interface());
  ASSERT_EQ(built.iterate().size(), a->assets.size());
  for (const auto& asset : a->assets) {
    const auto got = built.get(asset.path);
    ASSERT_TRUE(got) << asset.path;
    // The provider returns unpacked bytes, so the size recorded in the table is the one before
    // compression.
    EXPECT_EQ(got->size(), asset.size);
  }

  TempFolder out;
  TempFolder bad;
  bad.write("index.html", "<script>a()</script><script>b()</script>");
  const std::string tool = vantrel::testing::beside_test(VANTREL_EMBED_TOOL);
  const std::string target = (out.path() / "t.cpp").string();
  EXPECT_NE(
      std::system((tool + " '" + bad.path().string() + "' '" + target + "' 2>/dev/null").c_str()),
      0);
  // A refused folder must leave no output behind. This has to be checked before the next run,
  // which writes to the same target.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(std::system((tool + " '" + vantrel::testing::beside_test(VANTREL_UI_DIST) + "' '" +
                         target + "'")
                            .c_str()),
            0);
  EXPECT_EQ(vantrel::testing::read_file(target), embed::write_asset_source(*a));
}

}  // namespace
}  // namespace vantrel::shell
