// The archive layer: 7z archives made by the 7z program (plain, with encrypted data, with an
// encrypted header, damaged) and ZIP files written by `ZipWriter`, read back by our reader and by
// python3's zipfile.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "attachments/seven_zip_fixture.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::attachments {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using ::vantrel::testing::text_bytes;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder removed at the end of the test.
struct Scratch {
  fs::path dir =
      fs::temp_directory_path() / ("vantrel-archive-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void put(const std::string& name, std::string_view content) const {
    fs::create_directories((dir / "in" / name).parent_path());
    std::ofstream(dir / "in" / name, std::ios::binary) << content;
  }
  // A 7z of everything put so far, made with `options` ("-pSECRET", "-mhe=on").
  Bytes seven_zip(const std::string& options) const {
    const std::string cmd = "cd '" + (dir / "in").string() + "' && 7z a -t7z -bso0 -bsp0 " +
                            options + " '" + (dir / "out.7z").string() + "' . >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_all(dir / "out.7z");
  }
};

#define REQUIRE_7Z()                                                            \
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) {                      \
    if (::vantrel::testing::in_ci()) FAIL() << "7z is missing (p7zip-full)";    \
    GTEST_SKIP() << "7z is missing (scripts/install-deps installs p7zip-full)"; \
  }

TEST(AttachmentArchive, SevenZipMembers) {
  REQUIRE_7Z();
  Scratch s;
  const std::string big(200'000, 'x');
  s.put("a.txt", "hello");
  s.put("dir/big.bin", big);
  s.put("\xC3\xA9t\xC3\xA9.txt", "u");
  const Bytes plain = s.seven_zip("");
  ASSERT_FALSE(plain.empty());

  // The 7z program packs the header (0x17 where it starts), so it passes the header check.
  ASSERT_GT(plain.size(), 32u);
  std::size_t header_at = 32;
  for (int i = 0; i < 8; ++i) header_at += std::size_t{plain[12 + i]} << (8 * i);
  ASSERT_LT(header_at, plain.size());
  EXPECT_EQ(plain[header_at], 0x17);
  auto seven = SevenZipArchive::open(plain, 10);
  ASSERT_TRUE(seven) << static_cast<int>(seven.error());
  EXPECT_EQ(seven->format(), ArchiveFormat::SevenZip);
  std::map<std::string, ArchiveMember> by_name;
  for (const auto& m : seven->members()) by_name[m.name] = m;
  ASSERT_TRUE(by_name.contains("a.txt"));
  ASSERT_TRUE(by_name.contains("dir/big.bin"));
  ASSERT_TRUE(by_name.contains("\xC3\xA9t\xC3\xA9.txt"));
  EXPECT_EQ(by_name["dir/big.bin"].declared_size, big.size());  // unpacked, from the header
  EXPECT_FALSE(by_name["a.txt"].encrypted);

  // One reader in index order, the cap plus one byte, and a step back that reopens.
  MemberReader reader(*seven);
  for (std::size_t i = 0; i < seven->members().size(); ++i) {
    const auto& m = seven->members()[i];
    if (m.name == "a.txt") {
      EXPECT_EQ(reader.read(i, 100), text_bytes("hello"));
    } else if (m.name == "dir/big.bin") {
      auto cut = reader.read(i, 1000);
      ASSERT_TRUE(cut);
      EXPECT_EQ(cut->size(), 1001u);
    }
  }
  for (std::size_t i = 0; i < seven->members().size(); ++i) {
    if (seven->members()[i].name == "a.txt") {
      EXPECT_EQ(reader.read(i, 2), text_bytes("hel"));
    }
  }
  EXPECT_EQ(reader.read(99, 2), std::unexpected(ArchiveError::NoMember));

  // The same program's other methods and layouts pass the header check too.
  for (const std::string options :
       {"-mhc=off", "-ms=off", "-m0=PPMd", "-m0=BZip2", "-m0=Copy", "-mf=BCJ2 -mx=9"}) {
    fs::remove(s.dir / "out.7z");
    const Bytes other = s.seven_zip(options);
    ASSERT_FALSE(other.empty()) << options;
    auto listed = SevenZipArchive::open(other, 10);
    ASSERT_TRUE(listed) << options << ": " << static_cast<int>(listed.error());
    EXPECT_EQ(listed->members().size(), seven->members().size()) << options;
  }

  auto one = SevenZipArchive::open(plain, 1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->truncated());

  // A ZIP is not a 7z and a 7z not a ZIP.
  EXPECT_EQ(ZipArchive::open(plain, 10).error(), ArchiveError::Unreadable);

  // Damage: the header at the end is cut, or one of its bytes changed (its CRC fails).
  Bytes cut(plain.begin(), plain.end() - 20);
  EXPECT_EQ(SevenZipArchive::open(cut, 10).error(), ArchiveError::Unreadable);
  Bytes flipped = plain;
  flipped[flipped.size() - 10] ^= 0xFF;
  EXPECT_EQ(SevenZipArchive::open(flipped, 10).error(), ArchiveError::Unreadable);
  EXPECT_EQ(SevenZipArchive::open(text_bytes("7z\xBC\xAF\x27\x1C"), 10).error(),
            ArchiveError::Unreadable);
}

TEST(AttachmentArchive, SevenZipEncryption) {
  REQUIRE_7Z();
  Scratch s;
  s.put("secret.txt", "the data");
  // Data encrypted, names in the clear: the listing works, the member is flagged.
  const Bytes data_only = s.seven_zip("-pSECRET -mhe=off");
  ASSERT_FALSE(data_only.empty());
  auto listed = SevenZipArchive::open(data_only, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->members().size(), 1u);
  EXPECT_EQ(listed->members()[0].name, "secret.txt");
  EXPECT_TRUE(listed->members()[0].encrypted);
  EXPECT_EQ(listed->read(0, 100), std::unexpected(ArchiveError::Encrypted));

  // The header encrypted too: told apart from damage.
  const Bytes whole = s.seven_zip("-pSECRET -mhe=on");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(SevenZipArchive::open(whole, 10).error(), ArchiveError::Encrypted);
}

// The process's peak virtual size: a block malloc hands out counts even when never touched.
std::uint64_t vm_peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

TEST(AttachmentArchive, SevenZipHeadersThatDeclareTooMuchAreRefusedUnread) {
  using namespace test_seven_zip;
  const Bytes found = huge_coder_properties();
  const Bytes packed(16, 0x5A);
  struct Case {
    const char* what;
    Bytes file;
    ArchiveError error;
  };
  const Case cases[] = {
      {"the fuzzer's file", found, ArchiveError::Unreadable},
      {"the fuzzer's file, its CRCs right", with_crcs(found), ArchiveError::Unreadable},
      {"the fuzzer's file, its header within the file and its CRCs right",
       with_crcs(with_header_to_end(found)), ArchiveError::TooLarge},
      {"properties longer than the record",
       seven_zip_of(packed, encoded_header(16, 21'475'885'149, 64)), ArchiveError::TooLarge},
      {"a header unpacking past the bound",
       seven_zip_of(packed, encoded_header(16, 5, max_seven_zip_header_bytes + 1)),
       ArchiveError::TooLarge},
      // At the bound the reader gets it, and finds the packed bytes are no LZMA stream.
      {"a header unpacking to the bound",
       seven_zip_of(packed, encoded_header(16, 5, max_seven_zip_header_bytes)),
       ArchiveError::Unreadable},
      {"a stream of the header past the bound",
       seven_zip_of(packed, encoded_header(16, 5, 64, max_seven_zip_header_bytes + 1)),
       ArchiveError::TooLarge},
      {"a stream of the header within the bound",
       seven_zip_of(packed, encoded_header(16, 5, 64, 32)), ArchiveError::Unreadable},
      {"a pack stream past the packed bytes", seven_zip_of(packed, encoded_header(17, 5, 64)),
       ArchiveError::TooLarge},
      {"a header past the end", seven_zip_of(packed, encoded_header(16, 5, 64), 1),
       ArchiveError::Unreadable},
  };
  for (const Case& c : cases) {
    const std::uint64_t peak_before = vm_peak_kib();
    const auto start = std::chrono::steady_clock::now();
    const auto opened = SevenZipArchive::open(c.file, 10);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_LT(took, std::chrono::seconds(1)) << c.what;
    EXPECT_LT(vm_peak_kib(), peak_before + 64 * 1024) << c.what;
  }
  // A wrong CRC of the header is damage, whatever the header declares.
  Bytes bad_crc = seven_zip_of(packed, encoded_header(16, 21'475'885'149, 64));
  bad_crc[28] ^= 1;
  bad_crc = with_start_crc(std::move(bad_crc));
  EXPECT_EQ(SevenZipArchive::open(bad_crc, 10).error(), ArchiveError::Unreadable);
}

// Reads a ZIP with python3's zipfile: testzip, then per member its name, method, date and size.
constexpr std::string_view kZipInfo = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(z.testzip())
    for i in z.infolist():
        print(repr(i.filename), i.compress_type, i.date_time, i.file_size, len(z.read(i)))
)";

TEST(AttachmentArchive, ZipWriterOutput) {
  VANTREL_PYTHON_WITH(python, "zipfile");
  const std::string big(100'000, 'a');
  const std::vector<std::pair<std::string, std::string>> members = {
      {"[Content_Types].xml", "<Types/>"},
      {"word/document.xml", big},
      {"d\xC3\xA9j\xC3\xA0.txt", "cp437 read as UTF-8"},
      {"empty", ""},
  };
  const auto write_all = [&] {
    ZipWriter w;
    for (const auto& [name, content] : members) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(content.data());
      EXPECT_TRUE(w.add(name, std::span(p, content.size())));
    }
    return w.finish();
  };
  auto out = write_all();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_LT(out->size(), big.size() / 10);  // deflated

  // Our reader: names as given, in order, contents back.
  auto zip = ZipArchive::open(*out, 10);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->members().size(), members.size());
  MemberReader reader(*zip);
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(zip->members()[i].name, members[i].first);
    EXPECT_EQ(reader.read(i, 1 << 20), text_bytes(members[i].second));
  }

  // python3's reader.
  std::string input(out->begin(), out->end());
  auto r = testing::run_python_script(python, kZipInfo, input);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), members.size() + 1);
  EXPECT_EQ(lines[0], "None");
  EXPECT_EQ(lines[1], "'[Content_Types].xml' 8 (1980, 1, 1, 0, 0, 0) 8 8");
  EXPECT_EQ(lines[2], "'word/document.xml' 8 (1980, 1, 1, 0, 0, 0) 100000 100000");
  EXPECT_EQ(lines[3], "'d\xC3\xA9j\xC3\xA0.txt' 8 (1980, 1, 1, 0, 0, 0) 19 19");
  EXPECT_EQ(lines[4], "'empty' 8 (1980, 1, 1, 0, 0, 0) 0 0");

  // The same bytes in any time zone.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    auto again = write_all();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out) << tz;
  }
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // A writer dropped unfinished (a rewrite that failed half-way) releases everything.
  {
    ZipWriter unfinished;
    ASSERT_TRUE(unfinished.add("a.txt", text_bytes("some content")));
  }

  // After finishing, the writer takes nothing more.
  ZipWriter done;
  ASSERT_TRUE(done.finish());
  EXPECT_FALSE(done.add("late", {}));
  EXPECT_FALSE(done.finish());
}

}  // namespace
}  // namespace vantrel::scan::attachments
