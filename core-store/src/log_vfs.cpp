#include "vantrel/store/log_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vantrel::store {

namespace {

std::atomic<std::uint64_t> g_log_writes{0};

// The locks of one database's shared-memory index, for every connection of the process: how
// many hold each slot shared, and which one holds it exclusive.
struct ShmLocks {
  std::mutex mutex;
  std::array<int, SQLITE_SHM_NLOCK> shared{};
  std::array<const void*, SQLITE_SHM_NLOCK> exclusive{};
  int users = 0;  // connections attached, under g_shm_mutex
};

// A database file by its device and inode, so every path to it finds the same locks.
using FileKey = std::pair<dev_t, ino_t>;

std::mutex g_shm_mutex;
std::map<FileKey, ShmLocks> g_shm_locks;

// A file of this layer: SQLite's handle, then the default layer's own file, which starts at
// `real` (SQLite allocates the two together, `szOsFile` bytes).
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real;
  // A log's writes not yet handed to the file: `pending` bytes from offset `pending_at`. Only a
  // log has the buffer (null for every other file).
  std::vector<unsigned char>* pending;
  sqlite3_int64 pending_at;
  // The last write was a commit frame's header: its page closes the commit.
  bool commit_page_next;
  // A database file's identity, and once it uses its shared-memory index, the locks of that
  // index and the slots this connection holds of them.
  bool has_key;
  FileKey key;
  ShmLocks* shm;
  std::uint32_t shared_mask;
  std::uint32_t exclusive_mask;
};

sqlite3_vfs* g_real = nullptr;

LayerFile& of(sqlite3_file* f) { return *reinterpret_cast<LayerFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f).real; }

int flush(LayerFile& f) {
  if (f.pending == nullptr || f.pending->empty()) return SQLITE_OK;
  const int rc = f.real->pMethods->xWrite(f.real, f.pending->data(),
                                          static_cast<int>(f.pending->size()), f.pending_at);
  f.pending->clear();
  g_log_writes.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

int flushed(sqlite3_file* f) { return flush(of(f)); }

void detach_shm(LayerFile& l);

// ---- the file methods ----

int x_close(sqlite3_file* f) {
  LayerFile& l = of(f);
  const int written = flush(l);
  detach_shm(l);
  const int rc = l.real->pMethods->xClose(l.real);
  delete l.pending;
  l.pending = nullptr;
  return written != SQLITE_OK ? written : rc;
}

int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  if (const int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), out, n, at);
}

int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  LayerFile& l = of(f);
  if (l.pending == nullptr) return l.real->pMethods->xWrite(l.real, in, n, at);
  std::vector<unsigned char>& buf = *l.pending;
  if (!buf.empty() && at != l.pending_at + static_cast<sqlite3_int64>(buf.size())) {
    if (const int rc = flush(l); rc != SQLITE_OK) return rc;
  }
  if (buf.empty()) l.pending_at = at;
  const auto* bytes = static_cast<const unsigned char*>(in);
  try {
    buf.insert(buf.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    buf.clear();
    return SQLITE_IOERR_NOMEM;
  }
  // A frame header names the database's size in pages after the commit at bytes 4 to 7, and
  // only a commit frame's header does (zero otherwise).
  const bool commit_header =
      n == kLogFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  const bool commit_page = !commit_header && l.commit_page_next;
  l.commit_page_next = commit_header;
  if (commit_page || buf.size() >= kLogBufferBytes) return flush(l);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
// The index's locks for this connection, attached at its first use of the index.
ShmLocks* shm_locks(LayerFile& l) {
  if (l.shm == nullptr && l.has_key) {
    const std::lock_guard lock(g_shm_mutex);
    ShmLocks& locks = g_shm_locks[l.key];
    ++locks.users;
    l.shm = &locks;
  }
  return l.shm;
}

constexpr std::size_t slot(int i) { return static_cast<std::size_t>(i); }

// Gives up the slots of `mask` that the connection holds; under the table's mutex.
void release_slots(LayerFile& l, ShmLocks& locks, std::uint32_t mask) {
  for (int i = 0; i < SQLITE_SHM_NLOCK; ++i) {
    if ((mask >> i & 1u) == 0) continue;
    if ((l.exclusive_mask >> i & 1u) != 0) locks.exclusive[slot(i)] = nullptr;
    if ((l.shared_mask >> i & 1u) != 0) --locks.shared[slot(i)];
  }
  l.exclusive_mask &= ~mask;
  l.shared_mask &= ~mask;
}

// Gives up every slot the connection holds and, when it is the last, the table.
void detach_shm(LayerFile& l) {
  if (l.shm == nullptr) return;
  {
    const std::lock_guard lock(l.shm->mutex);
    release_slots(l, *l.shm, ~0u);
  }
  const std::lock_guard lock(g_shm_mutex);
  if (--l.shm->users == 0) g_shm_locks.erase(l.key);
  l.shm = nullptr;
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (shm_locks(of(f)) == nullptr) return SQLITE_IOERR_SHMMAP;
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

// The slots as SQLite's default layer keeps them among the connections of one process, with no
// lock of the file system beneath: the store's lock file keeps every other process out, so the
// locks of the default layer changed hands only between this process's own connections, each
// change a system call.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  LayerFile& l = of(f);
  ShmLocks* locks = shm_locks(l);
  if (locks == nullptr) return SQLITE_IOERR_SHMLOCK;
  if (offset < 0 || n < 1 || offset + n > SQLITE_SHM_NLOCK) return SQLITE_MISUSE;
  const std::uint32_t mask = ((1u << (offset + n)) - 1u) & ~((1u << offset) - 1u);
  const std::lock_guard lock(locks->mutex);
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    release_slots(l, *locks, mask);
    return SQLITE_OK;
  }
  if ((flags & SQLITE_SHM_SHARED) != 0) {
    for (int i = offset; i < offset + n; ++i) {
      const void* holder = locks->exclusive[slot(i)];
      if (holder != nullptr && holder != &l) return SQLITE_BUSY;
    }
    for (int i = offset; i < offset + n; ++i) {
      if ((l.shared_mask >> i & 1u) == 0) ++locks->shared[slot(i)];
    }
    l.shared_mask |= mask;
    return SQLITE_OK;
  }
  for (int i = offset; i < offset + n; ++i) {
    const void* holder = locks->exclusive[slot(i)];
    const int others = locks->shared[slot(i)] - static_cast<int>(l.shared_mask >> i & 1u);
    if ((holder != nullptr && holder != &l) || others > 0) return SQLITE_BUSY;
  }
  for (int i = offset; i < offset + n; ++i) {
    if ((l.shared_mask >> i & 1u) != 0) --locks->shared[slot(i)];
    locks->exclusive[slot(i)] = &l;
  }
  l.shared_mask &= ~mask;
  l.exclusive_mask |= mask;
  return SQLITE_OK;
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  detach_shm(of(f));
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (const int rc = flushed(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

// One table per version of the default layer's file: SQLite reads the methods a version has.
sqlite3_io_methods methods_for(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[4] = {methods_for(1), methods_for(1), methods_for(2),
                                        methods_for(3)};

// ---- the layer ----

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  LayerFile& l = of(file);
  l.base.pMethods = nullptr;
  l.real = reinterpret_cast<sqlite3_file*>(&l + 1);
  l.pending = nullptr;
  l.pending_at = 0;
  l.commit_page_next = false;
  l.has_key = false;
  l.key = {};
  l.shm = nullptr;
  l.shared_mask = 0;
  l.exclusive_mask = 0;
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    l.pending = new (std::nothrow) std::vector<unsigned char>();
    if (l.pending == nullptr) return SQLITE_NOMEM;
  }
  const int rc = g_real->xOpen(g_real, name, l.real, flags, out_flags);
  if (l.real->pMethods == nullptr) {
    delete l.pending;
    l.pending = nullptr;
    return rc;
  }
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    struct stat st {};
    if (::stat(name, &st) != 0) {
      l.real->pMethods->xClose(l.real);
      return SQLITE_CANTOPEN;
    }
    l.has_key = true;
    l.key = {st.st_dev, st.st_ino};
  }
  const int version = l.real->pMethods->iVersion;
  l.base.pMethods = &kMethods[version < 1 ? 1 : version > 3 ? 3 : version];
  return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* name))() {
  return g_real->xDlSym(g_real, handle, name);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_real->xSetSystemCall(g_real, name, p);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* x_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

constexpr const char* kName = "vantrel-log";

const char* register_layer() noexcept {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr || g_real->iVersion < 3) return nullptr;
  static sqlite3_vfs layer{};
  layer.iVersion = 3;
  layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_real->szOsFile;
  layer.mxPathname = g_real->mxPathname;
  layer.zName = kName;
  layer.xOpen = x_open;
  layer.xDelete = x_delete;
  layer.xAccess = x_access;
  layer.xFullPathname = x_full_pathname;
  layer.xDlOpen = x_dl_open;
  layer.xDlError = x_dl_error;
  layer.xDlSym = x_dl_sym;
  layer.xDlClose = x_dl_close;
  layer.xRandomness = x_randomness;
  layer.xSleep = x_sleep;
  layer.xCurrentTime = x_current_time;
  layer.xGetLastError = x_last_error;
  layer.xCurrentTimeInt64 = x_current_time64;
  layer.xSetSystemCall = x_set_system_call;
  layer.xGetSystemCall = x_get_system_call;
  layer.xNextSystemCall = x_next_system_call;
  if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
  return kName;
}

}  // namespace

const char* log_vfs_name() noexcept {
  static const char* const name = register_layer();
  return name;
}

std::uint64_t log_vfs_writes() noexcept { return g_log_writes.load(std::memory_order_relaxed); }

}  // namespace vantrel::store
