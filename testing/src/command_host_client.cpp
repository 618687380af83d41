#include "vantrel/testing/command_host_client.hpp"

#include <utility>

#include "vantrel/ipc/json/writer.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The text after `"<key>":` up to the line's closing brace: the member is the line's last.
std::string member_text(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const auto at = line.find(marker);
  if (at == std::string::npos || line.size() < at + marker.size() + 1) return {};
  return line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
}

std::optional<ipc::Value> ok_value(const std::string& reply) {
  if (!reply.starts_with("ok:")) return std::nullopt;
  auto v = ipc::parse_payload(reply.substr(3));
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

CommandHostClient::CommandHostClient(std::filesystem::path program, std::filesystem::path root)
    : program_(std::move(program)), root_(std::move(root)) {}

CommandHostClient::~CommandHostClient() { process_.kill(); }

bool CommandHostClient::start() {
  return process_.start({program_.string(), root_.string()}, true);
}

void CommandHostClient::quit() {
  process_.write_line("quit");
  while (process_.read_line(30s)) {
  }
  process_.stop();
}

void CommandHostClient::crash() { process_.kill(); }

std::string CommandHostClient::call(const std::string& command, const std::string& args,
                                    std::chrono::seconds limit) {
  return send_invoke(command, ",\"args\":" + args, limit);
}

std::string CommandHostClient::call_raw(const std::string& command,
                                        const std::filesystem::path& body_file,
                                        const std::string& headers, std::chrono::seconds limit) {
  std::string rest = ",\"body_file\":";
  ipc::append_json_string(rest, body_file.string());
  return send_invoke(command, rest + ",\"headers\":" + headers, limit);
}

std::string CommandHostClient::send(const std::string& command, const std::string& args) {
  return write_invoke(command, ",\"args\":" + args).value_or(std::string());
}

std::optional<std::string> CommandHostClient::write_invoke(const std::string& command,
                                                           const std::string& rest) {
  std::string id = std::to_string(++next_id_);
  std::string line = "{\"id\":" + id + ",\"window\":\"main\",\"command\":";
  ipc::append_json_string(line, command);
  line += rest + "}";
  if (!process_.write_line(line)) return std::nullopt;
  return id;
}

std::string CommandHostClient::send_invoke(const std::string& command, const std::string& rest,
                                           std::chrono::seconds limit) {
  const auto id = write_invoke(command, rest);
  if (!id) return "gone";
  return reply(*id, limit);
}

std::string CommandHostClient::reply(const std::string& id, std::chrono::seconds limit) {
  if (id.empty()) return "gone";
  if (const auto kept = replies_.find(id); kept != replies_.end()) {
    std::string text = std::move(kept->second);
    replies_.erase(kept);
    return text;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto got = next(until)) {
    const auto root = got->value.root();
    if (!root.find("id").valid()) {
      events_.push_back(std::move(*got));
      continue;
    }
    // The host writes the id first, as it was sent.
    std::string text = root.find("ok").valid() ? "ok:" + member_text(got->text, "ok")
                                               : "error:" + member_text(got->text, "error");
    if (got->text.starts_with("{\"id\":" + id + ",")) return text;
    const std::string other = got->text.substr(6, got->text.find(',') - 6);
    replies_[other] = std::move(text);
  }
  return process_.running() ? "timeout" : "gone";
}

std::optional<std::string> CommandHostClient::save_draft(const std::string& draft) {
  auto saved = ok_value(call("compose_save_draft", R"({"draft":)" + draft + "}"));
  if (!saved) return std::nullopt;
  return text_member(*saved, "id");
}

std::string CommandHostClient::attach(const std::string& draft_id,
                                      const std::filesystem::path& file, const std::string& name,
                                      const std::string& mime) {
  std::string meta = R"({"draftId":)";
  ipc::append_json_string(meta, draft_id);
  meta += R"(,"name":)";
  ipc::append_json_string(meta, name);
  meta += R"(,"mime":)";
  ipc::append_json_string(meta, mime);
  meta += R"(,"inline":false})";
  std::string headers = R"({"x-compose-attach":)";
  ipc::append_json_string(headers, meta);
  return call_raw("compose_attach", file, headers + "}");
}

std::string CommandHostClient::send_draft(const std::string& draft_id, const std::string& draft,
                                          std::uint32_t undo_secs) {
  return call("compose_send",
              R"({"draft":)" + with_id(draft_id, draft) + R"(,"request":{"undoSecs":)" +
                  std::to_string(undo_secs) + "}}",
              30s);
}

bool CommandHostClient::deep_link(const std::string& url) {
  std::string line = "{\"deep_link\":";
  ipc::append_json_string(line, url);
  return process_.write_line(line + "}");
}

bool CommandHostClient::answer_dialog(const std::filesystem::path& path) {
  std::string line = "{\"dialog\":";
  ipc::append_json_string(line, path.string());
  return process_.write_line(line + "}");
}

bool CommandHostClient::saw_event(const std::string& name, const std::string& part,
                                  std::chrono::milliseconds limit) {
  return saw_line("event", name, part, limit);
}

bool CommandHostClient::saw_notification(const std::string& part, std::chrono::milliseconds limit) {
  return saw_line("notification", {}, part, limit);
}

bool CommandHostClient::tap_notification(const std::string& message_id) {
  std::string line = "{\"notification_tap\":";
  ipc::append_json_string(line, message_id);
  return process_.write_line(line + "}");
}

bool CommandHostClient::saw_line(std::string_view kind, const std::string& name,
                                 const std::string& part, std::chrono::milliseconds limit) {
  const auto matches = [&](const HostLine& l) {
    const auto member = l.value.root().find(kind);
    if (!member.valid() || l.text.find(part) == std::string::npos) return false;
    return name.empty() || (member.type() == ipc::JsonType::String && member.as_string() == name);
  };
  for (const HostLine& l : events_)
    if (matches(l)) return true;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto got = next(until)) {
    if (got->value.root().find("id").valid()) continue;
    const bool hit = matches(*got);
    events_.push_back(std::move(*got));
    if (hit) return true;
  }
  return false;
}

std::size_t CommandHostClient::events_with(const std::string& name,
                                           const std::vector<std::string>& parts) const {
  std::size_t n = 0;
  for (const HostLine& l : events_) {
    const auto event = l.value.root().find("event");
    if (!event.valid() || event.type() != ipc::JsonType::String || event.as_string() != name)
      continue;
    bool all = true;
    for (const std::string& part : parts) all = all && l.text.find(part) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

void CommandHostClient::read_events_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto got = next(until))
    if (!got->value.root().find("id").valid()) events_.push_back(std::move(*got));
}

std::optional<HostLine> CommandHostClient::next(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto text = process_.read_line(left);
    if (!text) return std::nullopt;
    auto value = ipc::parse_payload(*text);
    if (!value || value->root().type() != ipc::JsonType::Object) continue;
    if (const auto opened = value->root().find("opened");
        browser_ && opened.valid() && opened.type() == ipc::JsonType::String)
      browser_(std::string(opened.as_string()));
    return HostLine{std::move(*text), std::move(*value)};
  }
}

OnboardingReplies onboard_with_password(CommandHostClient& host, const std::string& handle,
                                        const std::string& secret) {
  OnboardingReplies r;
  std::string handle_args = R"({"handle":)";
  ipc::append_json_string(handle_args, handle);
  handle_args += "}";
  r.status = host.call("onboarding_status");
  r.check = host.call("onboarding_check_handle", handle_args);
  r.begin = host.call("onboarding_begin", handle_args);
  auto begin = ok_value(r.begin);
  if (!begin) return r;
  r.phrase = host.call("onboarding_phrase");
  auto phrase = ok_value(r.phrase);
  if (!phrase) return r;
  const auto words = phrase->root().find("words");
  r.words = words.size();
  std::string typed = "[";
  const auto positions = begin->root().find("confirmPositions");
  for (std::uint32_t i = 0; i < positions.size(); ++i) {
    const std::uint64_t at = positions.element(i).as_uint();
    if (at == 0 || at > words.size()) return r;
    if (i != 0) typed += ",";
    ipc::append_json_string(typed, words.element(static_cast<std::uint32_t>(at - 1)).as_string());
  }
  r.confirm = host.call("onboarding_confirm", R"({"words":)" + typed + "]}");
  if (!r.confirm.starts_with("ok:")) return r;
  std::string finish = R"({"method":"password","secret":)";
  ipc::append_json_string(finish, secret);
  r.finish = host.call("onboarding_finish", finish + R"(,"autoLockMinutes":15})");
  r.user_id = text_member(*begin, "userId");
  return r;
}

std::string text_member(const ipc::Value& v, std::string_view key) {
  const auto node = v.root().find(key);
  if (!node.valid() || node.type() != ipc::JsonType::String) return {};
  return std::string(node.as_string());
}

std::string with_id(const std::string& id, const std::string& object) {
  std::string out = R"({"id":)";
  ipc::append_json_string(out, id);
  if (object.size() > 2) {
    out += ',';
    out.append(object, 1);
  } else {
    out += '}';
  }
  return out;
}

}  // namespace vantrel::testing
