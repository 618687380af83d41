/*
 * Reads the facts an account directory holds and keeps the last answer in memory until inotify
 * reports a change. kept() answers without touching the account files; when it has nothing, a
 * caller goes on to read(), which arms the watches, reads the disk and stores the result only if
 * nothing changed meanwhile. The mutex guards the descriptors, the kept facts and the change
 * counter, and the counter links the two locked halves of read().
 */
#include "vantrel/shell/session/account_facts.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/proto/account/unlock_guard.hpp"

namespace vantrel::shell {
namespace {

// The account directory: its two files and the directory itself. Any change of content, of
// attributes or of the names is a change.
constexpr std::uint32_t kFactsDirMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;
// Its parent: the account directory's own entry appearing, going or changing.
constexpr std::uint32_t kFactsParentMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A file whose events all reach the directory's watch: absent, or a regular file of one name.
bool facts_file_plain(const std::filesystem::path& file) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below. A second
  // hard link fails too: a write through a name outside the directory raises no event on the
  // directory's watch.
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

AccountFacts read_account_facts(const std::filesystem::path& dir) {
  AccountFacts out;
  out.account_exists = api::account_installed(dir);
  if (out.account_exists) {
    if (auto p = api::key_protection(dir)) out.key_protection = *p;
    out.attempts_left = proto::attempts_left(api::read_unlock_guard(dir));
  }
  return out;
}

AccountFactsCache::~AccountFactsCache() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<AccountFacts> AccountFactsCache::kept(const std::filesystem::path& dir) {
  std::lock_guard lk(m_);
  if (!facts_ || dir.native() != dir_.native()) return std::nullopt;
  // Draining comes before the answer: a pending relevant event resets facts_, and the return below
  // is then empty.
  drain();
  return facts_;
}

AccountFacts AccountFactsCache::read(const std::filesystem::path& dir) {
  bool armed = false;
  std::uint64_t before = 0;
  {
    std::lock_guard lk(m_);
    armed = watch(dir);
    // Taken after watch(), which may raise the counter itself. With 7 here, one relevant event
    // during the read makes it 8, and the facts are returned but not kept.
    before = changes_;
  }
  // The mutex is free during the disk read, so kept() never waits for it. Another read() may
  // switch the directory in that time, hence the second look at dir_ below.
  AccountFacts facts = read_account_facts(dir);
  const bool plain = facts_file_plain(dir / platform::kMasterKeyFileName) &&
                     facts_file_plain(dir / api::kUnlockGuardFile);
  if (armed && plain) {
    std::lock_guard lk(m_);
    if (fd_ >= 0 && dir.native() == dir_.native()) {
      drain();
      // Only the parent's watch is demanded: with the account directory absent there is no
      // dir_wd_, and its creation shows up at the parent.
      if (changes_ == before && parent_wd_ >= 0) facts_ = facts;
    }
  }
  return facts;
}

bool AccountFactsCache::watch(const std::filesystem::path& dir) {
  if (unavailable_) return false;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      // Not tried again: from here on read() still reads the disk but keeps nothing.
      unavailable_ = true;
      return false;
    }
  }
  if (dir.native() != dir_.native()) {
    forget_all();
    dir_ = dir;
    std::filesystem::path p = dir.lexically_normal();
    // A trailing slash leaves no file name: "/a/b/" becomes "/a/b", and dir_name_ is "b".
    if (!p.has_filename()) p = p.parent_path();
    dir_name_ = p.filename().string();
  }
  // Drained before the descriptors are tested, so a watch whose target has gone is already -1 and
  // gets added again below.
  drain();
  if (parent_wd_ < 0) {
    std::filesystem::path p = dir.lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    parent_wd_ = ::inotify_add_watch(fd_, parent.c_str(), kFactsParentMask);
    if (parent_wd_ < 0) return false;
  }
  if (dir_wd_ < 0) {
    dir_wd_ = ::inotify_add_watch(fd_, dir.c_str(), kFactsDirMask);
    // An absent directory is a fact too: its parent's watch sees it appear.
    if (dir_wd_ < 0 && errno != ENOENT) return false;
  }
  return true;
}

void AccountFactsCache::forget_all() {
  if (fd_ >= 0) {
    if (dir_wd_ >= 0) ::inotify_rm_watch(fd_, dir_wd_);
    if (parent_wd_ >= 0) ::inotify_rm_watch(fd_, parent_wd_);
  }
  dir_wd_ = -1;
  parent_wd_ = -1;
  facts_.reset();
  // Raised so that a read() under way does not store facts gathered before the reset.
  ++changes_;
}

// Runs with m_ held and relies on the non-blocking descriptor: EAGAIN is what ends the loop once
// the queue is empty.
void AccountFactsCache::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The queue cannot be read: nothing kept can be trusted any more.
      forget_all();
      ::close(fd_);
      fd_ = -1;
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      const char* name_at = buf + at + sizeof(inotify_event);
      at += sizeof(inotify_event) + e.len;
      // The kernel pads names with zero bytes: a name "abc" with len 16 gives a view of 3
      // characters.
      const std::string_view name(name_at, e.len == 0 ? 0 : ::strnlen(name_at, e.len));
      // An overflow event carries descriptor -1 and matches neither watch, so its mask alone must
      // make it count.
      bool relevant = (e.mask & IN_Q_OVERFLOW) != 0;
      const bool gone = (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
      if (e.wd >= 0 && e.wd == dir_wd_) {
        relevant = relevant || name.empty() || name == platform::kMasterKeyFileName ||
                   name == api::kUnlockGuardFile;
        if (gone) {
          // A moved directory would still be watched at its new place, so the watch is removed.
          // IN_IGNORED means the kernel has already dropped it.
          if ((e.mask & IN_IGNORED) == 0) ::inotify_rm_watch(fd_, dir_wd_);
          dir_wd_ = -1;
        }
      } else if (e.wd >= 0 && e.wd == parent_wd_) {
        relevant = relevant || name.empty() || name == dir_name_;
        if (gone) {
          if ((e.mask & IN_IGNORED) == 0) ::inotify_rm_watch(fd_, parent_wd_);
          parent_wd_ = -1;
        }
      }
      if (relevant) {
        ++changes_;
        facts_.reset();
      }
    }
  }
}

}  // namespace vantrel::shell
