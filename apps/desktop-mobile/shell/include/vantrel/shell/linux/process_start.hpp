#pragma once
// Programs started with an argument list (posix_spawnp, never a shell).

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace vantrel::shell::linux_host {

// Starts argv[0], searched on PATH; the start error's text.
std::expected<pid_t, std::string> spawn_process(const std::vector<std::string>& argv);
// Starts it and waits: its exit status (128 + the signal when a signal ended it).
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv);
// Starts it and reaps it on a short-lived thread of its own; the caller never waits.
std::expected<void, std::string> spawn_reaped(const std::vector<std::string>& argv);

}  // namespace vantrel::shell::linux_host
