#pragma once
// Mail between the two running sessions of a suite, for the transfer tests: written and sent
// through the compose path, waited for in a folder, and opened.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "two_sessions.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api::transfer_testing {

using namespace std::chrono_literals;

template <class T>
using Job = std::expected<T, mail::DeliveryError>;

// One store job on the session's engine, run to its end.
template <class T, class F>
std::optional<T> on_store(const SessionHandle& s, F f) {
  auto r = shared_session_world().run(mail::engine_job(
      session_engine(*s),
      [f](mail::MailState& state, store::Store& st,
          const mail::StoreJobEnv&) -> Job<std::optional<T>> { return f(state, st); }));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The id of the item of `folder` with that subject, once it is listed.
inline std::optional<proto::Id16> listed_id(const SessionHandle& s, const std::string& folder,
                                            const std::string& subject,
                                            std::chrono::seconds within = 30s) {
  std::optional<proto::Id16> found;
  testing::eventually(
      [&] {
        found = on_store<proto::Id16>(
            s, [&](mail::MailState& state, store::Store& st) -> std::optional<proto::Id16> {
              auto l = list_folder(state.mailbox, &st, folder, 0, 200,
                                   ipc::ListOptions{ipc::ListSort::Newest, false});
              if (!l) return std::nullopt;
              for (auto& item : l->items) {
                if (item.subject != subject) continue;
                auto id = parse_id_text(item.id);
                if (id) return *id;
              }
              return std::nullopt;
            });
        return found.has_value();
      },
      within);
  return found;
}

struct File {
  std::string name;
  std::string media_type;
  std::vector<std::uint8_t> content;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

template <class T>
KindResult<T> compose_on(
    const SessionHandle& s,
    std::function<compose::ComposeResult<T>(compose::ComposeStore&, std::uint64_t)> op) {
  return shared_session_world().run(compose::session_compose<T>(s, std::move(op)));
}

// Saves the draft with its attachments; answers its id text.
inline std::string save_with(const SessionHandle& s, const ipc::DraftInput& input,
                             std::vector<File> files) {
  auto saved =
      compose_on<ipc::DraftSaved>(s, [input](compose::ComposeStore& st, std::uint64_t now) {
        return compose::save_draft(st, input, now);
      });
  EXPECT_TRUE(saved) << proto::error_code(saved.error());
  if (!saved) return {};
  for (auto& f : files) {
    auto view = compose_on<ipc::DraftAttachmentView>(
        s, [id = saved->id, f = std::move(f)](compose::ComposeStore& st, std::uint64_t) mutable {
          return compose::attachment_from_bytes(st, id, f.name, f.media_type, std::move(f.content),
                                                false);
        });
    EXPECT_TRUE(view) << proto::error_code(view.error());
  }
  return saved->id;
}

// Saves, attaches and schedules the send with the shortest undo window.
inline std::string write_and_send(const SessionHandle& s, ipc::DraftInput input,
                                  std::vector<File> files) {
  input.id = save_with(s, input, std::move(files));
  auto sent =
      compose_on<ipc::SendScheduled>(s, [input](compose::ComposeStore& st, std::uint64_t now) {
        return compose::build_outgoing_message(st, input, ipc::SendRequest{5, std::nullopt}, now);
      });
  EXPECT_TRUE(sent) << proto::error_code(sent.error());
  return *input.id;
}

}  // namespace vantrel::api::transfer_testing
