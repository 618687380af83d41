#pragma once
// Programs started with an argument list (posix_spawnp, never a shell).

#include <sys/types.h>

#include <chrono>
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
// Starts it and waits at most `verdict` for it to end: an end with a non-zero status within that
// time is the error; still running then, it is reaped as spawn_reaped's is.
std::expected<void, std::string> spawn_watched(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds verdict);

}  // namespace vantrel::shell::linux_host
