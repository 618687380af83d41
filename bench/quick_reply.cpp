// A forward made with one command: `mail_reply` "forward" through the command registry of a
// message with a 200 KiB HTML body and five attachments of 64 KiB (an imported message, whose
// content is all on this device), beside saving the same draft (the same quoted body, the same
// five attachments) with the compose store's save alone in one compose step. The command's
// target: at most 1.5 times the save. Each iteration's draft is deleted outside the timing. The
// store is on the temporary directory (run with TMPDIR=/dev/shm).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_mail_session.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"

namespace {

using namespace vantrel;
namespace compose = api::compose;
using bench::check;
using bench::world;

// Builds one multipart message in memory, imports it into a session once, and lets both benchmarks
// work from that stored message. The command benchmark times the invoke call alone, then finds the
// draft id in the reply text to check and delete the draft. The reference first makes one forward
// through the same command, keeps its subject, body and attachments as a model, deletes it, and
// times saving that model. Each pass removes its own draft, so drafts do not pile up and slow
// later passes.
constexpr std::size_t kHtmlBytes = 200 * 1024;
constexpr int kAttachments = 5;
constexpr std::size_t kAttachmentBytes = 64 * 1024;

// Each group of three bytes becomes four characters, with "=" standing in for missing bytes: "a"
// (0x61) gives n = 0x610000, indices 24 and 16, hence "YQ==". The unsigned casts keep bytes from
// 0x80 up from sign-extending into the other bits of n. The result ends in a line break even for
// empty input, which puts the boundary that follows at the start of a line.
std::string base64_lines(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) |
        (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
        (i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
    // 76 characters is the longest encoded line MIME allows; 57 input bytes fill one exactly.
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  return out + "\r\n";
}

// Stops after the first whole paragraph that reaches the size, so the body is slightly over 200
// KiB and no tag is cut. The running number makes each paragraph different.
std::string html_body() {
  std::string html;
  for (int p = 0; html.size() < kHtmlBytes; ++p)
    html += "<p>Paragraph " + std::to_string(p) +
            " of the harbour report: <b>tides</b>, ropes and " +
            "lanterns, with the figures of the week.</p>\r\n";
  return html;
}

// The message as an Internet message: the HTML body and five attachments.
std::string message_text() {
  // Every part is sent as base64, whose alphabet has no "-", so no content line can be mistaken
  // for the "--b1" boundary.
  std::string m =
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Harbour report\r\n"
      "Message-ID: <report-1@example.org>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_lines(html_body());
  for (int a = 0; a < kAttachments; ++a) {
    std::string data(kAttachmentBytes, static_cast<char>('a' + a));
    // Every 97th byte is replaced by a value that depends on its position and on the attachment,
    // so the five contents differ: in attachment 1, byte 97 becomes 3008 mod 256 = 192.
    for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(i * 31 + a);
    m += "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"part" +
         std::to_string(a) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(data);
  }
  return m + "--b1--\r\n";
}

// The imported message's id (hexadecimal) in `session`'s mailbox.
std::string imported_message(const api::SessionHandle& session) {
  // Held in a local because the view passed below points into it.
  const std::string text = message_text();
  auto upload = api::import_upload_of(
      false, proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  check(upload.has_value() && upload->items.size() == 1);
  auto counts = world().run(api::import_mail(session, std::move(upload->items), std::nullopt, 0));
  check(counts.has_value() && counts->imported == 1);
  // The import's reply carries counts, so the id is looked up in the mailbox state. Taking the
  // first item of imported origin is enough because exactly one message was imported into this
  // session.
  auto found = world().run(mail::engine_job(
      api::session_engine(*session),
      [](mail::MailState& state, store::Store&,
         const mail::StoreJobEnv&) -> std::expected<proto::Id16, mail::DeliveryError> {
        for (const auto& shard : state.mailbox.shards) {
          // A shard pointer may be null and is then skipped.
          if (!shard) continue;
          for (const auto& [id, item] : *shard)
            if (item.origin == proto::MailOrigin::Imported) return id;
        }
        return proto::Id16{};
      }));
  check(found.has_value());
  return proto::id16_to_hex(*found);
}

// The base class is constructed before the members, so the session already exists when the source
// message is imported through it.
struct Bench : bench::MailCommandSession {
  Bench() : MailCommandSession("quick-reply-bench"), source(imported_message(session)) {}

  // The draft of `id` as it stands: its body and its attachments' names, types and bytes.
  compose::ComposeDraft draft(const std::string& id) {
    auto d = world().run(compose::session_compose<compose::ComposeDraft>(
        session,
        [id](compose::ComposeStore& s,
             std::uint64_t) -> compose::ComposeResult<compose::ComposeDraft> {
          // A missing draft becomes an error here, and the check after the job then fails.
          auto found = s.get_draft(*compose::read_draft_id(id));
          if (!found) return std::unexpected(proto::ErrorKind::NotFound);
          return *found;
        }));
    check(d.has_value());
    return std::move(*d);
  }
  void remove(const std::string& id) {
    check(world()
              .run(compose::session_compose<void>(session,
                                                  [id](compose::ComposeStore& s, std::uint64_t) {
                                                    return compose::delete_draft(s, id);
                                                  }))
              .has_value());
  }

  // Hexadecimal id of the imported message, spliced into each forward request.
  std::string source;
};

Bench& bench_world() {
  // Built on first use and shared by both benchmarks, which call this before their loops, so the
  // import is not timed. It is never deleted, so no session teardown runs from a static destructor
  // at exit.
  static Bench* b = new Bench();
  return *b;
}

// The two literals join into one JSON object, which is inserted unquoted as the request's "text"
// value.
const std::string kTexts =
    R"({"wrote":"On {date}, {name} wrote:","forwarded":"Forwarded message","from":"From",)"
    R"("date":"Date","subject":"Subject","to":"To","cc":"Cc","dateText":"Monday"})";

std::string draft_id_of(const std::string& reply) {
  const auto at = reply.find("\"draftId\":\"");
  check(at != std::string::npos);
  // The searched key, with its quotes and colon, is 11 characters long, and a 16-byte id in
  // hexadecimal takes 32.
  return reply.substr(at + 11, 32);
}

void BM_MailReplyForward(benchmark::State& state) {
  auto& b = bench_world();
  const std::string body = R"({"id":")" + b.source + R"(","kind":"forward","text":)" + kTexts + "}";
  std::size_t attached = 0;
  for (auto _ : state) {
    const std::string reply = b.invoke("mail_reply", body);
    state.PauseTiming();
    const std::string id = draft_id_of(reply);
    // Counted from the stored draft rather than the reply, which shows that the attachments really
    // were saved.
    attached = b.draft(id).attachments.size();
    b.remove(id);
    state.ResumeTiming();
  }
  check(attached == kAttachments);
  state.counters["attachments"] = static_cast<double>(attached);
}
// Wall time also counts work done off the benchmark thread, which CPU time of that thread would
// miss.
BENCHMARK(BM_MailReplyForward)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the forward's draft saved again as the compose store saves any draft.
void BM_SaveSameDraftAlone(benchmark::State& state) {
  auto& b = bench_world();
  const std::string made = draft_id_of(b.invoke(
      "mail_reply", R"({"id":")" + b.source + R"(","kind":"forward","text":)" + kTexts + "}"));
  const compose::ComposeDraft model = b.draft(made);
  b.remove(made);
  ipc::DraftInput input;
  input.subject = model.subject;
  input.html = model.html;
  struct File {
    std::string name;
    std::string mime;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<File> files;
  // The bytes are copied out of the model before timing starts.
  for (const auto& a : model.attachments)
    files.push_back({a.name, a.mime, std::vector<std::uint8_t>(a.data.begin(), a.data.end())});
  for (auto _ : state) {
    auto saved = world().run(compose::session_compose<std::string>(
        b.session,
        [&](compose::ComposeStore& s, std::uint64_t now) -> compose::ComposeResult<std::string> {
          // The draft is saved first because each attachment is added under its id.
          auto d = compose::save_draft(s, input, now);
          if (!d) return std::unexpected(d.error());
          for (const auto& f : files) {
            // A fresh copy of the bytes is handed over each time, leaving the originals for the
            // next pass. These copies, 320 KiB per pass, are inside the timing.
            auto a = compose::attachment_from_bytes(s, d->id, f.name, f.mime,
                                                    std::vector<std::uint8_t>(f.bytes), false);
            if (!a) return std::unexpected(a.error());
          }
          return d->id;
        }));
    check(saved.has_value());
    state.PauseTiming();
    b.remove(*saved);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveSameDraftAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
