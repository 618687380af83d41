// What the store reads back from disk: sealed envelopes, the key-store rows and backup files.
// The first byte picks the reader; the rest is its input. Nothing crashes, nothing opens that was
// not sealed under the key in use, and a backup that verifies is one that imports.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vantrel/store/backup.hpp"
#include "vantrel/store/database.hpp"
#include "vantrel/store/key_store.hpp"
#include "vantrel/store/sealed_envelope.hpp"
#include "vantrel/store/store.hpp"

namespace {

using namespace vantrel;
using proto::ByteView;

crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::Key32::take(k);
}

// The key and associated data the committed envelope seeds are sealed with.
constexpr std::string_view kEnvelopeAd = "vantrel/fuzz/envelope";

void envelope(ByteView in) {
  static const crypto::Key32 key = key_of(0x11);
  const ByteView ad(reinterpret_cast<const std::uint8_t*>(kEnvelopeAd.data()), kEnvelopeAd.size());
  const auto view = store::parse_envelope(in);
  if (view) {
    // The parsed pieces are the input: format, nonce, length, ciphertext and nothing else.
    if (in[0] != store::kEnvelopeFormat || view->ciphertext.size() < crypto::kAeadTagSize ||
        view->ciphertext.data() + view->ciphertext.size() != in.data() + in.size()) {
      std::abort();
    }
  }
  const auto opened = store::open_envelope(key.view(), ad, in);
  if (opened && (!view || opened->size() + crypto::kAeadTagSize != view->ciphertext.size())) {
    std::abort();
  }
  if (view) {
    crypto::SecretBytes into(view->ciphertext.size() - crypto::kAeadTagSize);
    const auto r = store::open_envelope_into(key.view(), ad, in, into);
    if (r.has_value() != opened.has_value() ||
        (r && !std::equal(into.begin(), into.end(), opened->begin(), opened->end()))) {
      std::abort();
    }
  }
}

// The key-store tables in memory, with the rows of one genuine key store under `master`.
struct KeyStoreTables {
  crypto::Key32 master = key_of(0x22);
  store::Connection connection;
  store::EpochKeys genuine;

  KeyStoreTables() {
    auto c = store::Connection::open_memory();
    if (!c) std::abort();
    connection = std::move(*c);
    for (const char* sql :
         {"CREATE TABLE key_wrap (slot INTEGER PRIMARY KEY CHECK (slot IN (0, 1)), wrap BLOB "
          "NOT NULL)",
          "CREATE TABLE key_store (id INTEGER PRIMARY KEY CHECK (id = 0), record BLOB NOT NULL)"}) {
      auto stmt = connection.prepare(sql);
      if (!stmt || !stmt->run()) std::abort();
    }
    auto keys = store::fresh_epoch_keys(3);
    if (!keys) std::abort();
    genuine = std::move(*keys);
  }

  void put(const char* sql, std::int64_t id, ByteView value) {
    auto stmt = connection.prepare(sql);
    if (!stmt || !stmt->bind_int(1, id) || !stmt->bind_blob(2, value) || !stmt->run()) std::abort();
  }
};

// Flags, then up to three pieces each after a one-byte length (the last takes the rest): the
// wrap of slot 0, the wrap of slot 1, the key-store record. Flag 0x08 starts from the genuine
// rows; flags 0x01, 0x02 and 0x04 replace a wrap or the record by its piece; 0x10 and 0x20 delete
// a wrap, 0x40 the record.
void key_store(ByteView in) {
  static KeyStoreTables tables;
  if (in.empty()) return;
  const std::uint8_t flags = in[0];
  in = in.subspan(1);
  auto next_piece = [&](bool last) {
    if (last || in.empty()) return std::exchange(in, ByteView{});
    const std::size_t n = std::min<std::size_t>(in[0], in.size() - 1);
    const ByteView piece = in.subspan(1, n);
    in = in.subspan(1 + n);
    return piece;
  };
  const ByteView pieces[3] = {next_piece(false), next_piece(false), next_piece(true)};

  auto& c = tables.connection;
  for (const char* sql : {"DELETE FROM key_wrap", "DELETE FROM key_store"}) {
    auto stmt = c.prepare(sql);
    if (!stmt || !stmt->run()) std::abort();
  }
  if (flags & 0x08) {
    if (!store::write_key_store(c, tables.master.view(), tables.genuine, (flags >> 7) & 1)) {
      std::abort();
    }
  }
  const char* put_wrap =
      "INSERT INTO key_wrap (slot, wrap) VALUES (?1, ?2) "
      "ON CONFLICT (slot) DO UPDATE SET wrap = excluded.wrap";
  const char* put_record =
      "INSERT INTO key_store (id, record) VALUES (?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET record = excluded.record";
  if (flags & 0x01) tables.put(put_wrap, 0, pieces[0]);
  if (flags & 0x02) tables.put(put_wrap, 1, pieces[1]);
  if (flags & 0x04) tables.put(put_record, 0, pieces[2]);
  for (auto [bit, sql] : {std::pair{0x10, "DELETE FROM key_wrap WHERE slot = 0"},
                          std::pair{0x20, "DELETE FROM key_wrap WHERE slot = 1"},
                          std::pair{0x40, "DELETE FROM key_store"}}) {
    if (!(flags & bit)) continue;
    auto stmt = c.prepare(sql);
    if (!stmt || !stmt->run()) std::abort();
  }

  auto opened = store::read_key_store(c, tables.master.view());
  if (!opened) return;
  // Only the genuine wrap opens under the master key, and only the genuine record under its key.
  const auto& keys = opened->keys;
  if (keys.epoch != tables.genuine.epoch ||
      !std::equal(keys.epoch_key.bytes().begin(), keys.epoch_key.bytes().end(),
                  tables.genuine.epoch_key.bytes().begin())) {
    std::abort();
  }
  for (std::size_t i = 0; i < keys.bucket_keys.size(); ++i) {
    if (!std::equal(keys.bucket_keys[i].bytes().begin(), keys.bucket_keys[i].bytes().end(),
                    tables.genuine.bucket_keys[i].bytes().begin())) {
      std::abort();
    }
  }
}

// An empty store and a file for the backup readers, removed when the run ends.
struct BackupPlace {
  std::filesystem::path dir;
  std::filesystem::path file;
  crypto::Key32 master = key_of(0x33);
  std::optional<store::Store> empty;

  BackupPlace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    file = dir / "backup";
    reopen();
  }
  ~BackupPlace() {
    if (empty) (void)store::close_store(*empty);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // A fresh empty store in place of one a backup went into.
  void renew() {
    if (!store::close_store(*empty)) std::abort();
    empty.reset();
    std::filesystem::remove_all(dir / "store");
    reopen();
  }
  void reopen() {
    auto s = store::open_store(dir / "store", master.view());
    if (!s) std::abort();
    empty.emplace(std::move(*s));
  }
};

void backup(ByteView in) {
  static BackupPlace place;
  static const auto backup_key = [] {
    auto k = store::backup_key(key_of(0x44).view());
    if (!k) std::abort();
    return std::move(*k);
  }();
  {
    std::ofstream out(place.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }
  const auto verified = store::verify_backup_file(place.file, backup_key.view());
  const auto imported = store::backup_import(*place.empty, backup_key.view(), in);
  if (verified.has_value() != imported.has_value()) std::abort();
  if (verified && *verified != *imported) std::abort();
  if (!verified && !(verified.error() == imported.error())) std::abort();
  if (imported) place.renew();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      envelope(in);
      break;
    case 1:
      key_store(in);
      break;
    default:
      backup(in);
      break;
  }
  return 0;
}
