#pragma once
// The program's allocator policy, set at the start of main before any other thread starts.
//
// On glibc the fast bins are turned off (M_MXFAST 0). A reply is written on a worker and freed on
// the main thread, the worker meanwhile freeing the value the reply was written from. Freeing a
// block of 64 KiB or more (a large reply, merged with its free neighbours) makes glibc first
// merge every block in that arena's fast bins, and with the fast bins on those are the
// worker's just freed small blocks: the main thread then walks them, from another core's cache,
// for each large reply it frees. Without fast bins a freed small block goes to the thread's
// cache or straight into the arena's ordinary bins, and freeing the reply stays one free.

namespace vantrel::shell {

// Sets the policy; a C library without the setting is left as it is.
void set_allocator_policy() noexcept;

}  // namespace vantrel::shell
