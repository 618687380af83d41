/*
 * Covers what happens to a deployment once its text is chosen and parsed. A slot keeps the first
 * description it is given, and load_deployment_into fills it either from the file named by an
 * environment variable or from the built-in text. The tests work on local slots so that they
 * cannot affect one another, except for the last, which installs into the slot of the whole
 * process. Tests that need a file write it to the temporary directory and remove it themselves.
 */
#include "vantrel/proto/deployment/deployment_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "deployment/deployment_test_support.hpp"

namespace vantrel::config {
namespace {

using testing::kFormChecks;
using testing::sovereign_text;
using K = DeploymentError::Kind;

// Sets or clears VANTREL_DEPLOYMENT for one test and restores it afterwards.
class DeploymentVariable {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not survive setenv. A null value clears the variable and "" sets it to the empty string; the
  // loader tests need both cases.
  explicit DeploymentVariable(const char* value) {
    if (const char* old = std::getenv(kDeploymentVariable)) old_ = old;
    if (value)
      ::setenv(kDeploymentVariable, value, 1);
    else
      ::unsetenv(kDeploymentVariable);
  }
  // The environment belongs to the whole process, so an object of this class should live only
  // while no other thread reads or changes it.
  ~DeploymentVariable() {
    if (old_)
      ::setenv(kDeploymentVariable, old_->c_str(), 1);
    else
      ::unsetenv(kDeploymentVariable);
  }

 private:
  // Empty means the variable was not set, which must be restored by unsetting it and not by
  // writing an empty string.
  std::optional<std::string> old_;
};

// The process id in the name keeps test programs that run at the same time off each other's files.
// The stream is a temporary, so the content is flushed and closed before the path is returned.
std::filesystem::path write_file(const std::string& name, const std::string& content) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantrel-deploy-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(DeploymentInstall, SameDescriptionTwiceKeepsTheFirstAnyDifferenceConflicts) {
  DeploymentSlot slot;
  EXPECT_EQ(slot.installed(), nullptr);
  auto first = parse_deployment(sovereign_text(), kFormChecks);
  ASSERT_TRUE(first);
  auto installed = slot.install(*first);
  ASSERT_TRUE(installed);
  EXPECT_EQ(slot.installed(), *installed);
  auto again = slot.install(*first);
  ASSERT_TRUE(again);
  // Compares addresses: installing an equal description again returns the stored one and not a
  // second copy.
  EXPECT_EQ(*again, *installed);

  const std::string two_relays =
      "relays = [\"https://a.example.test\", \"https://b.example.test\"]\n";
  const std::string swapped = "relays = [\"https://b.example.test\", \"https://a.example.test\"]\n";
  DeploymentSlot ordered;
  // 39 is the length of the relays line without its newline: 10 for the key and opening bracket,
  // 28 for the quoted URL and 1 for the closing bracket. A change to that line in sovereign_text
  // must be matched here.
  ASSERT_TRUE(ordered.install(*parse_deployment(
      sovereign_text().replace(sovereign_text().find("relays"), 39, two_relays), kFormChecks)));
  auto other_order = parse_deployment(
      sovereign_text().replace(sovereign_text().find("relays"), 39, swapped), kFormChecks);
  ASSERT_TRUE(other_order);
  // The order of the relays is part of the description, so the same two relays swapped count as a
  // different deployment.
  EXPECT_EQ(ordered.install(*other_order).error(),
            DeploymentError::of(K::DifferentDeploymentInstalled));

  Deployment changed = *first;
  changed.allow_software_org_keys = true;
  EXPECT_EQ(slot.install(changed).error(), DeploymentError::of(K::DifferentDeploymentInstalled));
  // A refused install must leave the stored description as it was.
  EXPECT_EQ(*slot.installed(), *first);
}

TEST(DeploymentInstall, SourceChoice) {
  const std::string built_in = sovereign_text();
  {
    DeploymentVariable unset(nullptr);
    DeploymentSlot slot;
    auto loaded = load_deployment_into(slot, built_in, kFormChecks);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, DeploymentSource::BuiltIn);
    EXPECT_EQ(loaded->deployment, slot.installed());
    EXPECT_EQ(deployment_source_name(loaded->source), "built_in");
    // Loading the same text again returns the same reference and source.
    auto again = load_deployment_into(slot, built_in, kFormChecks);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deployment, loaded->deployment);
    EXPECT_EQ(again->source, DeploymentSource::BuiltIn);
  }
  {
    // A variable that is set but empty counts as not set, so the built-in text is used.
    DeploymentVariable empty("");
    DeploymentSlot slot;
    auto loaded = load_deployment_into(slot, built_in, kFormChecks);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, DeploymentSource::BuiltIn);
  }
  {
    DeploymentVariable unset(nullptr);
    DeploymentSlot slot;
    auto loaded = load_deployment_into(slot, std::nullopt, kFormChecks);
    ASSERT_TRUE(loaded);
    // Having no deployment at all is a success with a null pointer. A caller has to test the
    // pointer as well as the result.
    EXPECT_EQ(loaded->deployment, nullptr);
    EXPECT_EQ(loaded->source, DeploymentSource::None);
    EXPECT_EQ(slot.installed(), nullptr);
  }
  {
    const auto missing =
        std::filesystem::temp_directory_path() / "vantrel-deploy-missing-file.toml";
    std::filesystem::remove(missing);
    DeploymentVariable named(missing.c_str());
    DeploymentSlot slot;
    auto loaded = load_deployment_into(slot, built_in, kFormChecks);
    ASSERT_FALSE(loaded);
    // A named file that cannot be read is an error and does not fall back to the built-in text.
    // Otherwise a mistyped path would quietly start the program with another deployment.
    EXPECT_EQ(loaded.error(), DeploymentError::of(K::Unreadable));
    EXPECT_EQ(slot.installed(), nullptr);
  }
  {
    const auto path =
        write_file("override.toml", sovereign_text("allow_software_org_keys = true\n"));
    DeploymentVariable named(path.c_str());
    DeploymentSlot slot;
    auto loaded = load_deployment_into(slot, built_in, kFormChecks);
    // Removed before the assertions, since a failed ASSERT leaves the test at once and the file
    // would stay behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, DeploymentSource::Override);
    EXPECT_EQ(deployment_source_name(loaded->source), "override");
    // The flag is set in the file and not in the built-in text, so it shows which of the two was
    // installed.
    EXPECT_TRUE(loaded->deployment->allow_software_org_keys);
  }
}

TEST(DeploymentInstall, FileReading) {
  // A directory cannot be read as a file.
  EXPECT_EQ(read_deployment_file(std::filesystem::temp_directory_path(), kFormChecks).error(),
            DeploymentError::of(K::Unreadable));
  std::string big = sovereign_text() + "#";
  // The filler is a comment, so the text stays valid TOML and fails on its size alone. It brings
  // the length to 69,999 and the newline makes 70,000, above the limit of 65,536.
  big.append(70000 - big.size() - 1, 'x');
  big += "\n";
  const auto path = write_file("big.toml", big);
  EXPECT_EQ(read_deployment_file(path, kFormChecks).error(),
            DeploymentError::of(K::TooLargeOrNotUtf8));
  std::filesystem::remove(path);
}

TEST(DeploymentInstall, ConcurrentInstallsStoreOne) {
  DeploymentSlot slot;
  auto base = parse_deployment(sovereign_text(), kFormChecks);
  ASSERT_TRUE(base);
  constexpr int kThreads = 8;
  // Each thread writes to its own element and the vector is not resized, so no lock is needed.
  std::vector<std::expected<const Deployment*, DeploymentError>> results(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Deployment d = *base;
      d.name = "d" + std::to_string(i % 2);  // two different descriptions, each offered four times
      results[i] = slot.install(std::move(d));
    });
  }
  // The joins must come before the results are read, as they make the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  const Deployment* installed = slot.installed();
  ASSERT_NE(installed, nullptr);
  int stored = 0;
  for (int i = 0; i < kThreads; ++i) {
    // Either name may win the race, so the expectation follows from what was stored. If d0 won,
    // threads 0, 2, 4 and 6 must hold its address and the odd ones the conflict, which gives 4 =
    // kThreads / 2.
    const bool same = "d" + std::to_string(i % 2) == installed->name;
    if (same) {
      ASSERT_TRUE(results[i]);
      EXPECT_EQ(*results[i], installed);
      ++stored;
    } else {
      EXPECT_EQ(results[i].error(), DeploymentError::of(K::DifferentDeploymentInstalled));
    }
  }
  EXPECT_EQ(stored, kThreads / 2);
}

TEST(DeploymentInstall, LoadOutcomes) {
  EXPECT_EQ(deployment_load_outcome(DeploymentError::of(K::Unreadable)), "deployment_unreadable");
  EXPECT_EQ(deployment_load_outcome(DeploymentError::of(K::DifferentDeploymentInstalled)),
            "deployment_conflict");
  // The entry name does not show in the outcome, and this error shares its word with the size
  // error below.
  EXPECT_EQ(deployment_load_outcome(DeploymentError::with_entry(K::MissingEndpoint, "directory")),
            "deployment_invalid");
  EXPECT_EQ(deployment_load_outcome(DeploymentError::of(K::TooLargeOrNotUtf8)),
            "deployment_invalid");
}

TEST(DeploymentInstall, ProcessSlot) {
  auto d = parse_deployment(sovereign_text(), kFormChecks);
  ASSERT_TRUE(d);
  // Nothing here empties the process slot, so another test in the same process that installed a
  // different description would get a conflict.
  auto installed = install_deployment(*d);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed_deployment(), *installed);
}

}  // namespace
}  // namespace vantrel::config
