// SPDX-License-Identifier: MIT
#include "alloc_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

extern "C" {
// Replaces malloc, calloc, realloc, free and global new and delete so that allocations are tallied
// on their way to glibc's own __libc_ functions. An allocating call is booked by count under the
// sink or the ordinary counters, then hold adds the block's usable size to g_live; free_bytes
// takes it off again. Calling the __libc_ names directly keeps the replacements from calling
// themselves and counts one new only once.
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);
}

namespace alloc {
namespace {
Counts g_counts;
// A depth rather than a flag, so leaving a nested SinkScope does not end the outer one.
int g_sink_depth = 0;
std::int64_t g_live = 0;

// Goes by usable size because a plain free is not told the requested size; release can then
// subtract the same figure.
inline void hold(void* p)
{
    if (p != nullptr) g_live += static_cast<std::int64_t>(malloc_usable_size(p));
}
inline void release(void* p)
{
    if (p != nullptr) g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
}
inline void free_bytes(void* p)
{
    // Must come first: the size cannot be read once the block is freed.
    release(p);
    __libc_free(p);
}

// Runs before the allocation, so failed attempts count too. Bytes requested inside a sink are not
// added up.
inline void count(std::size_t n)
{
    if (g_sink_depth > 0) {
        ++g_counts.sink_allocs;
    } else {
        ++g_counts.allocs;
        g_counts.bytes += n;
    }
}

void* new_bytes(std::size_t n)
{
    count(n);
    // new must return a non-null pointer even for 0 bytes, so at least one is requested.
    void* p = __libc_malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    hold(p);
    return p;
}

void* new_aligned(std::size_t n, std::align_val_t align)
{
    count(n);
    void* p = __libc_memalign(static_cast<std::size_t>(align), n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    hold(p);
    return p;
}
}  // namespace

Counts counts()
{
    return g_counts;
}

SinkScope::SinkScope()
{
    ++g_sink_depth;
}
SinkScope::~SinkScope()
{
    --g_sink_depth;
}

std::size_t heap_in_use()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

std::int64_t live_bytes()
{
    return g_live;
}

}  // namespace alloc

extern "C" {
void* malloc(std::size_t n) noexcept
{
    alloc::count(n);
    void* p = __libc_malloc(n);
    alloc::hold(p);
    return p;
}
void* calloc(std::size_t n, std::size_t size) noexcept
{
    alloc::count(n * size);
    void* p = __libc_calloc(n, size);
    alloc::hold(p);
    return p;
}
void* realloc(void* p, std::size_t n) noexcept
{
    alloc::count(n);
    // Read before the call, since p may be gone after it.
    const std::size_t was = p != nullptr ? malloc_usable_size(p) : 0;
    void* q = __libc_realloc(p, n);
    // A null result with n above 0 means failure and the old block lives on, so its size stays in
    // g_live. With n 0 glibc has freed it.
    if (q != nullptr || n == 0) alloc::g_live -= static_cast<std::int64_t>(was);
    alloc::hold(q);
    return q;
}
void free(void* p) noexcept
{
    alloc::free_bytes(p);
}
}

void* operator new(std::size_t n)
{
    return alloc::new_bytes(n);
}
void* operator new[](std::size_t n)
{
    return alloc::new_bytes(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    alloc::count(n);
    void* p = __libc_malloc(n == 0 ? 1 : n);
    alloc::hold(p);
    return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    alloc::count(n);
    void* p = __libc_malloc(n == 0 ? 1 : n);
    alloc::hold(p);
    return p;
}
void* operator new(std::size_t n, std::align_val_t a)
{
    return alloc::new_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return alloc::new_aligned(n, a);
}

void operator delete(void* p) noexcept
{
    alloc::free_bytes(p);
}
void operator delete[](void* p) noexcept
{
    alloc::free_bytes(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    alloc::free_bytes(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    alloc::free_bytes(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    alloc::free_bytes(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    alloc::free_bytes(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    alloc::free_bytes(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    alloc::free_bytes(p);
}
// Size and alignment can be ignored: glibc's free takes memalign blocks too, and g_live goes by
// usable size.
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    alloc::free_bytes(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    alloc::free_bytes(p);
}
