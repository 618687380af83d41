// The built-in rule pack and compiling packs, scanning attachments and the ZIP containers inside
// them within their budget, and the session's rule state with its verdict cache and the known-bad
// look-up.

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attachments/seven_zip_fixture.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/rules.hpp"
#include "vantrel/scan/rules/scan.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::rules {
namespace {

using Bytes = std::vector<std::uint8_t>;
using C = AttachmentClass;
using L = RiskLevel;
namespace log = rt::log;

using ::vantrel::testing::text_bytes;
// Turns a finished archive back into a string so that it can be the content of a member in another
// archive.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Assembled here so that no file of the tree holds the test string whole.
std::string eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE!$H+H*";
}

// Writes the low 16 bits in little-endian order, as ZIP fields need; higher bits are dropped.
// put32 sends the low half first, so 0x04034b50 comes out as 50 4B 03 04, the "PK" mark of a
// member.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

Bytes raw_deflate(const Bytes& data) {
  z_stream z{};
  // Negative window bits ask zlib for a bare deflate stream without its header and checksum, which
  // is what ZIP method 8 holds.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single call with Z_FINISH can write the whole
  // stream. The buffer is then cut to what was written.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One ZIP member and the ways it can be made to lie. With stored set, deflate still picks the
// method in the header, so a member can claim compression over bytes that do not inflate.
struct Member {
  std::string name;
  Bytes data;
  bool deflate = false;
  bool encrypted = false;             // general-purpose flag bit 0; the data is left as it is
  std::optional<std::uint32_t> size;  // the declared uncompressed size, when it lies
  std::optional<Bytes> stored;        // the member's stored bytes, when not derived from data
};

Member file(std::string name, std::string_view content, bool deflate = false) {
  return Member{std::move(name), text_bytes(content), deflate, false, std::nullopt, std::nullopt};
}

// A ZIP with its central directory.
Bytes zip(const std::vector<Member>& members) {
  // Local headers and bodies go straight to out while the matching central entries gather in a
  // second buffer, because the central directory has to follow the last member.
  Bytes out, central;
  for (const auto& m : members) {
    const Bytes body = m.stored ? *m.stored : m.deflate ? raw_deflate(m.data) : m.data;
    // The checksum covers the plain data even when stored or size is overridden, so those members
    // disagree with their own header.
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
    const std::uint32_t size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
    const std::uint16_t method = m.deflate ? 8 : 0;
    const std::uint16_t flags = m.encrypted ? 1 : 0;
    // Taken before the local header is written: the central entry must point at the start of that
    // header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both kinds of header share most fields in the same order. The central one adds a second
    // version field near the front and, before the name, the comment length, disk number,
    // attributes and offset.
    const auto header = [&](Bytes& b, bool is_central) {
      put32(b, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(b, 20);
      put16(b, 20);
      put16(b, flags);
      put16(b, method);
      put16(b, 0);
      // The DOS date 0x21 is 1 January 1980: month 1 in bits 5 to 8, day 1 in the low bits and
      // year 0 counted from 1980.
      put16(b, 0x21);
      put32(b, crc);
      put32(b, static_cast<std::uint32_t>(body.size()));
      put32(b, size);
      put16(b, static_cast<std::uint16_t>(m.name.size()));
      put16(b, 0);
      if (is_central) {
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        put32(b, offset);
      }
      b.insert(b.end(), m.name.begin(), m.name.end());
    };
    header(out, false);
    out.insert(out.end(), body.begin(), body.end());
    header(central, true);
  }
  // Recorded before the central directory is appended, since the end record gives the place where
  // that directory starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count has 16 bits and is held at 65,535. The largest archive here has 10,001
  // members, which fits unchanged.
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(members.size(), 0xFFFF)));
  put16(out, static_cast<std::uint32_t>(std::min<std::size_t>(members.size(), 0xFFFF)));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The built-in pack is compiled on the first call and the result shared by later scans, since
// compiling for each scan would slow the tests.
const CompiledRules& builtin() {
  static const CompiledRules rules = [] {
    auto r = compile_builtin_rules();
    EXPECT_TRUE(r);
    return *r;
  }();
  return rules;
}

// Scans with the built-in pack. The name counts as well as the bytes, since it can take part in
// deciding the class of the attachment.
ScanVerdict scan(const Bytes& b, std::string_view name, ScanSettings settings = {}) {
  return scan_file(builtin(), b, name, settings);
}

// Puts a zero byte after each character, which is UTF-16 little-endian for ASCII text: "AB"
// becomes 41 00 42 00.
std::string utf16(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Makes the start of a Windows shortcut: the first byte, seven fixed bytes and 40 zeros, so the
// body begins at offset 48. Passing another first byte breaks the mark and leaves the rest alike,
// which gives a near-miss.
std::string shortcut(std::string_view body, std::uint8_t first = 0x4C) {
  std::string out;
  out.push_back(static_cast<char>(first));
  // The length 7 is given because the literal begins with a zero byte; without it the string would
  // come out empty.
  out.append(std::string("\0\0\0\x01\x14\x02\0", 7));
  out.append(40, '\0');
  out.append(body);
  return out;
}

TEST(RulePack, BuiltinPackIsVersionZeroWithItsHeader) {
  // Version 0 is the floor for updates: a pack for a state that holds the built-in one needs
  // version 1 or higher.
  EXPECT_EQ(rules_version(builtin()), 0u);
  EXPECT_NE(builtin_rule_text().find("base rule pack"), std::string_view::npos);
  EXPECT_NE(builtin_rule_text().find("no YARA modules"), std::string_view::npos);
}

// Each rule on a sample made here, and on its near-miss.
TEST(RulePack, EachRuleMatchesItsSampleAndNotItsNearMiss) {
  // Forty characters is the shortest run that the encoded-command rule accepts here; its near-miss
  // drops one and has 39.
  const std::string b64(40, 'A');
  // A near-miss changes one detail that the rule depends on. A space before %PDF fails because the
  // mark must open the file, and /launch fails because the case counts. The "MZ" text shows that
  // the embedded-executable rule skips a file that itself starts as an executable.
  const struct {
    std::string_view rule;
    std::string sample;
    std::string near_miss;
  } cases[] = {
      {"eicar_test_file", eicar(), "EICAR-STANDARD-ANTIVIRUS-TEST-FILE?"},
      {"embedded_windows_executable", "ZM.. This program cannot be run in DOS mode.",
       "MZ.. This program cannot be run in DOS mode."},
      {"powershell_encoded_command", "PowerShell.exe\" -NoP -W Hidden -Enc " + b64,
       "PowerShell.exe\" -NoP -W Hidden -Enc " + b64.substr(1)},
      {"powershell_encoded_command", "cmd /c powershell -encodedcommand " + b64,
       "cmd /c powershell\n -encodedcommand " + b64},
      {"script_host_runs_programs", "var s = new ActiveXObject( 'wscript.shell' ); s.Run(\"x\")",
       "var s = new ActiveXObject('WScriptxShell'); s.Run(\"x\")"},
      {"script_host_runs_programs", "Set o = CreateObject(\"WScript.Shell\")\no.Exec(\"x\")",
       "Set o = CreateObject(\"WScript.Shell\")\no.Execute"},
      {"html_application", "<HTA:Application id=\"x\"/>", "<hta :application>"},
      {"html_smuggling",
       "b = new Blob([atob(d)], {type: 'application/octet-stream'}); a.download = 'x'; a.click()",
       "b = new Blob([atob(d)], {type: 'text/plain'}); a.download = 'x'; a.click()"},
      {"html_smuggling", "new blob(atob(d)); navigator.msSaveOrOpenBlob(b); 'application/zip'",
       "new blob(atob(d)); navigator.msSaveOrOpen(b); 'application/zip'"},
      {"pdf_launch_action", "%PDF-1.7\n<< /OpenAction << /S /Launch /F (x.exe) >> >>",
       "%PDF-1.7\n<< /OpenAction << /S /launch /F (x.exe) >> >>"},
      {"pdf_launch_action", "%PDF-1.4 /AA << /O << /S /Launch >> >>",
       " %PDF-1.4 /AA << /O << /S /Launch >> >>"},
      {"shortcut_runs_script_host", shortcut(utf16("C:\\Windows\\POWERSHELL.exe")),
       shortcut(utf16("C:\\Windows\\POWERSHELL.exe"), 0x4D)},
      {"shortcut_runs_script_host", shortcut("rundll32 x.dll"), shortcut("rundll33 x.dll")},
      {"office_dde_field", "<w:fldSimple w:instr=\"ddeauto c:\\\\x.exe\"/>",
       "<w:fldSimple w:instr=\"DDE-AUTO c:\\\\x.exe\"/>"},
      {"office_dde_field", "<w:instrText xml:space=\"preserve\"> DDE c:\\\\x.exe</w:instrText>",
       "<w:instrText xml:space=\"preserve\"> DDEx c:\\\\x.exe</w:instrText>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // The whole list is compared, so a sample that also sets off a second rule fails the test, as
    // does a near-miss that sets off another rule.
    EXPECT_EQ(scan(text_bytes(c.sample), "sample.txt").rule_matches,
              std::vector<std::string>{std::string(c.rule)});
    EXPECT_EQ(scan(text_bytes(c.near_miss), "sample.txt").rule_matches, std::vector<std::string>{});
  }
}

TEST(RulePack, RefusedPacks) {
  const std::string one = "rule one { strings: $a = \"abc\" condition: $a }";
  // The texts that are not UTF-8 hold their bad bytes in a comment or after a complete rule, so
  // the encoding check and not the rule grammar must catch them. The NUL case gives its length,
  // 29, so that the text after the zero byte is included.
  const struct {
    std::string name;
    std::string text;
    CompileError error;
  } cases[] = {
      {"not UTF-8", one + "// \xC3\x28", CompileError::NotUtf8},
      {"surrogate", one + "// \xED\xA0\x80", CompileError::NotUtf8},
      {"NUL byte", one + std::string("\0rule two { condition: true }", 29), CompileError::NotUtf8},
      {"syntax error", "rule one { condition: $a }", CompileError::Syntax},
      {"include", "include \"/etc/hostname\"\n" + one, CompileError::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are the rules, the version and extra. Each case must fail with its own error, so
    // a syntax error is not reported as bad encoding.
    auto compiled = compile_rule_pack(RulePack{text_bytes(c.text), 3, 0});
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error(), c.error);
  }
  // Extra is 9 here and does not stop the pack; the version, 7, is carried into the compiled
  // rules.
  auto ok = compile_rule_pack(RulePack{text_bytes(one), 7, 9});
  ASSERT_TRUE(ok);
  EXPECT_EQ(rules_version(*ok), 7u);
  EXPECT_EQ(scan_file(*ok, text_bytes("xabcx"), "a.txt", {}).rule_matches,
            std::vector<std::string>{"one"});
}

TEST(ScanFile, PlainText) {
  const auto v = scan(text_bytes("Dear all, the minutes are attached."), "minutes.txt");
  EXPECT_TRUE(v.rule_matches.empty());
  // contents_inspected speaks of the members of a container. Plain text has none, so false does
  // not mean that the scan fell short, and the level stays Normal.
  EXPECT_FALSE(v.contents_inspected);
  EXPECT_EQ(v.attachment_class, C::Other);
  EXPECT_EQ(v.level, L::Normal);
}

TEST(ScanFile, EicarInsideAZip) {
  // Compression hides the test string in the container's own bytes, so the match is found just in
  // the member. It is reported as the member's path, "!" and the rule name.
  const auto deflated = scan(zip({file("eicar.com", eicar(), true)}), "files.zip");
  EXPECT_EQ(deflated.rule_matches, std::vector<std::string>{"/eicar.com!eicar_test_file"});
  ASSERT_EQ(deflated.risky_members.size(), 1u);
  EXPECT_EQ(deflated.risky_members[0].path, "/eicar.com");
  EXPECT_EQ(deflated.attachment_class, C::Archive);
  EXPECT_TRUE(deflated.contents_inspected);
  EXPECT_EQ(deflated.level, L::Blocked);

  // Stored without compression, the string also shows in the outer bytes, so the same rule reports
  // twice: first for the file itself, then for the member.
  const auto stored = scan(zip({file("eicar.com", eicar())}), "files.zip");
  EXPECT_EQ(stored.rule_matches,
            (std::vector<std::string>{"eicar_test_file", "/eicar.com!eicar_test_file"}));

  // A directory entry and a harmless text file must count as fully inspected, with nothing listed
  // as risky.
  const auto clean = scan(zip({file("docs/", ""), file("docs/a.txt", "hello", true)}), "a.zip");
  EXPECT_TRUE(clean.rule_matches.empty());
  EXPECT_TRUE(clean.risky_members.empty());
  EXPECT_TRUE(clean.contents_inspected);
  EXPECT_EQ(clean.level, L::Normal);

  // A script raises the level by its class, without a rule match. It warns by default and is
  // blocked when the second setting is true.
  const auto risky = scan(zip({file("docs/run.js", "x = 1", true)}), "a.zip");
  EXPECT_EQ(risky.risky_members, (std::vector<MemberFinding>{{"/docs/run.js", C::Script}}));
  EXPECT_EQ(risky.level, L::Warn);
  EXPECT_EQ(scan(zip({file("docs/run.js", "x = 1")}), "a.zip", {0, true}).level, L::Blocked);
}

TEST(ScanFile, NestingDepth) {
  // Each layer is stored uncompressed, so the string also shows through in the outer containers.
  // That is why the test looks for one path and does not compare the whole list.
  const Bytes inner = zip({file("inner.txt", eicar())});
  const Bytes two = zip({file("b.zip", text(inner))});
  const Bytes three = zip({file("c.zip", text(two))});
  // Here c.zip and b.zip are nested inside the scanned file, two levels down, and the text inside
  // the deeper one is still read.
  const auto at_two = scan(three, "a.zip");
  EXPECT_FALSE(at_two.archive_limits_exceeded);
  EXPECT_TRUE(at_two.contents_inspected);
  EXPECT_NE(std::find(at_two.rule_matches.begin(), at_two.rule_matches.end(),
                      "/c.zip/b.zip/inner.txt!eicar_test_file"),
            at_two.rule_matches.end());

  // One more wrapper puts a third archive inside the scanned one. It is not opened, so the scan
  // counts as over its limits and the contents as not inspected.
  const auto at_three = scan(zip({file("d.zip", text(three))}), "a.zip");
  EXPECT_TRUE(at_three.archive_limits_exceeded);
  EXPECT_FALSE(at_three.contents_inspected);
  EXPECT_EQ(at_three.level, L::Blocked);
}

TEST(ScanFile, DecompressionBudget) {
  // The budget is 100 times the attachment's length, at least 16 MiB and at most 1 GiB. For
  // 167,772 bytes the product is 16,777,200, just under the floor; 10,737,418 gives 1,073,741,800,
  // just under the cap, and one byte more reaches it. The largest length must not overflow the
  // product.
  const struct {
    std::uint64_t length, budget;
  } budgets[] = {{0, 16u << 20},         {167'772, 16u << 20},
                 {200'000, 20'000'000},  {10'737'418, 1'073'741'800},
                 {10'737'419, 1u << 30}, {UINT64_MAX, 1u << 30}};
  for (const auto& b : budgets) EXPECT_EQ(scan_budget_bytes(b.length), b.budget) << b.length;

  // 20 MiB of zeros pack into less than 24 KiB. A hundred times that is far below 16 MiB, so the
  // floor applies and the 20 MiB exceed it.
  const Bytes zeros(20u << 20, 0);
  const Bytes bomb = zip({Member{"zeros.bin", zeros, true, false, std::nullopt, std::nullopt}});
  EXPECT_LT(bomb.size(), 24u << 10);
  const auto over = scan(bomb, "bomb.zip");
  EXPECT_TRUE(over.archive_limits_exceeded);
  EXPECT_EQ(over.level, L::Blocked);

  // The size it declares is small; the read stops one byte over the budget.
  const Bytes lying = zip({Member{"zeros.bin", zeros, true, false, 1000, std::nullopt}});
  const auto cut = scan(lying, "bomb.zip");
  EXPECT_TRUE(cut.archive_limits_exceeded);
  EXPECT_EQ(cut.level, L::Blocked);
}

TEST(ScanFileSlow, NinetyMegabytesWithinAHundredMegabyteBudget) {
  // Random bytes are stored as they are and give the archive its size of over 1 MiB, which lifts
  // the budget above 100 MiB. The two members unpack to 90 MiB. The fixed seed makes the bytes the
  // same in every run.
  Bytes noise(1u << 20);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const Bytes zeros(89u << 20, 0);
  const Bytes archive = zip({Member{"noise.dat", noise, false, false, std::nullopt, std::nullopt},
                             Member{"zeros.dat", zeros, true, false, std::nullopt, std::nullopt}});
  ASSERT_GT(archive.size(), 1u << 20);
  // The upper bound shows that the zeros add less than 200 KiB, so the budget stays near the 100
  // MiB this test is about.
  ASSERT_LT(archive.size(), (1u << 20) + (200u << 10));
  const auto v = scan(archive, "big.zip");
  EXPECT_FALSE(v.archive_limits_exceeded);
  EXPECT_TRUE(v.contents_inspected);
  EXPECT_TRUE(v.risky_members.empty());
  EXPECT_EQ(v.level, L::Normal);
}

TEST(ScanFile, MemberCount) {
  std::vector<Member> many;
  // The limit is 10,000 members. One more blocks the file, and after pop_back exactly 10,000 are
  // read in full.
  for (int i = 0; i < 10'001; ++i) many.push_back(file("m" + std::to_string(i) + ".txt", "x"));
  const auto over = scan(zip(many), "many.zip");
  EXPECT_TRUE(over.archive_limits_exceeded);
  EXPECT_EQ(over.level, L::Blocked);
  many.pop_back();
  const auto at_limit = scan(zip(many), "many.zip");
  EXPECT_FALSE(at_limit.archive_limits_exceeded);
  EXPECT_TRUE(at_limit.contents_inspected);
}

TEST(ScanFile, MembersThatCannotBeScanned) {
  // Setting the flag is enough to make a member encrypted; its bytes are left readable. The two
  // are counted and not scanned, so the level is Warn although nothing matched.
  Member secret = file("secret.txt", "ciphertext here");
  secret.encrypted = true;
  Member other = file("other.doc", "more ciphertext");
  other.encrypted = true;
  const auto encrypted = scan(zip({secret, other, file("plain.txt", "hi")}), "locked.zip");
  EXPECT_EQ(encrypted.encrypted_members, 2u);
  EXPECT_FALSE(encrypted.contents_inspected);
  EXPECT_EQ(encrypted.level, L::Warn);

  // Data that does not inflate: the member is unscanned, which must not read as clean.
  Member broken = file("payload.txt", "plain text");
  broken.deflate = true;
  // The first byte FF sets the block type bits to 11, which deflate reserves, so inflating fails
  // at the very start.
  broken.stored = text_bytes("\xFF\xFF\xFF\xFF garbage, not deflate");
  // The intact member beside it does not make up for the broken one: a single unread member leaves
  // contents_inspected false.
  const auto unreadable = scan(zip({broken, file("fine.txt", "fine")}), "a.zip");
  EXPECT_EQ(unreadable.unreadable_members, 1u);
  EXPECT_FALSE(unreadable.contents_inspected);
  EXPECT_EQ(unreadable.level, L::Warn);

  // A container that does not open: not inspected, the type check's level stands.
  const auto damaged = scan(text_bytes("PK\x03\x04 this is not really a zip"), "damaged.zip");
  EXPECT_EQ(damaged.attachment_class, C::Archive);
  EXPECT_FALSE(damaged.contents_inspected);
  EXPECT_EQ(damaged.unreadable_members, 0u);
  EXPECT_EQ(damaged.level, L::Normal);
}

// 7z archives made by the 7z program from files written to a scratch folder.
class SevenZipMaker {
 public:
  // The folder name joins the process id and the name of the running test, so tests do not mix
  // their files. Makers within one test share the folder and its inputs. A test must be running,
  // since its name is read here.
  SevenZipMaker()
      : dir_(std::filesystem::temp_directory_path() /
             ("vantrel-rules-7z-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(dir_ / "in");
  }
  ~SevenZipMaker() {
    std::error_code ec;
    // The form with an error code does not throw, which a destructor must not do, and it accepts a
    // folder that is already gone.
    std::filesystem::remove_all(dir_, ec);
  }
  static bool available() { return std::system("command -v 7z >/dev/null 2>&1") == 0; }
  void put(const std::string& name, std::string_view content) const {
    // Names may contain folders, as in docs/plan.txt, so the parent is created before the file is
    // opened.
    std::filesystem::create_directories((dir_ / "in" / name).parent_path());
    std::ofstream(dir_ / "in" / name, std::ios::binary) << content;
  }
  // A file of `size` zero bytes, sparse on disk.
  void put_zeros(const std::string& name, std::uint64_t size) const {
    // The file has to exist before it can be resized, so an empty one is made first.
    std::ofstream(dir_ / "in" / name, std::ios::binary).close();
    std::filesystem::resize_file(dir_ / "in" / name, size);
  }
  // Packs everything put so far and returns the archive's bytes, or an empty vector when 7z fails.
  // Calls can be repeated: inputs stay in place, so a later archive holds the earlier files too.
  Bytes make(const std::string& options) const {
    const auto out = dir_ / "out.7z";
    // The command "a" adds to an archive that is already there, so the previous result must go
    // first.
    std::filesystem::remove(out);
    const std::string type = options.find("-tzip") == std::string::npos ? "-t7z " : "";
    // Packing from inside the folder gives members relative paths such as docs/plan.txt. The
    // output lies outside that folder, so the archive does not take itself in.
    const std::string cmd = "cd '" + (dir_ / "in").string() + "' && 7z a " + type + "-bso0 -bsp0 " +
                            options + " '" + out.string() + "' . >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
};

// Use it directly in a test body: FAIL and GTEST_SKIP return from the function they stand in. In
// CI a missing program is a failure, so these tests cannot silently drop out there; elsewhere they
// are skipped.
#define NEEDS_7Z_PROGRAM()                                                      \
  if (!SevenZipMaker::available()) {                                            \
    if (::vantrel::testing::in_ci()) FAIL() << "7z is missing (p7zip-full)";    \
    GTEST_SKIP() << "7z is missing (scripts/install-deps installs p7zip-full)"; \
  }

TEST(ScanSevenZip, MembersAreScanned) {
  NEEDS_7Z_PROGRAM();
  SevenZipMaker maker;
  maker.put("notes.txt", "quarterly notes");
  maker.put("docs/plan.txt", "the plan");
  const Bytes clean = maker.make("");
  ASSERT_FALSE(clean.empty());
  const auto v = scan(clean, "notes.7z");
  EXPECT_EQ(v.attachment_class, C::Archive);
  EXPECT_TRUE(v.contents_inspected);
  EXPECT_TRUE(v.rule_matches.empty());
  EXPECT_EQ(v.level, L::Normal);

  // The member's own match is reported under its path (tiny members may show through in the
  // container's bytes as well).
  const auto has = [](const ScanVerdict& v, const std::string& match) {
    return std::find(v.rule_matches.begin(), v.rule_matches.end(), match) != v.rule_matches.end();
  };
  // The two harmless files are still in the folder, so the archive has three members and exactly
  // one of them may be listed as risky.
  maker.put("docs/eicar.com", eicar());
  const auto infected = scan(maker.make(""), "notes.7z");
  EXPECT_TRUE(has(infected, "/docs/eicar.com!eicar_test_file"));
  ASSERT_EQ(infected.risky_members.size(), 1u);
  EXPECT_EQ(infected.risky_members[0].path, "/docs/eicar.com");
  EXPECT_EQ(infected.level, L::Blocked);

  // A 7z inside a ZIP is walked too.
  const auto nested =
      scan(zip({Member{"inner.7z", maker.make(""), true, false, std::nullopt, std::nullopt}}),
           "outer.zip");
  EXPECT_TRUE(has(nested, "/inner.7z/docs/eicar.com!eicar_test_file"));
}

TEST(ScanSevenZip, EncryptedDamagedAndOverCount) {
  NEEDS_7Z_PROGRAM();
  SevenZipMaker maker;
  maker.put("a.txt", "first secret");
  maker.put("b.txt", "second secret");
  // With -mhe=off the contents are encrypted but the file list is readable, so both members are
  // counted.
  const auto data_encrypted = scan(maker.make("-pSECRET -mhe=off"), "locked.7z");
  EXPECT_EQ(data_encrypted.encrypted_members, 2u);
  EXPECT_FALSE(data_encrypted.contents_inspected);
  EXPECT_EQ(data_encrypted.level, L::Warn);
  // With -mhe=on the list is encrypted too. The members cannot be counted, and the archive as a
  // whole counts as one encrypted member.
  const auto header_encrypted = scan(maker.make("-pSECRET -mhe=on"), "locked.7z");
  EXPECT_EQ(header_encrypted.encrypted_members, 1u);
  EXPECT_FALSE(header_encrypted.contents_inspected);
  EXPECT_EQ(header_encrypted.level, L::Warn);

  // ZIPs locked by the same program: ZipCrypto and AES, one encrypted member each.
  for (const std::string method : {"ZipCrypto", "AES256"}) {
    const auto zip_locked = scan(maker.make("-tzip -pSECRET -mem=" + method), "locked.zip");
    EXPECT_EQ(zip_locked.encrypted_members, 2u) << method;
    EXPECT_FALSE(zip_locked.contents_inspected) << method;
    EXPECT_EQ(zip_locked.level, L::Warn) << method;
  }

  // Packed data that no longer decodes: the members go unscanned, which warns.
  std::string filler;
  // Random numbers pack poorly, so the archive is well over 2,000 bytes and the damaged range
  // falls inside packed data. The fixed seed repeats the same text in every run.
  std::mt19937 rng(53);
  for (int i = 0; i < 4'000; ++i) filler += "line " + std::to_string(rng()) + "\n";
  maker.put("c.txt", filler);
  Bytes broken = maker.make("-mx=1");
  ASSERT_GT(broken.size(), 2'000u);
  // Bytes 100 to 599 are changed. The start header in the first 32 bytes and the file list at the
  // end stay intact, so the archive opens and the fault appears while decoding.
  for (std::size_t i = 100; i < 600; ++i) broken[i] ^= 0x5A;
  const auto unreadable = scan(broken, "broken.7z");
  EXPECT_GE(unreadable.unreadable_members, 1u);
  EXPECT_FALSE(unreadable.contents_inspected);
  EXPECT_EQ(unreadable.level, L::Warn);

  // A 7z that does not open keeps the type check's level.
  const Bytes whole = maker.make("");
  // Forty bytes keep the 32-byte start header but lose the file list at the end, so the archive
  // does not open and no member is counted as unreadable.
  const auto cut = scan(Bytes(whole.begin(), whole.begin() + 40), "cut.7z");
  EXPECT_FALSE(cut.contents_inspected);
  EXPECT_EQ(cut.unreadable_members, 0u);
  EXPECT_EQ(cut.level, L::Normal);
  // The fuzzer's 7z is damage too (its header runs past the end); mended to a header within the
  // file that declares 20 GB of coder properties, it is refused as one unreadable member.
  namespace z = test_seven_zip;
  const auto found = scan(z::huge_coder_properties(), "found.7z");
  EXPECT_EQ(found.unreadable_members, 0u);
  EXPECT_EQ(found.level, L::Normal);
  const auto refused =
      scan(z::with_crcs(z::with_header_to_end(z::huge_coder_properties())), "x.7z");
  EXPECT_EQ(refused.unreadable_members, 1u);
  EXPECT_FALSE(refused.contents_inspected);
  EXPECT_EQ(refused.level, L::Warn);

  // More members than the count allows.
  SevenZipMaker many;
  // Ten thousand and one empty files exceed the count without giving the scan any data to unpack,
  // so the size budget is not what stops it.
  for (int i = 0; i < 10'001; ++i) many.put("m" + std::to_string(i), "");
  const auto over = scan(many.make("-mx=0"), "many.7z");
  EXPECT_TRUE(over.archive_limits_exceeded);
  EXPECT_EQ(over.level, L::Blocked);
}

TEST(ScanSevenZipSlow, DeclaredSizesOverTheBudgetAreNotDecompressed) {
  NEEDS_7Z_PROGRAM();
  SevenZipMaker maker;
  // 1 GiB plus 16 MiB is above the cap of 1 GiB, so the declared size is over the budget whatever
  // the packed size turns out to be.
  maker.put_zeros("zeros.bin", (1ull << 30) + (16ull << 20));
  const Bytes bomb = maker.make("-mx=1");
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), 1u << 20);
  // The time and memory limits show that the member was refused by its declared size. On Linux
  // ru_maxrss is the peak in KiB, so 16 * 1024 stands for 16 MiB.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto v = scan(bomb, "zeros.7z");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(v.archive_limits_exceeded);
  EXPECT_EQ(v.level, L::Blocked);
  // The peak resident size grew by less than the budget of this attachment (16 MiB).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST(ScanFile, ScannerErrorsAreNotCleanScans) {
  // Too many regular-expression fibers stops the whole scan: no rule reports, not even EICAR.
  auto fibers = compile_rule_text(
      "rule fibers { strings: $r = /a(a|aa|aaa|aaaa){1,200}b/ condition: $r }\n"
      "rule eicar { strings: $e = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!\" condition: $e }",
      0);
  ASSERT_TRUE(fibers);
  // The 64 KiB run of "a" drives the first rule into the error, and the test string after it would
  // match the second rule in a scan that finished. The level is Warn and not Blocked, because no
  // match is reported.
  const Bytes payload = text_bytes(std::string(64u << 10, 'a') + eicar());
  const auto v = scan_file(*fibers, payload, "a.txt", {});
  EXPECT_TRUE(v.scan_error);
  EXPECT_FALSE(v.timed_out);
  EXPECT_EQ(v.level, L::Warn);

  // The rule compares each byte with every byte. On 16 MiB of zeros the comparisons all hold, so
  // neither loop ends early and about 2^48 steps would be needed; the scan can end in time only
  // through its time-out.
  auto slow = compile_rule_text(
      "rule slow { condition: for all i in (0..filesize) : "
      "(for all j in (0..filesize) : (uint8(i) == uint8(j))) }",
      0);
  ASSERT_TRUE(slow);
  const Bytes big(16u << 20, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto t = scan_file(*slow, big, "a.bin", {0, false, std::chrono::seconds(1)});
  // The time-out is one second. Five are allowed because the scanner may notice it late on a busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(t.timed_out);
  EXPECT_FALSE(t.scan_error);
  EXPECT_FALSE(t.contents_inspected);
  EXPECT_EQ(t.level, L::Warn);
}

TEST(PreviewGate, RefusesWhatTheScanCouldNotClear) {
  // Verdicts are built by hand here, which allows the gate to be tested on combinations without
  // finding a file that produces each one.
  const auto verdict = [](C c, L level) {
    ScanVerdict v;
    v.attachment_class = c;
    v.level = level;
    return v;
  };
  // A blocked set is a bit mask with one bit per class, at the position of the class's number.
  const BlockedSet pdf_blocked = 1u << static_cast<unsigned>(C::Pdf);
  // The fields after the verdict are the classes blocked now, the strict setting and the expected
  // answer.
  struct Case {
    const char* name;
    ScanVerdict v;
    BlockedSet blocked;
    bool strict;
    bool refused;
  };
  ScanVerdict matched = verdict(C::Other, L::Normal);
  matched.rule_matches = {"eicar_test_file"};
  ScanVerdict timed_out = verdict(C::Pdf, L::Warn);
  timed_out.timed_out = true;
  // An Office verdict at Warn passes the gate by itself, as a later case shows. The time-out here,
  // and the scanner error below, are what get it refused.
  ScanVerdict office_timed_out = verdict(C::Office, L::Warn);
  office_timed_out.timed_out = true;
  ScanVerdict scan_error = verdict(C::Office, L::Warn);
  scan_error.scan_error = true;
  ScanVerdict unreadable = verdict(C::Archive, L::Warn);
  unreadable.unreadable_members = 1;
  // At Warn the class decides: a PDF is refused, Office files pass, and strict refuses the macro
  // kind while plain Office still passes. The blocked set counts at the time of the call, so a PDF
  // whose verdict is Normal is refused once its class is in the set.
  const std::vector<Case> cases = {
      {"clean text", verdict(C::Other, L::Normal), 0, false, false},
      {"rule match", matched, 0, false, true},
      {"time-out", timed_out, 0, false, true},
      {"time-out of an office package", office_timed_out, 0, false, true},
      {"scanner error", scan_error, 0, false, true},
      {"unreadable member warns", unreadable, 0, false, true},
      {"office at warn", verdict(C::MacroOffice, L::Warn), 0, false, false},
      {"office at warn, strict", verdict(C::MacroOffice, L::Warn), 0, true, true},
      {"plain office at warn, strict", verdict(C::Office, L::Warn), 0, true, false},
      {"office blocked", verdict(C::Office, L::Blocked), 0, false, true},
      {"pdf at warn", verdict(C::Pdf, L::Warn), 0, false, true},
      {"pdf blocked now", verdict(C::Pdf, L::Normal), pdf_blocked, false, true},
      {"image", verdict(C::Image, L::Normal), pdf_blocked, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_refused(c.v, c.blocked, c.strict), c.refused) << c.name;
  }
  // A real scanner error, end to end.
  auto fibers = compile_rule_text(
      "rule fibers { strings: $r = /a(a|aa|aaa|aaaa){1,200}b/ condition: $r }", 0);
  ASSERT_TRUE(fibers);
  // The .docx name gives the failed scan the best chance of passing as an Office file at Warn; it
  // must be refused all the same.
  EXPECT_TRUE(preview_refused(scan_file(*fibers, Bytes(64u << 10, 'a'), "a.docx", {}), 0, false));
}

TEST(ScanFile, DigestsAndDigestLists) {
  // The digest is SHA-256, whose known value for "abc" begins with BA and ends with AD.
  const auto d = attachment_digest(text_bytes("abc"));
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[31], 0xAD);
  // A list is a row of 32-byte digests, at most 4,096 of them. 64 bytes give 2 and 131,072 give
  // 4,096; 131,104 would be 4,097 and is refused. Lengths that are not a multiple of 32 are
  // refused, while an empty list is valid and has none.
  const struct {
    std::size_t length;
    std::optional<std::size_t> digests;
  } cases[] = {{0, 0},
               {64, 2},
               {65, std::nullopt},
               {131'072, 4'096},
               {131'104, std::nullopt},
               {31, std::nullopt}};
  for (const auto& c : cases) {
    Bytes list(c.length);
    // Each byte holds its own position modulo 256, so the second digest must start with 32. That
    // shows where the list was cut.
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint8_t>(i);
    const auto parsed = parse_digest_list(list);
    ASSERT_EQ(parsed.has_value(), c.digests.has_value()) << c.length;
    if (!parsed) continue;
    EXPECT_EQ(parsed->size(), *c.digests);
    if (parsed->size() > 1) {
      EXPECT_EQ((*parsed)[1][0], 32);
    }
  }
}

// Answers from a fixed list and counts the questions.
class FixedLookup final : public DigestLookup {
 public:
  // The four bytes it is asked with are ignored, so the answer can hold digests unrelated to the
  // question and the caller has to compare them in full. An empty optional stands for a look-up
  // that gave no answer.
  std::optional<std::vector<Digest>> listed(std::span<const std::uint8_t, 4>) override {
    ++asked;
    return answer;
  }
  std::optional<std::vector<Digest>> answer;
  std::atomic<int> asked{0};
};

// Captures the log of a test and uninstalls it at the end. Create it before the rule state, or the
// event for the built-in pack is missed.
class CapturedLog {
 public:
  CapturedLog() : layer_(std::make_shared<log::CaptureLayer>()) {
    log::replace(log::Filter::level(log::Level::Info), {layer_});
  }
  ~CapturedLog() { log::uninstall(); }
  std::vector<log::CaptureLayer::Record> named(std::string_view e) const {
    return layer_->named(e);
  }

 private:
  std::shared_ptr<log::CaptureLayer> layer_;
};

using Installed = std::expected<std::uint64_t, proto::ErrorKind>;

// The rule text is the same for every version, so the number is the one thing that differs when
// packs compete.
CompiledRules pack_at(std::uint64_t version) {
  auto r = compile_rule_text("rule newer { strings: $a = \"newer-pack\" condition: $a }", version);
  EXPECT_TRUE(r);
  return *r;
}

TEST(RuleState, StartsWithTheBuiltinPackAndOnlyMovesForward) {
  CapturedLog events;
  auto state = new_rule_state(nullptr);
  ASSERT_EQ(state->installed_version(), std::optional<std::uint64_t>(0));
  const MessageId id{1};
  // Leaves one cached verdict behind, so that the lines below can tell whether an install emptied
  // the cache.
  ASSERT_TRUE(scan_attachment_cached(*state, id, 0, text_bytes("hello"), "a.txt", {}));
  EXPECT_EQ(state->cache_size(), 1u);

  EXPECT_EQ(state->install_compiled(pack_at(0)).error(), proto::ErrorKind::AlreadyInitialized);
  // A refused install must leave the cache alone, since its verdicts still belong to the pack in
  // force. The successful one below empties it, because those verdicts came from older rules.
  EXPECT_EQ(state->cache_size(), 1u);
  // Holds the built-in pack as a running scan would, before newer ones replace it.
  const auto running = state->current();
  EXPECT_EQ(state->install_compiled(pack_at(2)), Installed(2));
  EXPECT_EQ(state->cache_size(), 0u);
  EXPECT_EQ(state->install_compiled(pack_at(2)).error(), proto::ErrorKind::AlreadyInitialized);
  EXPECT_EQ(state->install_compiled(pack_at(1)).error(), proto::ErrorKind::AlreadyInitialized);
  EXPECT_EQ(state->install_compiled(pack_at(3)), Installed(3));

  // A scan that took the built-in pack keeps it across the swaps.
  EXPECT_EQ(running->version, 0u);
  EXPECT_EQ(scan_file(running->rules, text_bytes(eicar()), "a.txt", {}).rule_matches,
            std::vector<std::string>{"eicar_test_file"});
  // Same message and index as the first scan but other content. The cache key does not include the
  // content, so a verdict left from before the installs would be returned here and "newer" would
  // be absent.
  const auto now = scan_attachment_cached(*state, id, 0, text_bytes("newer-pack"), "a.txt", {});
  EXPECT_EQ(now->rule_matches, std::vector<std::string>{"newer"});

  const auto installed = events.named("scan_rules_installed");
  // Three events: version 0 when the state was made, then 2 and 3. The refused installs log
  // nothing.
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"version", "2"}}));
  EXPECT_EQ(installed[1].level, log::Level::Info);
}

TEST(RuleState, WithoutAPackAnyVersionInstallsAndNothingIsScanned) {
  RuleState state(nullptr);
  EXPECT_FALSE(state.installed_version());
  // Without rules there is no verdict at all, rather than one that looks harmless, and nothing is
  // cached that could outlive the first install.
  EXPECT_FALSE(scan_attachment_cached(state, MessageId{}, 0, text_bytes("x"), "a.txt", {}));
  EXPECT_EQ(state.cache_size(), 0u);
  EXPECT_EQ(state.install_compiled(pack_at(0)), Installed(0));
}

TEST(RuleState, RacingInstallsNeverGoBack) {
  const CompiledRules five = pack_at(5);
  const CompiledRules six = pack_at(6);
  // Both orders must end at 6: either 5 is replaced by 6, or 6 goes first and 5 is refused. Many
  // rounds with a fresh state give the two threads a chance to overlap; the packs are compiled
  // once, outside the loop.
  for (int round = 0; round < 200; ++round) {
    RuleState state(nullptr);
    std::thread a([&] { (void)state.install_compiled(five); });
    std::thread b([&] { (void)state.install_compiled(six); });
    a.join();
    b.join();
    ASSERT_EQ(state.installed_version(), std::optional<std::uint64_t>(6)) << round;
  }
}

TEST(RuleState, CacheAndReputation) {
  auto lookup = std::make_shared<FixedLookup>();
  auto state = new_rule_state(lookup);
  const Bytes content = text_bytes("quarterly figures");
  const MessageId id{7};
  const auto scan_it = [&](std::uint64_t index) {
    return scan_attachment_cached(*state, id, index, content, "figures.txt", {});
  };

  // The source is present but not switched on, so the scan asks nothing and no reputation is
  // recorded.
  ASSERT_TRUE(scan_it(0));
  EXPECT_EQ(attachment_reputation(*state, id, 0), std::nullopt);
  EXPECT_EQ(lookup->asked, 0);

  state->set_extra_source_enabled(true);
  // The key says whether the look-up was used, so the entry from the first scan does not answer
  // here. The attachment has to be scanned again before there is a reputation.
  EXPECT_EQ(attachment_reputation(*state, id, 0), std::nullopt);
  // The matching digest comes second, so the whole answer has to be searched. A listed digest
  // gives reputation 2 and blocks the file although no rule matched.
  lookup->answer = std::vector<Digest>{Digest{}, attachment_digest(content)};
  EXPECT_EQ(scan_it(0)->level, L::Blocked);
  EXPECT_EQ(attachment_reputation(*state, id, 0), std::optional<std::uint8_t>(2));
  // The same attachment now has two entries, one made without the look-up and one with it.
  EXPECT_EQ(state->cache_size(), 2u);
  // A hit asks nothing and scans nothing.
  EXPECT_EQ(scan_it(0)->level, L::Blocked);
  EXPECT_EQ(lookup->asked, 1);

  Digest near = attachment_digest(content);
  // The digests differ in one bit of the last byte and agree in the first four, so a comparison of
  // the short prefix alone would wrongly block the file.
  near[31] ^= 1;
  lookup->answer = std::vector<Digest>{near};
  EXPECT_EQ(scan_it(1)->level, L::Normal);
  EXPECT_EQ(attachment_reputation(*state, id, 1), std::optional<std::uint8_t>(1));
  // An answer of more than 4,096 digests is not used: the digest is in it, yet the result is 1.
  // With exactly 4,096 it counts and gives 2.
  lookup->answer = std::vector<Digest>(4'097, attachment_digest(content));
  EXPECT_EQ(reputation_verdict(attachment_digest(content), *lookup), 1);
  lookup->answer = std::vector<Digest>(4'096, attachment_digest(content));
  EXPECT_EQ(reputation_verdict(attachment_digest(content), *lookup), 2);
  // No answer is kept apart from "not listed": the result is kReputationNotLooked and not 1.
  lookup->answer.reset();
  EXPECT_EQ(reputation_verdict(attachment_digest(content), *lookup), kReputationNotLooked);

  // With the source switched off no reputation is given, even though the earlier scan of this
  // attachment found it listed.
  state->set_extra_source_enabled(false);
  EXPECT_EQ(attachment_reputation(*state, id, 0), std::nullopt);

  // The 2,049th entry empties the cache first.
  for (std::uint64_t i = state->cache_size(); i < kScanCacheCapacity; ++i) {
    state->cache_put(ScanCacheKey{MessageId{9}, i, false}, ScanCacheEntry{});
  }
  EXPECT_EQ(state->cache_size(), kScanCacheCapacity);
  // Index 5 was not scanned before, so it needs a new entry. The full cache is emptied and this
  // one entry remains.
  ASSERT_TRUE(scan_it(5));
  EXPECT_EQ(state->cache_size(), 1u);
}

// A source handed over, taken away and switched while scans run: each scan uses the one source
// it took (a listed digest is blocked exactly when its entry was made with the look-up), and a
// state made without a source gets one later.
TEST(RuleState, SourceHandedOverWhileScanning) {
  auto state = new_rule_state(nullptr);
  const Bytes content = text_bytes("a listed attachment");
  auto lookup = std::make_shared<FixedLookup>();
  lookup->answer = std::vector<Digest>{attachment_digest(content)};
  EXPECT_FALSE(state->extra_source_active());
  state->set_extra_source_enabled(true);
  // Switching the source on is not enough; it is active when it is both present and enabled.
  EXPECT_FALSE(state->extra_source_active());

  std::atomic<bool> stop{false};
  // The two settings change at different rates, so combinations vary: in six rounds, rounds 1 and
  // 5 end with a source that is present and enabled, and round 3 has one that is switched off.
  std::thread switcher([&] {
    for (int round = 0; !stop.load(); ++round) {
      state->set_extra_source(round % 2 ? lookup : nullptr);
      state->set_extra_source_enabled(round % 3 != 0);
    }
  });
  // A new index each time forces a real scan, since a cached verdict would not show which source
  // was in use. The 400 entries stay far below the cache's capacity.
  for (std::uint64_t i = 0; i < 400; ++i) {
    const auto verdict = scan_attachment_cached(*state, MessageId{3}, i, content, "a.txt", {});
    ASSERT_TRUE(verdict);
    // The entry's key records whether the scan used the look-up. If a scan read the setting twice,
    // once for the key and once for the check, the level and the key could disagree.
    const bool with_lookup = state->cache_get({MessageId{3}, i, true}).has_value();
    EXPECT_EQ(verdict->level, with_lookup ? L::Blocked : L::Normal) << i;
  }
  stop.store(true);
  switcher.join();
  // Set after the join, when no other thread can change it, so the outcome is fixed. The new
  // message id makes this a fresh scan.
  state->set_extra_source(lookup);
  state->set_extra_source_enabled(true);
  EXPECT_TRUE(state->extra_source_active());
  EXPECT_EQ(scan_attachment_cached(*state, MessageId{4}, 0, content, "a.txt", {})->level,
            L::Blocked);
}

}  // namespace
}  // namespace vantrel::scan::rules
