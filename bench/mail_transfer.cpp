// Mail transfers on a running session, store on the temporary directory (tmpfs:
// TMPDIR=/dev/shm): the mbox export of a 5,000-message folder beside a plain loop over the same
// messages (the stored record loaded, rebuilt, appended); the import of 5,000 parsed messages
// beside the bare store jobs writing the same mailbox items and kept bytes in batches of 200;
// all mail as one ZIP (100,000 messages of 20 KiB streamed to a file; VANTREL_BENCH_ALL_MESSAGES
// sets fewer) beside zlib deflating the same mbox bytes into a file; the import of a 100 MiB
// mailbox file as the command runs it beside splitting and parsing the same bytes; and the PDF
// of a 200-message conversation beside qpdf writing the same prepared pages.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "actions/pdf_objects.hpp"
#include "bench_main.hpp"
#include "vantrel/api/actions/export.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_entry.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/received_mail.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

constexpr int kFolderMessages = 5000;
constexpr int kImportMessages = 5000;
constexpr int kConversationMessages = 200;

void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

api::SessionHandle session() {
  static api::Account account = world().unlock("transfer-bench");
  static api::SessionHandle s = [] {
    auto c = world().config(true);
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
    // VANTREL_BENCH_SEARCH=0: a session without the search index (the import then writes no
    // documents), to tell the index's share of the import from the store's.
    if (const char* s = std::getenv("VANTREL_BENCH_SEARCH");
        s != nullptr && std::string(s) == "0") {
      c.search_on = false;
    }
    auto started = world().start(account, std::move(c));
    check(started.has_value());
    return *started;
  }();
  return s;
}

template <class F>
auto on_store(F f) {
  auto r = world().run(mail::engine_job(session_engine(*session()), std::move(f)));
  check(r.has_value());
  return std::move(*r);
}

proto::Id16 seeded_id(std::uint32_t seed, std::uint8_t kind) {
  proto::Id16 id{};
  id[0] = kind;
  for (int i = 0; i < 4; ++i) id[1 + i] = static_cast<std::uint8_t>(seed >> (8 * i));
  for (std::size_t i = 5; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return id;
}

// `count` received messages of about `text_bytes` of text each, filed in `folder`, written once
// per folder (each message its own transaction, as arrivals are).
std::vector<proto::Id16> seed_folder(int count, std::size_t text_bytes, std::uint8_t kind,
                                     proto::FolderRef folder) {
  std::vector<proto::Id16> out;
  out.reserve(static_cast<std::size_t>(count));
  on_store([&](mail::MailState& state, store::Store& st,
               const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
    mail::Mailbox& mailbox = state.mailbox;
    std::string text;
    for (int i = 0; i < count; ++i) {
      text.clear();
      while (text.size() < text_bytes)
        text += "From the ledger, entry " + std::to_string(i) + " line " +
                std::to_string(text.size()) + "\n";
      auto record = testing::received_record(
          seeded_id(static_cast<std::uint32_t>(i), kind), "ann.1111-2222-3333", "Ann",
          "Ledger entry " + std::to_string(i), text, 1'700'000'000 + static_cast<std::uint64_t>(i));
      auto id = testing::store_received_message(mailbox, st, record, folder);
      check(id.has_value());
      out.push_back(*id);
    }
    return true;
  });
  return out;
}

// 5,000 received messages (2 KiB of text each) in the inbox.
const std::vector<proto::Id16>& inbox_messages() {
  static const std::vector<proto::Id16> ids =
      seed_folder(kFolderMessages, 2048, 0x11, proto::FolderRef::of(proto::FolderRef::kInbox));
  return ids;
}

void BM_ExportFolderMbox(benchmark::State& state) {
  check(inbox_messages().size() == kFolderMessages);
  for (auto _ : state) {
    auto file = world().run(api::export_folder_mbox(session(), "inbox"));
    check(file.has_value() && !file->bytes.empty());
    benchmark::DoNotOptimize(file->bytes.data());
  }
}
BENCHMARK(BM_ExportFolderMbox)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The landed steps alone: the folder's items, each record loaded, rebuilt and appended.
void BM_MboxPlainLoop(benchmark::State& state) {
  check(inbox_messages().size() == kFolderMessages);
  const auto engine = session_engine(*session());
  for (auto _ : state) {
    auto items = world().run(
        api::records::folder_export_items_job(mail::engine_job_context(engine), "inbox"));
    check(items.outcome.has_value() && items.outcome->has_value());
    std::string mbox;
    for (const auto& [id, date] : **items.outcome) {
      auto loaded = world().run(mail::load_stored_content(engine, id, std::nullopt));
      check(loaded.has_value());
      const auto* r = std::get_if<mail::stored_content::Record>(&*loaded);
      check(r != nullptr);
      const auto& c = r->record.content;
      mail::ExportMessage m;
      m.from = {std::string(c.from.user_id.view()), std::string(c.from.display_name.view()), {}};
      m.subject = std::string(c.subject.view());
      m.date = static_cast<std::int64_t>(c.time);
      auto eml = mail::write_export_rfc822(
          id, m, {std::string(c.text_body.view()), std::string(c.html_body.view())}, {},
          api::export_fallback_domain());
      check(eml.has_value());
      mail::append_mbox_message(mbox, *eml, static_cast<std::int64_t>(date));
    }
    benchmark::DoNotOptimize(mbox.data());
  }
}
BENCHMARK(BM_MboxPlainLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// All mail as one ZIP at full scale: the archive holds VANTREL_BENCH_ALL_MESSAGES messages
// (100,000 unless set) of 20 KiB each, streamed to a file on the temporary directory.
int all_messages_count() {
  const char* n = std::getenv("VANTREL_BENCH_ALL_MESSAGES");
  return n != nullptr ? std::max(1, std::atoi(n)) : 100'000;
}
const std::vector<proto::Id16>& archive_messages() {
  static const std::vector<proto::Id16> ids = seed_folder(
      all_messages_count(), 20 * 1024, 0x12, proto::FolderRef::of(proto::FolderRef::kArchive));
  return ids;
}
std::string temp_path(std::string_view name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + std::string(name);
}
void BM_ExportAllZip(benchmark::State& state) {
  const auto count = archive_messages().size();
  for (auto _ : state) {
    auto plan = world().run(api::export_all_plan(session(), {{"archive", "Archive"}}));
    check(plan.has_value());
    auto counts = world().run(
        api::export_all_write(session(), std::move(*plan), temp_path("vantrel-bench-all.zip")));
    check(counts.has_value() && counts->messages == count);
  }
  std::remove(temp_path("vantrel-bench-all.zip").c_str());
}
BENCHMARK(BM_ExportAllZip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// The floor: the folder's mbox bytes, made once, deflated by zlib into a file in 64 KiB pieces.
void BM_ExportAllZlibLoop(benchmark::State& state) {
  (void)archive_messages();
  auto file = world().run(
      api::export_folder_mbox(session(), "archive", std::numeric_limits<std::size_t>::max()));
  check(file.has_value());
  const std::string& mbox = file->bytes;
  const std::string path = temp_path("vantrel-bench-all.zip");
  std::vector<unsigned char> out(1 << 16);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    z_stream z{};
    check(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::size_t at = 0;
    int flush = Z_NO_FLUSH;
    do {
      const std::size_t n = std::min<std::size_t>(1 << 16, mbox.size() - at);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mbox.data() + at));
      z.avail_in = static_cast<uInt>(n);
      at += n;
      flush = at == mbox.size() ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        check(std::fwrite(out.data(), 1, out.size() - z.avail_out, f) == out.size() - z.avail_out);
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    check(std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0);
    std::fclose(f);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ExportAllZlibLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A 100 MiB mailbox file of 20 KiB messages, their Message-IDs fresh for each run.
std::string write_mbox_file(int run) {
  const std::string path = temp_path("vantrel-bench-import.mbox");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  std::string m;
  for (int i = 0; static_cast<std::size_t>(i) * 20 * 1024 < (std::size_t{100} << 20); ++i) {
    m = "From friend@example.org Tue Oct  3 09:15:00 2023\nFrom: Old Friend <friend@example.org>\n"
        "To: me@example.org\nMessage-ID: <m" +
        std::to_string(run) + "-" + std::to_string(i) + "@example.org>\nSubject: Archive " +
        std::to_string(i) + "\nDate: Tue, 03 Oct 2023 09:15:00 +0000\n\n";
    while (m.size() < 20 * 1024) m += "An old message from the archive, kept for years.\n";
    m += "\n";
    check(std::fwrite(m.data(), 1, m.size(), f) == m.size());
  }
  check(std::fclose(f) == 0);
  return path;
}

// The import as the command runs it: the file read entry by entry and parsed in batches of 200
// on the blocking pool, the next batch read while one is stored.
rt::awaitable<std::uint64_t> import_file(api::SessionHandle s, std::string path) {
  auto reader = std::make_shared<api::ImportFileReader>(std::vector<std::string>{path});
  std::uint64_t imported = 0;
  auto next = api::start_import_read(reader);
  for (;;) {
    auto item = co_await api::import_read_done(next);
    check(item.has_value());
    if (!*item) break;
    next = api::start_import_read(reader);
    auto* batch = std::get_if<api::ParsedBatch>(&**item);
    if (batch == nullptr) continue;
    check(batch->skipped == 0);
    auto counts = co_await api::import_mail(s, std::move(batch->items), {}, 0);
    check(counts.has_value());
    imported += counts->imported;
  }
  co_return imported;
}
void BM_ImportMboxFile(benchmark::State& state) {
  static int run = 2000;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = write_mbox_file(++run);
    state.ResumeTiming();
    check(world().run(import_file(session(), path)) > 5000);
  }
  std::remove(temp_path("vantrel-bench-import.mbox").c_str());
}
BENCHMARK(BM_ImportMboxFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The floor: the same bytes split and every message parsed, nothing stored.
void BM_ImportMboxSplitParse(benchmark::State& state) {
  const std::string path = write_mbox_file(1);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  std::string bytes(std::size_t{101} << 20, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  std::remove(path.c_str());
  const auto view = [](const std::string& t) {
    return proto::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  for (auto _ : state) {
    auto split = mail::split_mbox(view(bytes));
    check(split.has_value() && split->skipped == 0);
    for (const auto& message : split->messages) {
      auto parsed = mail::parse_imported_message(view(message));
      check(parsed.has_value());
      benchmark::DoNotOptimize(parsed->item.id);
    }
  }
}
BENCHMARK(BM_ImportMboxSplitParse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 5,000 parsed messages of a fresh id range each run.
std::vector<api::ImportItem> import_items(int run) {
  std::vector<api::ImportItem> out;
  out.reserve(kImportMessages);
  for (int i = 0; i < kImportMessages; ++i) {
    std::string m =
        "From: Old Friend <friend@example.org>\r\nTo: me@example.org\r\nMessage-ID: <r" +
        std::to_string(run) + "-" + std::to_string(i) + "@example.org>\r\nSubject: Archive " +
        std::to_string(i) + "\r\nDate: Tue, 03 Oct 2023 09:15:00 +0000\r\n\r\n";
    while (m.size() < 2048) m += "An old message from the archive, kept for years.\r\n";
    auto item = api::import_item_of(
        proto::ByteView(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    check(item.has_value());
    out.push_back(std::move(*item));
  }
  return out;
}

void BM_ImportMail(benchmark::State& state) {
  static int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto items = import_items(++run);
    state.ResumeTiming();
    auto counts = world().run(api::import_mail(session(), std::move(items), {}, 0));
    check(counts.has_value() && counts->imported == kImportMessages);
  }
}
BENCHMARK(BM_ImportMail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The bare store jobs: per batch of 200 the items put and committed, then their bytes kept.
void BM_ImportBareJobs(benchmark::State& state) {
  static int run = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto items = import_items(++run);
    state.ResumeTiming();
    for (std::size_t first = 0; first < items.size(); first += api::kImportBatch) {
      const std::size_t end = std::min(items.size(), first + api::kImportBatch);
      on_store([&](mail::MailState& s, store::Store& st,
                   const mail::StoreJobEnv& env) -> std::expected<bool, mail::DeliveryError> {
        for (std::size_t i = first; i < end; ++i) mail::put_item(s.mailbox, items[i].parsed.item);
        check(mail::mailbox_commit(s.mailbox, st, env.now).has_value());
        return true;
      });
      on_store([&](mail::MailState&, store::Store& st,
                   const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        for (std::size_t i = first; i < end; ++i) {
          check(
              api::records::record_import(st, items[i].parsed.item.id, items[i].bytes).has_value());
        }
        return true;
      });
    }
  }
}
BENCHMARK(BM_ImportBareJobs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::vector<api::PrintMessage> conversation() {
  std::vector<api::PrintMessage> out;
  for (int i = 0; i < kConversationMessages; ++i) {
    api::PrintMessage m;
    m.from = "Ann (ann.1111-2222-3333)";
    m.to = "Bo (bo.4444-5555-6666), Cy (cy.7777-8888-9999)";
    m.subject = "Re: Budget " + std::to_string(i);
    m.attachments = {"figures.xlsx"};
    m.date = 1'700'000'000 + static_cast<std::uint64_t>(i) * 600;
    for (int l = 0; l < 40; ++l) {
      m.body += "Line " + std::to_string(l) +
                " of the answer, with a few more words to wrap: " + std::string(60, 'w') + "\n";
    }
    out.push_back(std::move(m));
  }
  return out;
}
const api::PdfLabels kLabels{"From", "To", "Cc", "Date", "Subject", "Attachment"};

void BM_PdfWriteConversation(benchmark::State& state) {
  const auto messages = conversation();
  for (auto _ : state) {
    auto file = api::pdf_write_conversation(messages, kLabels);
    check(file.has_value());
    benchmark::DoNotOptimize(file->data());
  }
}
BENCHMARK(BM_PdfWriteConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

// qpdf writing the same pages, laid out beforehand.
void BM_PdfPreparedObjects(benchmark::State& state) {
  const auto pages = api::pdf_page_contents(api::pdf_display_lines(conversation(), kLabels));
  for (auto _ : state) {
    auto file = api::conversation_pdf_file(pages);
    check(file.has_value());
    benchmark::DoNotOptimize(file->data());
  }
}
BENCHMARK(BM_PdfPreparedObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::world().stop_running(); });
}
