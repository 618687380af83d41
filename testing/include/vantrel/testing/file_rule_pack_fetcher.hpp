/*
 * A test sets a script in a shared, locked holder, and a fetcher copies it at the start of a GET,
 * then reads the whole body file into memory. The chunk calls that follow cut pieces from that
 * copy, so a GET has to come first. The holder also keeps the request log, which the test reads
 * back.
 */
#pragma once
// A rule-pack fetcher for tests of the update task: it serves the bytes of a file as the pack,
// in chunks, and answers as its script says (status, entity tag, declared length, a transport
// or read failure). It records the If-None-Match of every GET.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/scan/rules/rule_updates.hpp"

namespace vantrel::testing {

struct RulePackScript {
  std::filesystem::path body_file;
  std::uint16_t status = 200;
  std::optional<std::string> entity_tag;
  std::optional<std::uint64_t> declared_length;  // none: the file's length
  // Wins over declared_length: the response then carries no length, even if one was set.
  bool no_declared_length = false;
  bool transport_failure = false;
  bool read_failure = false;  // the read fails after the first chunk
  std::size_t chunk = 1 << 20;

  // The comma assigns first and then yields the script itself, so the setters can be chained.
  RulePackScript& with_status(std::uint16_t s) { return status = s, *this; }
  RulePackScript& with_tag(std::string t) { return entity_tag = std::move(t), *this; }
  RulePackScript& with_declared_length(std::uint64_t n) { return declared_length = n, *this; }
  RulePackScript& without_declared_length() { return no_declared_length = true, *this; }
  RulePackScript& failing_transport() { return transport_failure = true, *this; }
  RulePackScript& failing_read() { return read_failure = true, *this; }
  RulePackScript& with_chunk(std::size_t n) { return chunk = n, *this; }
};

class RulePackScripts {
 public:
  void set(RulePackScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  RulePackScript get() const {
    std::lock_guard lock(mutex_);
    return script_;
  }
  void record(std::optional<std::string> if_none_match) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(if_none_match));
  }
  std::vector<std::optional<std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  RulePackScript script_;
  std::vector<std::optional<std::string>> requests_;
};

class FileRulePackFetcher final : public scan::rules::RulePackFetcher {
 public:
  explicit FileRulePackFetcher(std::shared_ptr<RulePackScripts> scripts)
      : scripts_(std::move(scripts)) {}

  rt::awaitable<std::optional<scan::rules::RulePackResponse>> get(
      std::optional<std::string> if_none_match) override {
    // Recorded before the failure check, so a GET that fails in transport is in the log too.
    scripts_->record(std::move(if_none_match));
    // A copy, so a script set during a download takes effect only at the next GET.
    script_ = scripts_->get();
    if (script_.transport_failure) co_return std::nullopt;
    std::ifstream in(script_.body_file, std::ios::binary);
    body_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    scan::rules::RulePackResponse response;
    response.status = script_.status;
    response.entity_tag = script_.entity_tag;
    if (!script_.no_declared_length) {
      // A scripted length may differ from the body's: the chunks still follow the body's real
      // size.
      response.declared_length = script_.declared_length.value_or(body_.size());
    }
    co_return response;
  }

  // The end is an empty chunk, a failure is none. A 10-byte body with chunk 4 gives 4, 4 and 2
  // bytes, then empty chunks; with read_failure it gives 4 bytes, then none.
  rt::awaitable<std::optional<proto::Bytes>> next_chunk() override {
    if (script_.read_failure && at_ > 0) co_return std::nullopt;
    const std::size_t n = std::min(script_.chunk, body_.size() - at_);
    proto::Bytes out(body_.begin() + static_cast<std::ptrdiff_t>(at_),
                     body_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    co_return out;
  }

 private:
  std::shared_ptr<RulePackScripts> scripts_;
  RulePackScript script_;
  proto::Bytes body_;
  std::size_t at_ = 0;
};

}  // namespace vantrel::testing
