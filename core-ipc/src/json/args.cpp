/*
 * Builds the error texts for command arguments that could not be read, and checks text meant for a
 * header.
 */
#include "vantrel/ipc/json/args.hpp"

namespace vantrel::ipc {

std::string Args::failure(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command_);
  out.append("`: ");
  out.append(reason);
  return out;
}

std::string Args::bytes_payload(std::string_view key) const {
  // The key appears twice in the result, once from failure() and once in this reason.
  return failure(key, "command " + std::string(command_) + " expected a value for key " +
                          std::string(key) + " but the IPC call used a bytes payload");
}

bool header_text_ok(std::string_view text) noexcept {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Tab and 32 to 126 pass, so line breaks, DEL (127) and non-ASCII bytes are refused; empty
    // text passes.
    if (!(b == '\t' || (b >= 32 && b <= 126))) return false;
  }
  return true;
}

}  // namespace vantrel::ipc
