// SPDX-License-Identifier: MIT
#include "alloc_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);
}

namespace alloc {
namespace {
Counts g_counts;
int g_sink_depth = 0;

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
    void* p = __libc_malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* new_aligned(std::size_t n, std::align_val_t align)
{
    count(n);
    void* p = __libc_memalign(static_cast<std::size_t>(align), n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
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

}  // namespace alloc

extern "C" {
void* malloc(std::size_t n) noexcept
{
    alloc::count(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept
{
    alloc::count(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept
{
    alloc::count(n);
    return __libc_realloc(p, n);
}
void free(void* p) noexcept
{
    __libc_free(p);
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
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    alloc::count(n);
    return __libc_malloc(n == 0 ? 1 : n);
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
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
