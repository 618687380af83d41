/*
 * Holds every credential store to one set of rules, run against the in-memory store and against
 * the one backed by a real keyring. Other tests cover opening: without a usable session bus the
 * caller still gets a working store, marked as not persistent. The keyring tests start this same
 * program again inside a private session when they are not in one yet, so their bodies run only in
 * the inner process and the outer one judges its exit status and output.
 */
#include "vantrel/platform/credentials/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/scoped_env.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::platform {
namespace {

using Kind = PlatformKeyError::Kind;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs the command through the shell and captures standard output only; a caller that wants errors
// too adds 2>&1. The output is read to its end before pclose, so a talkative child cannot block on
// a full pipe. The status stays -1 when the command cannot be started or is ended by a signal.
Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) r.out += buf;
  const int st = ::pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  // Two digits and the terminator: 0x0a becomes "0a", keeping its leading zero.
  char d[3];
  for (auto x : b) {
    std::snprintf(d, sizeof d, "%02x", x);
    s += d;
  }
  return s;
}

// The rules every store keeps, whichever backs it.
void check_store_rules(CredentialStore& store) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // The length limit is tried on both sides, 128 and 129. The name with \xc3\xa9 is valid UTF-8
  // but not ASCII, and is refused.
  const std::vector<NameCase> names = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"with space", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"offsite-s3-0123.x:y_Z", true},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    // All three calls run before anything is checked, so a bad name is seen to be refused by each
    // of them. For a good name the order matters: the read needs the stored value, and the removal
    // comes last.
    auto set = store.set(c.name, bytes_of(3, 7));
    auto got = store.get(c.name);
    auto removed = store.remove(c.name);
    if (c.ok) {
      ASSERT_TRUE(set.has_value()) << platform_key_error_message(set.error());
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(crypto::SecretBytes(3, 7), **got);
      EXPECT_TRUE(removed.has_value());
      auto gone = store.get(c.name);
      // The result has two layers: the outer one fails on an error, while the inner one is empty
      // when there is no such entry. A removed entry is therefore a success without a value.
      ASSERT_TRUE(gone.has_value());
      EXPECT_FALSE(gone->has_value());
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(Kind::InvalidName, set.error().kind);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(Kind::InvalidName, got.error().kind);
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(Kind::InvalidName, removed.error().kind);
    }
  }

  // The longest secret is kept; one byte more is refused and leaves the old value.
  ASSERT_TRUE(store.set("limit", bytes_of(kMaxSecretLength, 0xA5)).has_value());
  auto too_long = store.set("limit", bytes_of(kMaxSecretLength + 1, 0x11));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(PlatformKeyError::malformed("secret too long"), too_long.error());
  auto kept = store.get("limit");
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ(crypto::SecretBytes(kMaxSecretLength, 0xA5), **kept);

  // Absent entries read as none and delete cleanly; a second set replaces the first.
  auto never = store.get("never-set");
  ASSERT_TRUE(never.has_value());
  EXPECT_FALSE(never->has_value());
  EXPECT_TRUE(store.remove("never-set").has_value());
  ASSERT_TRUE(store.set("twice", bytes_of(4, 1)).has_value());
  // Shorter than the first value, so bytes left over from it would show in the comparison.
  ASSERT_TRUE(store.set("twice", bytes_of(2, 2)).has_value());
  auto second = store.get("twice");
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(crypto::SecretBytes(2, 2), **second);
  // An empty secret is a secret, not an absent entry.
  ASSERT_TRUE(store.set("empty", {}).has_value());
  auto empty = store.get("empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// Restores one environment variable when the scope ends.
using EnvGuard = ::vantrel::testing::ScopedEnv;

TEST(CredentialStore, EntryNameRule) {
  EXPECT_TRUE(check_entry_name("a").has_value());
  EXPECT_TRUE(check_entry_name("A-z.0:9_").has_value());
  // "a\n" catches a check that would let a trailing newline pass.
  for (std::string_view bad : {"", "a b", "a/b", "a\\b", "\xc3\xa9", "a\n", "a+b"}) {
    EXPECT_FALSE(check_entry_name(bad).has_value()) << bad;
  }
}

TEST(CredentialStore, MemoryStoreKeepsTheRules) {
  auto store = new_memory_credential_store();
  // A failed ASSERT in the helper returns from the helper alone, so nothing in this test may
  // depend on what follows it.
  check_store_rules(*store);
}

TEST(CredentialStore, NoSessionBusFallsBackToMemoryAtOnce) {
  // Takes hold of the variable before it is unset, so that the original value is what comes back
  // at the end.
  EnvGuard guard("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const auto started = std::chrono::steady_clock::now();
  auto handle = open_credential_store(kCredentialService);
  // Far below the deadline that a silent bus runs into, so this shows that no connection was
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_FALSE(handle.persistent);
  ASSERT_NE(nullptr, handle.store);
  ASSERT_TRUE(handle.store->set("k", bytes_of(1, 9)).has_value());
  EXPECT_TRUE(handle.store->get("k")->has_value());
  // Each fallback is a fresh store.
  EXPECT_FALSE(open_credential_store(kCredentialService).store->get("k")->has_value());
}

// A bus socket that accepts connections and never says a word.
TEST(CredentialStoreSlow, SilentBusFallsBackAfterTheDeadline) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-silent-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // Nothing ever calls accept. The kernel completes connections in the backlog, so a client
  // connects successfully and then waits for a reply that does not come.
  ASSERT_EQ(0, ::listen(fd, 4));

  EnvGuard guard("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  auto handle = open_credential_store(kCredentialService);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(handle.persistent);
  // At least four seconds shows that the fallback came from the deadline and not from a refused
  // connection.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(8));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// Runs inside a private session bus with a fresh gnome-keyring (tests/tools/with_keyring.sh): a
// test started outside one runs itself again inside one.
class CredentialKeyringE2e : public ::testing::Test {
 protected:
  // True when the body should run here; otherwise the test ran in a keyring session already.
  bool inside_keyring() {
    // Set in the inner session; without this check the program would start itself again without
    // end.
    if (std::getenv("VANTREL_KEYRING_SESSION") != nullptr) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string script = vantrel::testing::beside_test(VANTREL_SOURCE_DIR) +
                               "/core-platform/tests/tools/with_keyring.sh";
    // The running program's own path, so the inner run uses the same build, filtered below to just
    // the current test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "'" + script + "' '" + self +
                                "' --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                                " 2>&1";
    const Ran r = run(command);
    // The script's exit status for missing tools, which is kept apart from a failed test.
    if (r.status == 77) {
      skip_or_fail("gnome-keyring or dbus-run-session missing: " + r.out);
      return false;
    }
    EXPECT_EQ(0, r.status) << r.out;
    // A skipped test also exits with 0, so the output is searched to keep a skip inside from
    // passing as a success.
    EXPECT_EQ(std::string::npos, r.out.find("[  SKIPPED ]")) << r.out;
    return false;
  }

  // GTEST_SKIP returns from the function it stands in and needs that to be void. It cannot stand
  // in inside_keyring(), which therefore returns false itself afterwards.
  static void skip_or_fail(const std::string& why) {
    if (::vantrel::testing::in_ci()) {
      ADD_FAILURE() << why;
      return;
    }
    GTEST_SKIP() << why;
  }

  std::shared_ptr<CredentialStore> open_persistent() {
    auto handle = open_credential_store(kCredentialService);
    // Does not end the test on failure, so callers check the pointer and then go on with whichever
    // store they got.
    EXPECT_TRUE(handle.persistent);
    return handle.store;
  }
};

TEST_F(CredentialKeyringE2e, KeepsTheRules) {
  if (!inside_keyring()) return;
  auto store = open_persistent();
  ASSERT_NE(nullptr, store);
  check_store_rules(*store);
}

TEST_F(CredentialKeyringE2e, SecretCrossesProcesses) {
  if (!inside_keyring()) return;
  auto store = open_persistent();
  ASSERT_NE(nullptr, store);
  // The zero byte and 0xff show that the secret travels as raw bytes: a C string would end at
  // once. The tool has to print 00ff1042.
  const std::vector<std::uint8_t> secret = {0x00, 0xff, 0x10, 0x42};
  ASSERT_TRUE(store->set("offsite-s3-0011223344556677", secret).has_value());
  const Ran read = run(vantrel::testing::beside_test(VANTREL_CREDENTIAL_TOOL) +
                       " get offsite-s3-0011223344556677");
  EXPECT_EQ(0, read.status);
  EXPECT_EQ(hex(secret) + "\n", read.out);

  // The other direction: an entry written by the child is read through the store this process
  // already had open.
  const Ran wrote =
      run(vantrel::testing::beside_test(VANTREL_CREDENTIAL_TOOL) + " set from-child 0a0b0c");
  ASSERT_EQ(0, wrote.status);
  auto got = store->get("from-child");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(crypto::SecretBytes({0x0a, 0x0b, 0x0c}), **got);
}

TEST_F(CredentialKeyringE2e, LockedCollectionIsUnavailableWithoutPrompt) {
  if (!inside_keyring()) return;
  auto store = open_persistent();
  ASSERT_NE(nullptr, store);
  // Stored while the collection is still unlocked, so the later read and removal fail because of
  // the lock and not because the entry is absent.
  ASSERT_TRUE(store->set("before-lock", bytes_of(8, 3)).has_value());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(nullptr, service);
  SecretCollection* login = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(nullptr, login);
  GList* objects = g_list_append(nullptr, login);
  // The call returns how many objects it locked, so 1 confirms that the collection really is
  // locked before the store is tried.
  ASSERT_EQ(1, secret_service_lock_sync(service, objects, nullptr, nullptr, &error));
  // Frees the list cells only; the collection keeps its reference until the unref at the end.
  g_list_free(objects);

  const auto started = std::chrono::steady_clock::now();
  auto set = store->set("after-lock", bytes_of(2, 1));
  auto get = store->get("before-lock");
  auto removed = store->remove("before-lock");
  // All three calls together stay under a second, which rules out waiting for somebody to answer
  // an unlock prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  const auto unavailable = PlatformKeyError::unavailable(kCredentialStoreUnavailable);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(unavailable, set.error());
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(unavailable, get.error());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(unavailable, removed.error());
  g_object_unref(login);
  g_object_unref(service);
}

}  // namespace
}  // namespace vantrel::platform
