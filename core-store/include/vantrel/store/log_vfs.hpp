#pragma once
// The store's files through SQLite's default file layer, with the write-ahead log's writes
// gathered. SQLite writes each log frame as two writes, its 24-byte header and then its page, so
// a commit of ten pages made twenty `pwrite` calls, each through the file system's whole write
// path. Opened through this layer, a log keeps the consecutive writes of a commit in a buffer of
// its own and hands them to the file as one write when the commit's last page is written: the
// page that follows a frame header naming the database's size after the commit (the header of a
// commit frame, the only kind that names it). So by the time a commit becomes visible to the
// other connections (SQLite publishes it in the log's index after its frames are written) its
// frames are in the file, as before.
//
// The buffer is also handed over before any other use of the file (a read, a sync, its size, a
// truncation, a memory map, closing), when a write does not follow the buffered ones, and when
// it reaches `kLogBufferBytes` (a large transaction spills its pages before its commit). What is
// durable when is unchanged: a sync writes the buffer first, and a process that dies with frames
// in the buffer dies before the commit they belong to was written, which SQLite then never saw
// committed. Every other file (the database, temporary files) goes straight to the default
// layer, and so does the shared-memory index but for its locks: those the layer keeps among the
// process's connections to the database file, without the file system's locks beneath (the
// store's lock file keeps other processes out), so every connection to a store's files must be
// opened through this layer.

#include <cstddef>
#include <cstdint>

namespace vantrel::store {

// The log's header, and the header of each of its frames (a frame is one of these, then a page).
inline constexpr int kLogHeaderBytes = 32;
inline constexpr int kLogFrameHeaderBytes = 24;

// A log writes what it buffered once it holds this much: a commit of up to 15 pages goes as one
// write. The default layer takes at most 128 KiB in one write (it masks larger sizes), which a
// buffer of this size and one page more stays under.
inline constexpr std::size_t kLogBufferBytes = std::size_t{64} << 10;

// The layer's name for `sqlite3_open_v2`, registered with SQLite on the first call; nullptr
// when it could not be (the default layer is used then).
const char* log_vfs_name() noexcept;

// Writes made to logs opened through the layer, all of them since the process started.
std::uint64_t log_vfs_writes() noexcept;

}  // namespace vantrel::store
