#include "index/index_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/store_faults.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::search {
namespace {

using proto::Bytes;
using Form = IndexDirectoryError::Form;

void put_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// An account store in a temporary directory, and the index tables over it.
class IndexFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir();
    reopen_store();
  }
  void TearDown() override {
    state_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void reopen_store() {
    state_.reset();
    store_.reset();
    auto s = store::open_store(dir_, store::testing::key_of(7).view());
    ASSERT_TRUE(s) << store::store_error_message(s.error());
    store_ = std::make_shared<mail::StoreLock>(std::move(*s));
  }
  IndexResult<IndexDirectoryShared> load() { return load_index_directory(store_, 16); }
  void open_tables() {
    auto st = load();
    ASSERT_TRUE(st) << search_error_message(st.error());
    state_ = *st;
  }

  std::unique_ptr<IndexFileWriter> written(std::string_view name, const Bytes& content) {
    auto w = create_index_file(state_, name);
    if (!w) store::testing::fail_current_test("create " + std::string(name));
    if (!(*w)->write(content)) store::testing::fail_current_test("write");
    return std::move(*w);
  }
  void finished(std::string_view name, const Bytes& content) {
    auto w = written(name, content);
    ASSERT_TRUE(w->finish());
  }
  Bytes read_all(std::string_view name) {
    auto h = open_index_file(state_, name);
    if (!h) return {};
    Bytes out((*h)->length());
    if (!(*h)->read(0, out.size(), out)) return {};
    return out;
  }
  std::size_t rows(std::string_view table) {
    auto g = store_->lock_blocking();
    return store::store_list_row_ids(*g, table)->size();
  }
  std::size_t items() { return store_->lock_blocking()->item_count(); }
  std::vector<std::string> folder_entries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / kIndexFolder)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<mail::StoreLock> store_;
  IndexDirectoryShared state_;
};

TEST_F(IndexFiles, WriteFinishAndReadBack) {
  open_tables();
  const Bytes content = store::testing::bytes_of("postings of the first segment");
  auto w = written("_0.frq", content);
  EXPECT_TRUE(index_file_exists(*state_, "_0.frq"));
  EXPECT_EQ(open_index_file(state_, "_0.frq").error().form, Form::NotFound);
  EXPECT_EQ(list_index_files(*state_).size(), 0u);
  // Being written, complete or atomic: the name is taken, and the writer still holds it.
  EXPECT_EQ(create_index_file(state_, "_0.frq").error().form, Form::AlreadyExists);
  EXPECT_TRUE(index_file_exists(*state_, "_0.frq"));
  ASSERT_TRUE(w->finish());
  ASSERT_TRUE(w->finish());
  EXPECT_EQ(search_error_message(w->write(content).error()),
            "io: write after terminate: Input/output error");
  EXPECT_EQ(create_index_file(state_, "_0.frq").error().form, Form::AlreadyExists);
  ASSERT_TRUE(write_atomic_file(*state_, "segments_1", content));
  EXPECT_EQ(create_index_file(state_, "segments_1").error().form, Form::AlreadyExists);

  EXPECT_EQ(read_all("_0.frq"), content);
  EXPECT_EQ(index_file_length(*state_, "_0.frq"), content.size());
  EXPECT_EQ(complete_index_file_count(*state_), 1u);
  EXPECT_EQ(rows(kIndexFileTable), 1u);

  // Reopened over the same store: the same file, the same bytes.
  w.reset();
  reopen_store();
  open_tables();
  EXPECT_EQ(read_all("_0.frq"), content);
  EXPECT_EQ(Bytes(read_atomic_file(*state_, "segments_1").value()->begin(),
                  read_atomic_file(*state_, "segments_1").value()->end()),
            content);
  EXPECT_EQ(live_index_file_ids(*state_).size(), 1u);

  // A name used again after its file was deleted: the old item goes before the new one is made,
  // so the store never holds two complete records of one name; the new one enters the store with
  // its commit point.
  ASSERT_TRUE(delete_index_file(*state_, "_0.frq"));
  EXPECT_EQ(rows(kIndexFileTable), 1u);
  const Bytes second = store::testing::bytes_of("postings written again");
  auto again = written("_0.frq", second);
  EXPECT_EQ(rows(kIndexFileTable), 0u);
  ASSERT_TRUE(again->finish());
  ASSERT_TRUE(write_atomic_file(*state_, "segments_2", second));
  again.reset();
  reopen_store();
  open_tables();
  EXPECT_EQ(read_all("_0.frq"), second);
  EXPECT_EQ(rows(kIndexFileTable), 1u);
}

// The files read at scattered places are written in small chunks: the stored fields in 1 KiB
// ones, read through a small buffer (each hit decrypts 1 or 2 KiB where it reads), their index,
// the postings and the term dictionary in 4 KiB ones; the rest in large ones. All read back the
// same after reopening.
TEST_F(IndexFiles, ScatteredReadFilesGoInSmallChunks) {
  open_tables();
  Bytes content(10'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  for (const auto& [name, chunk, buffer] :
       std::vector<std::tuple<std::string, std::uint64_t, std::int32_t>>{
           {"_0.fdt", 1'024, 512},
           {"_0.fdx", 4'096, 1'024},
           {"_0.frq", 4'096, 1'024},
           {"_0.prx", 4'096, 1'024},
           {"_0.tis", 4'096, 1'024},
           {"_0.tii", 65'536, 1'024},
           {"_0.nrm", 65'536, 1'024},
           {"_0.cfs", 65'536, 1'024}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(index_file_chunk_size(name), chunk);
    EXPECT_EQ(index_file_read_buffer(name, 1'024), buffer);
    auto w = written(name, content);
    const auto path = state_->chunk_path(w->file());
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(std::filesystem::file_size(path), sealed_index_file_size(content.size(), chunk));
    EXPECT_EQ(store::testing::read_file(path).at(0), index_chunk_header(chunk));
  }
  ASSERT_TRUE(write_atomic_file(*state_, "segments_1", content));
  reopen_store();
  open_tables();
  for (const auto* name :
       {"_0.fdt", "_0.fdx", "_0.frq", "_0.prx", "_0.tis", "_0.tii", "_0.nrm", "_0.cfs"})
    EXPECT_EQ(read_all(name), content) << name;
}

TEST_F(IndexFiles, BadNamesAreRefused) {
  open_tables();
  for (const std::string& name :
       {std::string("a/b"), std::string("a\\b"), std::string(), std::string(256, 'x'),
        std::string("."), std::string(".."), std::string("\xff")}) {
    SCOPED_TRACE(name);
    auto c = create_index_file(state_, name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().form, Form::Failed);
    EXPECT_EQ(search_error_message(c.error().cause), "io: bad index file name: Invalid argument");
    EXPECT_EQ(search_error_message(write_atomic_file(*state_, name, {}).error()),
              "io: bad index file name: Invalid argument");
  }
  EXPECT_TRUE(create_index_file(state_, std::string(255, 'x')));
}

TEST_F(IndexFiles, AbandonedWriterLeavesNothing) {
  open_tables();
  const std::size_t before = items();
  {
    // A file being written is its chunk file alone: the store sees it only at a commit point.
    auto w = written("_1.tis", Bytes(200'000, 3));
    EXPECT_EQ(rows(kIndexFileTable), 0u);
    EXPECT_EQ(items(), before);
    EXPECT_EQ(folder_entries().size(), 1u);
  }
  EXPECT_EQ(rows(kIndexFileTable), 0u);
  EXPECT_EQ(items(), before);
  EXPECT_TRUE(folder_entries().empty());
  EXPECT_FALSE(index_file_exists(*state_, "_1.tis"));
  EXPECT_TRUE(create_index_file(state_, "_1.tis"));
}

TEST_F(IndexFiles, DeleteWhileOpenKeepsTheFileForItsHandles) {
  open_tables();
  const Bytes content(150'000, 9);
  finished("_2.fdt", content);
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_EQ(rows(kIndexFileTable), 1u);
  auto h = open_index_file(state_, "_2.fdt");
  ASSERT_TRUE(h);
  auto second = open_index_file(state_, "_2.fdt");
  ASSERT_TRUE(second);
  EXPECT_EQ((*h)->debug_string(), "EncryptedFileHandle { reader: ChunkReader { file: " +
                                      store::debug_string((*h)->file()) + ", len: 150000 } }");
  ASSERT_TRUE(delete_index_file(*state_, "_2.fdt"));
  EXPECT_FALSE(index_file_exists(*state_, "_2.fdt"));
  EXPECT_EQ(delete_index_file(*state_, "_2.fdt").error().form, Form::NotFound);
  // The item goes with the next commit point's store work.
  EXPECT_EQ(rows(kIndexFileTable), 1u);
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_EQ(rows(kIndexFileTable), 0u);
  Bytes out(content.size());
  ASSERT_TRUE((*h)->read(0, out.size(), out));
  EXPECT_EQ(out, content);
  EXPECT_EQ(folder_entries().size(), 1u);
  h->reset();
  EXPECT_EQ(folder_entries().size(), 1u);  // one handle left
  second->reset();
  EXPECT_TRUE(folder_entries().empty());

  // Without a handle the chunk file goes once the item is gone.
  finished("_3.fdt", content);
  ASSERT_TRUE(flush_index_store_work(*state_));
  ASSERT_TRUE(delete_index_file(*state_, "_3.fdt"));
  EXPECT_EQ(folder_entries().size(), 1u);
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_TRUE(folder_entries().empty());
  EXPECT_EQ(rows(kIndexFileTable), 0u);

  // A file finished and deleted between two commit points never reaches the store: its chunk
  // file goes at once, or with its last handle, and no item is made or deleted.
  const std::size_t before = items();
  finished("_4.fdt", content);
  finished("_5.fdt", content);
  auto open = open_index_file(state_, "_5.fdt");
  ASSERT_TRUE(open);
  ASSERT_TRUE(delete_index_file(*state_, "_4.fdt"));
  ASSERT_TRUE(delete_index_file(*state_, "_5.fdt"));
  EXPECT_EQ(folder_entries().size(), 1u);
  ASSERT_TRUE((*open)->read(0, out.size(), out));
  EXPECT_EQ(out, content);
  open->reset();
  EXPECT_TRUE(folder_entries().empty());
  ASSERT_TRUE(write_atomic_file(*state_, "segments_1", Bytes{1}));
  EXPECT_EQ(rows(kIndexFileTable), 0u);
  EXPECT_EQ(items(), before + 1);  // the atomic files' own item
}

TEST_F(IndexFiles, StoreWorkThatFailsStaysPending) {
  open_tables();
  // A deleted file whose item the store keeps under hold: it leaves the tables at once, and its
  // item and chunk file stay until the hold ends.
  finished("_6.nrm", Bytes(1000, 6));
  ASSERT_TRUE(flush_index_store_work(*state_));
  const store::ItemId id = *live_index_file_ids(*state_).begin();
  store::held_items(*store_->lock_blocking()).insert(id);
  ASSERT_TRUE(delete_index_file(*state_, "_6.nrm"));
  EXPECT_FALSE(index_file_exists(*state_, "_6.nrm"));
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_EQ(rows(kIndexFileTable), 1u);
  EXPECT_EQ(folder_entries().size(), 1u);
  store::held_items(*store_->lock_blocking()).clear();
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_EQ(rows(kIndexFileTable), 0u);
  EXPECT_TRUE(folder_entries().empty());

  // A commit point whose transaction fails (the finished file's record is refused): neither is
  // written, the file stays readable, and the next commit point writes both.
  const std::size_t before = items();
  testing::fail_nth_row_insert(store_->lock_blocking()->connection, "search_file", 1);
  finished("_7.nrm", Bytes(2000, 7));
  auto refused = write_atomic_file(*state_, "segments_1", Bytes{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SearchError::Kind::Store);
  EXPECT_EQ(read_atomic_file(*state_, "segments_1").error().form, Form::NotFound);
  EXPECT_EQ(read_all("_7.nrm"), Bytes(2000, 7));
  EXPECT_EQ(items(), before);
  ASSERT_TRUE(
      store::execute_statement(store_->lock_blocking()->connection, "DROP TRIGGER fault_row"));
  ASSERT_TRUE(write_atomic_file(*state_, "segments_1", Bytes{1}));
  reopen_store();
  open_tables();
  EXPECT_EQ(read_all("_7.nrm"), Bytes(2000, 7));
  EXPECT_TRUE(read_atomic_file(*state_, "segments_1"));
}

TEST_F(IndexFiles, AtomicFilesAndWatchers) {
  open_tables();
  int commits = 0;
  auto watch = watch_index_commits(state_, [&] { ++commits; });
  ASSERT_TRUE(write_atomic_file(*state_, std::string(kIndexCommitMarker), Bytes{1}));
  const auto owner = state_->atomic_item;
  ASSERT_TRUE(owner);
  ASSERT_TRUE(write_atomic_file(*state_, std::string(kIndexCommitMarker), Bytes{1, 2}));
  EXPECT_EQ(state_->atomic_item, owner);
  EXPECT_EQ(rows(kIndexAtomicTable), 1u);
  EXPECT_EQ(commits, 2);
  ASSERT_TRUE(write_atomic_file(*state_, "segments_2", Bytes{5}));
  EXPECT_EQ(commits, 2);
  watch.reset();
  ASSERT_TRUE(write_atomic_file(*state_, std::string(kIndexCommitMarker), Bytes{3}));
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(index_file_length(*state_, "segments_2"), 1u);

  ASSERT_TRUE(delete_index_file(*state_, "segments_2"));
  EXPECT_FALSE(index_file_exists(*state_, "segments_2"));
  EXPECT_EQ(rows(kIndexAtomicTable), 2u);
  // Atomic rows alone wait for the next commit point, or a flush of everything.
  ASSERT_TRUE(flush_index_store_work(*state_));
  EXPECT_EQ(rows(kIndexAtomicTable), 2u);
  ASSERT_TRUE(flush_index_store_work(*state_, IndexFlush::All));
  EXPECT_EQ(rows(kIndexAtomicTable), 1u);
  // A deletion followed by a write of the same name: the write stands.
  ASSERT_TRUE(write_atomic_file(*state_, "segments_2", Bytes{6}));
  ASSERT_TRUE(delete_index_file(*state_, "segments_2"));
  ASSERT_TRUE(write_atomic_file(*state_, "segments_2", Bytes{8}));
  ASSERT_TRUE(flush_index_store_work(*state_, IndexFlush::All));
  EXPECT_EQ(rows(kIndexAtomicTable), 2u);
  EXPECT_EQ(**read_atomic_file(*state_, "segments_2"), crypto::SecretBytes{8});
  // A deletion goes with the next commit point's transaction.
  ASSERT_TRUE(delete_index_file(*state_, "segments_2"));
  ASSERT_TRUE(write_atomic_file(*state_, "segments_3", Bytes{7}));
  EXPECT_EQ(rows(kIndexAtomicTable), 2u);
  // The commit marker's row waits for the next transaction; one that never comes (a crash)
  // leaves the marker before it, which names an older commit point.
  ASSERT_TRUE(write_atomic_file(*state_, std::string(kIndexCommitMarker), Bytes{4}));
  EXPECT_EQ(**read_atomic_file(*state_, std::string(kIndexCommitMarker)), crypto::SecretBytes{4});

  reopen_store();
  open_tables();
  EXPECT_EQ(state_->atomic_item, owner);
  EXPECT_EQ(**read_atomic_file(*state_, std::string(kIndexCommitMarker)), crypto::SecretBytes{3});
  EXPECT_EQ(read_atomic_file(*state_, "segments_2").error().form, Form::NotFound);
  EXPECT_EQ(**read_atomic_file(*state_, "segments_3"), crypto::SecretBytes{7});
}

TEST_F(IndexFiles, OpenRecoversFromACrash) {
  open_tables();
  finished("_4.prx", Bytes(70'000, 4));
  ASSERT_TRUE(write_atomic_file(*state_, "segments_1", Bytes{1}));
  const auto live = *live_index_file_ids(*state_).begin();
  // Finished after the last commit point: its record was never marked complete.
  finished("_8.tii", Bytes(3000, 8));
  const auto uncommitted =
      *std::find_if_not(live_index_file_ids(*state_).begin(), live_index_file_ids(*state_).end(),
                        [&](const store::ItemId& id) { return id == live; });
  state_.reset();

  // A file that was being written when the program stopped: its state-0 record and part of its
  // chunk file; beside it a stray file, a chunk-named file without a record and a sub-folder.
  store::ItemId unfinished;
  {
    auto g = store_->lock_blocking();
    auto made = store::store_transaction(
        *g, [&](store::StoreTxn& txn) -> store::StoreResult<store::ItemId> {
          auto id = store::txn_create_item(txn);
          if (!id) return id;
          auto rec = encode_file_record("_5.prx", 0, IndexFileState::Writing);
          if (auto r = store::txn_insert_row(txn, kIndexFileTable, id->bytes, *id, *rec); !r) {
            return std::unexpected(r.error());
          }
          return id;
        });
    ASSERT_TRUE(made);
    unfinished = *made;
  }
  const auto folder = dir_ / kIndexFolder;
  put_file(folder / store::to_string(unfinished), Bytes(5000, 1));
  put_file(folder / "stray", Bytes(10, 1));
  put_file(folder / std::string(32, 'a'), Bytes(10, 1));
  std::filesystem::create_directory(folder / "keep");

  open_tables();
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{store::to_string(live), "keep"}));
  EXPECT_EQ(rows(kIndexFileTable), 1u);
  EXPECT_FALSE(index_file_exists(*state_, "_5.prx"));
  EXPECT_FALSE(store::item_key(*store_->lock_blocking(), unfinished));
  EXPECT_FALSE(index_file_exists(*state_, "_8.tii"));
  EXPECT_FALSE(store::item_key(*store_->lock_blocking(), uncommitted));
  EXPECT_EQ(read_all("_4.prx"), Bytes(70'000, 4));
}

TEST_F(IndexFiles, OpenRefusesInconsistentRecords) {
  const auto put_row = [&](std::string_view table, const store::RowId& row, const Bytes& payload) {
    auto g = store_->lock_blocking();
    auto made = store::store_transaction(*g, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
      auto id = store::txn_create_item(txn);
      if (!id) return std::unexpected(id.error());
      return store::txn_insert_row(txn, table, row, *id, payload);
    });
    ASSERT_TRUE(made);
  };
  // An atomic row stored under another name's id.
  const crypto::SecretBytes rec = encode_atomic_record("segments_1", Bytes{1});
  put_row(kIndexAtomicTable, atomic_row_id("segments_2"), Bytes(rec.begin(), rec.end()));
  EXPECT_EQ(search_error_message(load().error()), "malformed atomic record id");

  reopen_store();
  {
    auto g = store_->lock_blocking();
    ASSERT_TRUE(store::store_delete_row(*g, kIndexAtomicTable, atomic_row_id("segments_2")));
  }
  put_row(kIndexFileTable, store::testing::row_of(3), Bytes{0, 9});
  EXPECT_EQ(search_error_message(load().error()), "malformed file record");
}

}  // namespace
}  // namespace vantrel::search
