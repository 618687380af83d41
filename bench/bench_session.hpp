#pragma once
// What the benchmarks on a running session share: the program's one session test world, a check
// that aborts the run, a session started with the loopback settings, and the filter set-up of the
// arrival and filter benchmarks (a "Bills" label and 20 enabled rules, of which only the last,
// "invoice" in the subject, matches and adds the label). A program using the world ends through
// `run_then` (bench_main.hpp) with `world().stop_running()`, or keeps its sessions alive to the
// end (a fixture made with `new`, never destroyed).

#include <chrono>
#include <cstdlib>
#include <string>

#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel::bench {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// The loopback settings on the in-memory transport; `quiet`: the outbox's dispatch and the
// snoozed messages' wake once a day, so that neither runs during a measurement.
inline api::SessionConfig session_config(bool quiet) {
  auto c = world().config(true);
  if (quiet) {
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
  }
  return c;
}

// `account` (unlocked) started as a running session.
inline api::SessionHandle start_session(api::Account& account, bool quiet) {
  auto started = world().start(account, session_config(quiet));
  check(started.has_value());
  return *started;
}

// The label the rules add, created on `session`; its id.
inline std::string create_bills_label(const api::SessionHandle& session) {
  auto created =
      world().run(api::label_create_job(mail::engine_job_context(api::session_engine(*session)),
                                        "Bills", std::nullopt, std::nullopt));
  check(created.outcome && created.outcome->outcome);
  return *created.outcome->outcome;
}

// `count` enabled rules on the subject, saved as the session's filters; only the last ("invoice")
// matches the benchmarks' invoices, and it adds the "Bills" label.
inline proto::MailFilters save_invoice_rules(const api::SessionHandle& session, std::size_t count) {
  proto::MailFilters filters;
  for (std::size_t i = 0; i < count; ++i) {
    proto::FilterRule r;
    r.id = static_cast<std::uint32_t>(i + 1);
    r.enabled = true;
    r.subject = i == count - 1 ? "invoice" : "order " + std::to_string(i);
    if (i == count - 1) r.add_label = "Bills";
    filters.rules.push_back(std::move(r));
  }
  check(world().run(api::save_filters(session, filters)).has_value());
  return filters;
}

}  // namespace vantrel::bench
