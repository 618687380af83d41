#pragma once
// What the status answer reads from the account directory: whether "master.key" is there, how it
// protects the key, and the attempts the unlock guard leaves. `AccountFactsCache` keeps the last
// facts read and an inotify watch on the directory and on its parent; the kernel queues an event
// before any change to either file, or to the directory itself, returns to the process that made
// it, so a call that drains the queue and finds nothing relevant may answer the kept facts on its
// own thread. Anything else (a change, a lost event, no watch, a file that is a link) reads the
// files again, which is blocking work.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::shell {

struct AccountFacts {
  bool account_exists = false;
  std::optional<std::string_view> key_protection;  // "hardware" or "passphrase"
  std::optional<std::uint8_t> attempts_left;
  bool operator==(const AccountFacts&) const = default;
};

// The facts as the files hold them now (blocking).
AccountFacts read_account_facts(const std::filesystem::path& dir);

class AccountFactsCache {
 public:
  AccountFactsCache() = default;
  AccountFactsCache(const AccountFactsCache&) = delete;
  AccountFactsCache& operator=(const AccountFactsCache&) = delete;
  ~AccountFactsCache();

  // The kept facts of `dir` when nothing has changed since they were read; none otherwise. Takes
  // no blocking step: one read of the event queue, which never waits.
  std::optional<AccountFacts> kept(const std::filesystem::path& dir);

  // Reads the facts of `dir` (blocking) and keeps them when the watches were in place before the
  // read and nothing changed during it.
  AccountFacts read(const std::filesystem::path& dir);

 private:
  void drain();                                  // with m_ held
  void forget_all();                             // with m_ held
  bool watch(const std::filesystem::path& dir);  // with m_ held

  std::mutex m_;
  int fd_ = -1;
  bool unavailable_ = false;  // no inotify instance for this process: always read
  std::filesystem::path dir_;
  std::string dir_name_;
  int dir_wd_ = -1;
  int parent_wd_ = -1;
  std::uint64_t changes_ = 0;
  std::optional<AccountFacts> facts_;
};

}  // namespace vantrel::shell
