/*
 * Drives the master.key file through its encoder, decoder, reader and writer, in both of its
 * forms: a legacy key name with one wrap, and an unlock file with slots. The table test works on
 * bytes in memory, and the later tests go through a scratch folder. Crash behaviour is covered
 * from two sides: forked writers are killed at random moments and the surviving file is matched to
 * a known version, and a system call trace shows the order of flushes and rename. That order is
 * what lets a reader find either the old or the new file whole.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "chip_fixture.hpp"
#include "unlock_fixture.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

using namespace testing;
using Kind = PlatformKeyError::Kind;

// The master key inside is random and not kept, so this wrap serves for encoding checks and not
// for unwrapping. The small Argon2id cost keeps it quick.
MasterKeyWrap passphrase_wrap() {
  return *wrap_master_key_passphrase(std::vector<std::uint8_t>{'p', 'w'}, KdfParams{64, 1, 1},
                                     *crypto::random_key32());
}

// The result is one length byte, the name, then the encoded wrap. Tests below patch it by offset:
// the name starts at index 1.
std::vector<std::uint8_t> legacy_bytes(const std::string& name, const MasterKeyWrap& wrap) {
  return *encode_legacy_key_file({name, wrap});
}

void write_raw(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(MasterKeyFile, FormCases) {
  const MasterKeyWrap chip = sample_chip_wrap();
  const MasterKeyWrap pass = passphrase_wrap();
  const PlatformKeyError keyring = PlatformKeyError::malformed("keyring");
  // 3 + 252 = 255 characters, so the length byte is 0xFF, the same first byte as an unlock file.
  // The name goes on with 'a', 'b', 'c' where the unlock file has 'V', 'U', 'K', so the decoder
  // has to look past byte 0 to tell the forms apart.
  const std::string long_name = std::string("abc") + std::string(252, 'x');
  const auto unlock =
      encode_unlock_file(sealed_file({password_slot(1), security_key_slot(2, 2)}).file);
  ASSERT_TRUE(unlock.has_value());

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // The values 0 and 1 are also compared with the variant index of MasterKeyFile, so reordering
    // its alternatives breaks the table.
    int form;  // 0 legacy, 1 unlock file, -1 refused
    std::optional<PlatformKeyError> error;
  };
  // Byte 0 is the name's length, so the two patched bytes are the first of the name. 0xC3 opens a
  // two-byte UTF-8 sequence and 0x28 is not a continuation byte, while length and wrap stay valid.
  std::vector<std::uint8_t> bad_utf8 = legacy_bytes("acct-1", chip);
  bad_utf8[1] = 0xC3;
  bad_utf8[2] = 0x28;
  const Case cases[] = {
      {"legacy, chip wrap", legacy_bytes("acct-0011aabbccddeeff", chip), 0, std::nullopt},
      {"legacy, passphrase wrap", legacy_bytes("acct-0011aabbccddeeff", pass), 0, std::nullopt},
      {"legacy, empty name", legacy_bytes("", pass), 0, std::nullopt},
      {"legacy whose first byte is 0xFF", legacy_bytes(long_name, chip), 0, std::nullopt},
      {"unlock file", *unlock, 1, std::nullopt},
      {"empty", {}, -1, keyring},
      {"name longer than the file", std::vector<std::uint8_t>{9, 'a', 'b'}, -1, keyring},
      {"name not UTF-8", bad_utf8, -1, keyring},
      {"no wrap after the name", std::vector<std::uint8_t>{1, 'a'}, -1,
       PlatformKeyError::malformed("wrapped master key")},
      {"0xFF 'V' 'U' 'K' but version 2",
       [&] {
         // The marker takes indexes 0 to 3, so index 4 is the version. The lambda changes its own
         // copy and leaves the accepted case intact.
         auto b = *unlock;
         b[4] = 2;
         return b;
       }(),
       -1, keyring},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_master_key_file(c.bytes);
    if (c.form < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << platform_key_error_message(r.error());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << platform_key_error_message(r.error());
    EXPECT_EQ(static_cast<int>(r->index()), c.form);
    // Encoding must give back the exact input, so a decoder that dropped or normalised a field
    // would fail here even though it accepted the file.
    EXPECT_EQ(*encode_master_key_file(*r), c.bytes);
  }
  // The length has one byte, so 255 is the longest name and 256 is refused instead of being cut or
  // wrapped to 0.
  EXPECT_EQ(encode_legacy_key_file({std::string(256, 'a'), chip}).error(), keyring);
}

TEST(MasterKeyFile, ReadAndWrite) {
  ScratchDir dir;
  const auto master = dir.path() / kMasterKeyFileName;
  // A missing file has its own error kind, so a caller can tell a first run from a damaged file,
  // which is reported as malformed.
  EXPECT_EQ(read_master_key_file(dir.path()).error().kind, Kind::NotFound);

  const auto legacy = legacy_bytes("acct-0011aabbccddeeff", sample_chip_wrap());
  ASSERT_TRUE(write_master_key_file(dir.path(), legacy).has_value());
  // The mask leaves only the read, write and execute bits. The expected mode is 0600: the owner
  // reads and writes, and nobody else has access.
  EXPECT_EQ(std::filesystem::status(master).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto read = read_master_key_file(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*encode_master_key_file(*read), legacy);

  // The switch to the unlock file; a leftover master.tmp from a crash is cleared first.
  write_raw(dir.path() / kMasterKeyTempName, {1, 2, 3});
  const auto unlock = *encode_unlock_file(sealed_file({platform_slot(4)}).file);
  ASSERT_TRUE(write_master_key_file(dir.path(), unlock).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kMasterKeyTempName));
  EXPECT_EQ(*encode_master_key_file(*read_master_key_file(dir.path())), unlock);

  // Bytes that would not read back are refused and the file stays.
  EXPECT_EQ(write_master_key_file(dir.path(), std::vector<std::uint8_t>{}).error(),
            PlatformKeyError::malformed("keyring"));
  // The refusal has to come before master.key is replaced, so the earlier unlock file must still
  // read back byte for byte.
  EXPECT_EQ(*encode_master_key_file(*read_master_key_file(dir.path())), unlock);

  // A folder that cannot be written: the error, and the old file unchanged.
  const std::filesystem::path missing = dir.path() / "no-such-folder";
  // The error carries the name of the failed step and the errno value, here ENOENT because the
  // folder does not exist.
  auto failed = write_master_key_file(missing, unlock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::PlatformCall);
  EXPECT_EQ(failed.error().call, "write master.key");
  EXPECT_EQ(failed.error().status, static_cast<std::uint32_t>(ENOENT));

  // Reading never writes, and an oversized file is refused after 65,537 bytes.
  auto big = unlock;
  // The start is still a proper unlock file and only zeros follow, so a reader that stopped at the
  // end of the slots would accept it. It is refused as a whole.
  big.resize(70000, 0);
  write_raw(master, big);
  // Time, size and the absence of master.tmp are compared after the failed read, to show that the
  // reader does not repair, cut or replace a file it refuses.
  const auto before = std::filesystem::last_write_time(master);
  EXPECT_EQ(read_master_key_file(dir.path()).error(), PlatformKeyError::malformed("keyring"));
  EXPECT_EQ(std::filesystem::last_write_time(master), before);
  EXPECT_EQ(std::filesystem::file_size(master), 70000u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kMasterKeyTempName));
}

// Version k of the file: one of a few templates, with k written where the parent can read it
// back (the PRF seed of an unlock file, the key name of a legacy one).
class Versions {
 public:
  Versions() {
    legacy_ = legacy_bytes("acct-0000000000000000", sample_chip_wrap());
    // Gives four templates with 1, 6, 11 and 16 slots. Their lengths differ, so successive
    // versions often change the file's size, and leftovers of a longer version would show.
    for (int slots = 1; slots <= 16; slots += 5) {
      std::vector<UnlockSlot> list;
      for (int i = 0; i < slots; ++i)
        list.push_back(
            security_key_slot(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)));
      unlock_.push_back(*encode_unlock_file(sealed_file(list).file));
    }
  }
  // The same k gives the same bytes in parent and child, which lets the parent rebuild what the
  // child wrote. For k = 1,000,000 the remainder by 5 is 0 and the legacy form is used; for
  // 1,000,001 it is 1, and 1,000,001 % 4 = 1 picks the template with 6 slots.
  std::vector<std::uint8_t> bytes(std::uint64_t k) const {
    if (k % 5 == 0) {
      auto b = legacy_;
      // Sixteen digits and the terminator of snprintf; only the digits are copied. Offset 6 is the
      // length byte plus the five characters of "acct-", and the digits replace sixteen zeros, so
      // the name's length byte stays right.
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(k));
      std::copy(hex, hex + 16, b.begin() + 6);
      return b;
    }
    auto b = unlock_[k % unlock_.size()];
    // Writes k low byte first at offsets 7 to 14, where the PRF seed begins. version_of reads the
    // first eight seed bytes in the same order, so the two must change together.
    for (int i = 0; i < 8; ++i) b[7 + i] = static_cast<std::uint8_t>(k >> (8 * i));
    return b;
  }
  // The inverse of bytes() for a decoded file. A legacy name is parsed as hexadecimal after its
  // five-character prefix, so "acct-00000000000f4240" gives 1,000,000.
  static std::uint64_t version_of(const MasterKeyFile& f) {
    if (const auto* legacy = std::get_if<LegacyKeyFile>(&f))
      return std::stoull(legacy->key_name.substr(5), nullptr, 16);
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
      k |= static_cast<std::uint64_t>(std::get<UnlockFile>(f).prf_seed[i]) << (8 * i);
    return k;
  }

 private:
  std::vector<std::uint8_t> legacy_;
  std::vector<std::vector<std::uint8_t>> unlock_;
};

TEST(MasterKeyFile, KilledWritersAlwaysLeaveAWrittenVersion) {
  ScratchDir dir;
  const Versions versions;
  // Puts a complete file in place before the first kill, and its number is the starting lower
  // bound for the versions found later.
  ASSERT_TRUE(write_master_key_file(dir.path(), versions.bytes(1)).has_value());
  std::uint64_t current = 1;
  // The fixed seed repeats the same delays on each run; where the kill lands in the writer still
  // depends on scheduling.
  std::mt19937 rng(20261219);
  for (int round = 1; round <= 60; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each round counts from its own million, so a version found after round 3 that is below
    // 3,000,000 would be left from an earlier round.
    const std::uint64_t base = static_cast<std::uint64_t>(round) * 1000000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit or the signal. Returning from here would run the rest
    // of the tests a second time in the forked process.
    if (child == 0) {
      ::close(fds[0]);
      for (std::uint64_t k = base;; ++k) {
        // The number is sent only after the write has succeeded, so the reports trail the file by
        // at most one version. A pipe takes eight bytes in one piece, so the parent does not see
        // half a number.
        if (!write_master_key_file(dir.path(), versions.bytes(k))) ::_exit(3);
        if (::write(fds[1], &k, sizeof k) != sizeof k) ::_exit(4);
      }
    }
    ::close(fds[1]);
    std::uint64_t reported = 0;
    // Blocks until the child has finished one write, so the kill cannot come before this round has
    // put its first version in place.
    ASSERT_EQ(::read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that left by itself with code 3 or 4 was not ended by the signal, and is caught here
    // with its code.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
    // Drains the reports still in the pipe and keeps the last. The loop ends because both write
    // ends are gone: the parent closed its own after the fork, and the child's closed when it
    // died.
    for (std::uint64_t k; ::read(fds[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k);)
      reported = k;
    ::close(fds[0]);

    auto file = read_master_key_file(dir.path());
    ASSERT_TRUE(file.has_value()) << "round " << round << ": "
                                  << platform_key_error_message(file.error());
    const std::uint64_t k = Versions::version_of(*file);
    // The last version the writer reported, or the one it was writing when killed.
    EXPECT_TRUE(k == reported || k == reported + 1)
        << "round " << round << ": found " << k << ", reported " << reported;
    // A number alone could come from a torn file, so the whole content is compared with the bytes
    // rebuilt for that version.
    EXPECT_EQ(*encode_master_key_file(*file), versions.bytes(k));
    // Versions may not go backwards from one round to the next.
    EXPECT_GE(k, current);
    current = k;
  }
}

TEST(MasterKeyFile, WriteFlushesBeforeRenameAndFlushesTheFolderAfter) {
  // Without strace the test is skipped on a developer's machine but fails in CI, so the check
  // cannot silently drop out there.
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    if (vantrel::testing::in_ci()) FAIL() << "strace is not installed";
    GTEST_SKIP() << "strace is not installed";
  }
  ScratchDir dir;
  const auto bytes_file = dir.path() / "bytes";
  write_raw(bytes_file, legacy_bytes("acct-1", sample_chip_wrap()));
  const auto log = dir.path() / "trace";
  // The leak checker of a sanitizer build cannot run under ptrace.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -o '" + log.string() +
                          "' -e trace=openat,write,fsync,rename,renameat2,unlink '" +
                          vantrel::testing::beside_test(VANTREL_WRITE_MASTER_KEY) + "' '" +
                          dir.path().string() + "' '" + bytes_file.string() + "'";
  // strace ends with the traced program's exit status, so zero also means that the helper wrote
  // the file.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(std::filesystem::exists(dir.path() / kMasterKeyFileName));

  const std::string tmp = (dir.path() / kMasterKeyTempName).string();
  const std::string key = (dir.path() / kMasterKeyFileName).string();
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Returns lines.size() when nothing matches, and a search that starts there returns it again.
  // One missing step therefore makes the next index equal, and a strict comparison below fails.
  auto find = [&lines](std::size_t from, const std::function<bool(const std::string&)>& match) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) return i;
    }
    return lines.size();
  };
  auto has = [](const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
  };
  // strace ends a line with the result, so "... = 5" yields "5", which is then looked for as the
  // descriptor of later calls.
  auto fd_of = [](const std::string& line) { return line.substr(line.rfind("= ") + 2); };

  const std::size_t unlink_at =
      find(0, [&](const std::string& l) { return has(l, "unlink(\"" + tmp + "\""); });
  const std::size_t create_at = find(unlink_at, [&](const std::string& l) {
    return has(l, "openat(") && has(l, "\"" + tmp + "\"") && has(l, "O_CREAT");
  });
  // Stops the test here, because the next line indexes lines with this value.
  ASSERT_LT(create_at, lines.size()) << "master.tmp was never created";
  const std::string fd = fd_of(lines[create_at]);
  // The comma after the number keeps descriptor 3 from matching 30.
  const std::size_t write_at =
      find(create_at, [&](const std::string& l) { return has(l, "write(" + fd + ","); });
  const std::size_t fsync_at =
      find(write_at, [&](const std::string& l) { return has(l, "fsync(" + fd + ")"); });
  // The bare word matches rename as well as renameat2; both quoted paths must be on the line.
  const std::size_t rename_at = find(fsync_at, [&](const std::string& l) {
    return has(l, "rename") && has(l, "\"" + tmp + "\"") && has(l, "\"" + key + "\"");
  });
  const std::size_t folder_at = find(rename_at, [&](const std::string& l) {
    return has(l, "openat(") && has(l, "\"" + dir.path().string() + "\"") && has(l, "O_DIRECTORY");
  });
  ASSERT_LT(folder_at, lines.size()) << "the folder was never opened after the rename";
  const std::size_t folder_fsync_at = find(folder_at, [&](const std::string& l) {
    return has(l, "fsync(" + fd_of(lines[folder_at]) + ")");
  });
  EXPECT_LT(unlink_at, create_at);
  EXPECT_LT(write_at, fsync_at);
  // If the rename could reach the disk before the data, a power cut might leave master.key empty
  // or short. The later fsync of the folder makes the rename itself last.
  EXPECT_LT(fsync_at, rename_at);
  EXPECT_LT(folder_fsync_at, lines.size()) << "the folder was never flushed";
}

}  // namespace
}  // namespace vantrel::platform
