#pragma once
// A software TPM 2.0 (swtpm) for tests: started on 127.0.0.1 on a free port pair with a fresh
// state folder, reached through tpm2-tss's "swtpm" TCTI, stopped by its PID. `restart()` starts
// it again on the same state, as a machine reboot would.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/testing/testdata.hpp"

namespace vantrel::testing {

class Swtpm {
 public:
  // Whether the swtpm program is installed.
  static bool installed();

  Swtpm();
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // Starts the TPM; false (with `error()`) when no port pair could be bound or it did not answer.
  bool start();
  void stop();
  bool restart();
  bool running() const noexcept { return pid_ > 0; }

  // "swtpm:host=127.0.0.1,port=P".
  std::string tcti() const;
  const std::string& error() const noexcept { return error_; }

  // The number of transient objects loaded in the TPM now, or none when it cannot be asked.
  std::optional<std::uint32_t> transient_objects() const;

 private:
  struct Launch;
  Launch launch(std::uint16_t port);

  std::filesystem::path state_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace vantrel::testing

// Binds `var` (a vantrel::testing::Swtpm) to a running software TPM, or ends the test: a failure
// under CI=true when swtpm is missing, a skip otherwise.
#define VANTREL_SWTPM(var)                                               \
  if (!::vantrel::testing::Swtpm::installed()) {                         \
    if (::vantrel::testing::in_ci()) FAIL() << "swtpm is not installed"; \
    GTEST_SKIP() << "swtpm is not installed (apt-get install swtpm)";    \
  }                                                                      \
  ::vantrel::testing::Swtpm var;                                         \
  ASSERT_TRUE(var.start()) << var.error()
