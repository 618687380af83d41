/*
 * Checks the rules for received attachments, from rating their risk and cleaning their names to
 * writing, marking and sweeping the files on disk. The rating and naming tests are plain tables;
 * the others work in scratch directories and read back contents, permission bits and extended
 * attributes. Some change state of the whole process, such as an environment variable, a signal
 * handler or a resource limit, and put it back afterwards. The test that needs a mount of its own
 * does its work in a forked child and reports through the exit status.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "shell/shell_fixture.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/shell/mail/attachment_files.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using api::AttachmentPurpose;
using api::AttachmentRisk;
using testing::ScratchDir;

std::string read_all(const fs::path& p) {
  // A file that can't be opened reads as an empty text, so compare with content that isn't empty.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> zone_attribute(const fs::path& p) {
  char buf[64];
  const auto n = ::getxattr(p.c_str(), kZoneIdentifierAttribute.data(), buf, sizeof buf);
  // Absent attributes, missing files and values longer than the buffer all end up as nullopt; the
  // callers only ask whether the expected mark is there.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the nine permission bits and drops the file type.
  return st.st_mode & 0777;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  // The span only borrows the text, so the text must outlive the call it is passed to.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MailAttachments, ReleaseTable) {
  // Each variant below copies the clean facts and changes only what its row is about, so the
  // expected level can be traced to that change.
  ipc::ScanFacts clean;
  clean.scanned = clean.complete = true;
  ipc::ScanFacts archive = clean;  // an archive the scan did not finish
  archive.content_class = ipc::ContentClass::Archive;
  archive.complete = false;
  ipc::ScanFacts warned = clean;
  warned.verdict = ipc::ScanVerdict::Warn;
  ipc::ScanFacts blocked = clean;
  blocked.rule_matches = {"rule-7"};
  const struct {
    const char* what;
    ipc::ScanFacts facts;
    const char* name;
    AttachmentRisk level;
  } levels[] = {
      {"clean", clean, "notes.txt", AttachmentRisk::Clean},
      {"unverified archive", archive, "bundle.zip", AttachmentRisk::Unverified},
      {"warned", warned, "notes.txt", AttachmentRisk::Warned},
      {"executable by name only", clean, "setup.exe", AttachmentRisk::DangerousType},
      // The safe name counts too: a trailing dot hides the extension from the stored name.
      {"executable by safe name", clean, "setup.exe.", AttachmentRisk::DangerousType},
      {"blocked", blocked, "notes.txt", AttachmentRisk::Blocked},
  };
  for (const auto& c : levels) {
    const auto level = api::attachment_risk_both(c.facts, c.name);
    EXPECT_EQ(level, c.level) << c.what;
    for (bool ack : {false, true}) {
      // The expectation leans on the numeric order of the risk levels. 1 is released without a
      // question, 2 and 3 can be opened or saved once acknowledged, 4 can only be saved and only
      // when acknowledged, and anything higher is refused either way. Renumbering the levels would
      // break this.
      const int n = static_cast<int>(level);
      const bool open_expected = n == 1 || (n <= 3 && ack);
      const bool save_expected = n == 1 || (n <= 4 && ack);
      EXPECT_EQ(api::attachment_released(level, AttachmentPurpose::Open, ack), open_expected)
          << c.what << " ack " << ack;
      EXPECT_EQ(api::attachment_released(level, AttachmentPurpose::Save, ack), save_expected)
          << c.what << " ack " << ack;
    }
  }
}

TEST(MailAttachments, SafeFileNames) {
  const std::string long_name = std::string(300 - 4, 'x') + ".pdf";
  // Reserved device names are matched without regard to case and up to the first dot, and the
  // original spelling stays behind the added underscore. The literal with the direction mark is
  // split because the hex escape would otherwise swallow the "fd" that follows it.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a/b\\c.txt", "c.txt"},
      {"C:\\Users\\ann\\report.pdf", "report.pdf"},
      {"con.txt", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"CoNoUt$.tar.gz", "_CoNoUt$.tar.gz"},
      {"conin$", "_conin$"},
      {"console.txt", "console.txt"},  // only the whole stem is reserved
      {"com10.txt", "com10.txt"},
      {"invoice\xE2\x80\xAE"
       "fdp.exe",
       "invoicefdp.exe"},  // U+202E dropped
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"  .hidden. ", "hidden"},
      {"", "attachment"},
      {"...", "attachment"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::safe_file_name(c.in), c.out) << c.in;
  const auto cut = api::safe_file_name(long_name);
  // 300 bytes come down to 200 with the extension kept, which leaves 196 for the stem.
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".pdf"));

  // Past 16 bytes the text after the last dot is no extension: the name is simply cut.
  const auto long_tail = api::safe_file_name(std::string(279, 'y') + "." + std::string(20, 'e'));
  EXPECT_EQ(long_tail, std::string(200, 'y'));
  // A tail of exactly 16 still counts: with its dot it takes 17 bytes, and 200 - 17 = 183 remain
  // for the stem.
  const auto sixteen = api::safe_file_name(std::string(283, 'y') + "." + std::string(16, 'e'));
  EXPECT_EQ(sixteen, std::string(183, 'y') + "." + std::string(16, 'e'));
  // Dots and spaces the cut leaves at the end of the stem go before the extension is put back.
  const auto dotted =
      api::safe_file_name(std::string(194, 'z') + " ..  " + std::string(100, 'q') + ".txt");
  // The stem may have 196 bytes, so the cut falls after 194 letters, a space and a dot. Those last
  // two are stripped, and the result has 198 bytes.
  EXPECT_EQ(dotted, std::string(194, 'z') + ".txt");
  // A cut never splits a character: after one 'a', 200 bytes fall inside a two-byte 'é'.
  std::string accents = "a";
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const auto wide = api::safe_file_name(accents);
  // 1 + 99 * 2 = 199; the next character would end at byte 201, so it is left out whole.
  EXPECT_EQ(wide.size(), 199u);
}

TEST(MailAttachments, OpenedCopiesArePrivateAndMarked) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "cache" / "opened-attachments";
  // Neither the folder nor its parent exists yet, so the call has to create both.
  auto a = write_opened_copy(folder, "report.pdf", bytes_of("first"));
  auto b = write_opened_copy(folder, "report.pdf", bytes_of("second"));
  ASSERT_TRUE(a && b);
  // Two files of the same name each get a directory of their own, so the second doesn't overwrite
  // the first and both keep the name the user knows.
  EXPECT_NE(a->parent_path(), b->parent_path());
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const auto& copy : {*a, *b}) {
    EXPECT_EQ(copy.filename(), "report.pdf");
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(zone_attribute(copy), std::string(kZoneIdentifier));
    // The mark must be an attribute of the file, not a second file beside it with the stream name
    // in its own name.
    EXPECT_FALSE(fs::exists(copy.string() + ":Zone.Identifier"));
  }
  EXPECT_EQ(read_all(*b), "second");
  EXPECT_EQ(kZoneIdentifier.size(), 26u);
}

TEST(MailAttachments, SweepByAge) {
  ScratchDir dir;
  const fs::path folder = dir.path();
  const auto now = fs::file_time_type::clock::now();
  // Directories stand in for the opened copies here, since each copy lives in one.
  for (const char* name : {"old", "future", "fresh"}) fs::create_directory(folder / name);
  fs::last_write_time(folder / "old", now - std::chrono::minutes(60));
  fs::last_write_time(folder / "future", now + std::chrono::minutes(10));
  sweep_opened_attachments(folder, kOpenedCopyMaxAgeSecs);
  EXPECT_FALSE(fs::exists(folder / "old"));
  // A time ahead of the clock has no sensible age; such an entry is removed rather than kept until
  // the clock catches up.
  EXPECT_FALSE(fs::exists(folder / "future"));
  EXPECT_TRUE(fs::exists(folder / "fresh"));
  sweep_opened_attachments(dir.path() / "missing", 0);  // nothing to list: no failure
}

TEST(MailAttachments, StartupHookEmptiesTheFolder) {
  ScratchDir dir;
  const char* before = std::getenv("XDG_CACHE_HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  auto folder = opened_attachments_dir("vantrel-test");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path() / "vantrel-test" / "opened-attachments");
  ASSERT_TRUE(write_opened_copy(*folder, "a.txt", bytes_of("a")));
  startup_sweep_hook("vantrel-test");
  // The hook may still be working when it returns, so the result is polled. The file was written a
  // moment ago, so the startup sweep goes by no minimum age. The folder itself has to remain, as
  // is_empty would throw without it.
  EXPECT_TRUE(vantrel::testing::eventually([&] { return fs::is_empty(*folder); }));
  // A variable that was unset must become unset again, not empty.
  if (before != nullptr) {
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

TEST(MailAttachments, FailedWriteKeepsTheOldFile) {
  ScratchDir dir;
  const fs::path target = dir.path() / "saved.bin";
  ASSERT_TRUE(mark_of_the_web(target, bytes_of("old content"), 0644));
  // A file size limit makes the write of the new content fail half way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the code under test can handle.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process can raise it again without privileges. 4,096
  // bytes is far below the 100,000 to be written, so the failure comes after part of the data.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(100'000, 'n');
  const auto r = mark_of_the_web(target, bytes_of(big), 0644);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // Checked only after the limit and the handler are back, so that the test's own output isn't
  // affected by them.
  EXPECT_FALSE(r);
  EXPECT_EQ(read_all(target), "old content");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

TEST(MailAttachments, UnmarkableFileSystemStillWrites) {
  // ramfs keeps no user attributes: a child in a mount namespace of its own writes there.
  ScratchDir dir;
  // The child has its own copy of the process state, so neither the mount nor the replaced log
  // setup reaches the other tests. It leaves with _exit, which skips the exit handlers and output
  // buffers inherited from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: first a namespace of its own, then all mounts made private so that
    // nothing propagates back, then ramfs over the scratch directory. Exit status 77 stands for
    // "couldn't be set up", apart from 1 for a failed check.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ramfs", dir.path().c_str(), "ramfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    auto layer = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer});
    const fs::path file = dir.path() / "copy.txt";
    const bool written = mark_of_the_web(file, bytes_of("x"), 0600).has_value();
    const bool unmarked = !zone_attribute(file).has_value();
    // The missing mark must not fail the write, but it has to be logged, and exactly once.
    const bool logged = layer->named("attachment_mark_failed").size() == 1;
    ::_exit(written && unmarked && logged && read_all(file) == "x" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    // On a CI machine the missing privileges count as a failure, so the check can't drop out
    // unnoticed; elsewhere the test is skipped.
    if (std::getenv("CI") != nullptr && std::string_view(std::getenv("CI")) == "true")
      FAIL() << "a mount namespace with ramfs is needed (root)";
    GTEST_SKIP() << "no mount namespace with ramfs here (needs root)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantrel::shell
