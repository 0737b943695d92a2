#pragma once
// Large buffers (an answer of many megabytes, a long line) are fresh memory
// that the system hands over one 4 KiB page at a time, on first touch: for a
// 64 MiB answer that is 16,384 page faults, which cost more than receiving
// the bytes themselves (several times more on a virtual machine). Asking for
// large pages (2 MiB on x86-64 Linux) where the system offers them on request
// cuts that to a few dozen. Memory is still taken only where bytes land, to
// the nearest large page, and goes back as buffer_memory.hpp tells.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmorant {

// Advises the pages that hold [data, data + size); nothing for buffers below
// a few large pages or where the system has no such advice. The advice must
// cover a block's whole mapping when the block is to grow by realloc (which
// remaps the pages only while they form one mapping); see blockSize().
inline void preferLargePages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(VELMORANT_PORTABLE)
    constexpr std::uintptr_t page = 4096;
    if (size < 4 * 1024 * 1024) return;
    const auto from = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = from & ~(page - 1);
    const std::uintptr_t end = (from + size + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// The bytes from `data` to the end of the block malloc gave for it (at least
// `asked`): for a large block, the end of its own mapping. Zero where that
// cannot be told, so that nothing is advised.
inline std::size_t blockSize(void* data, std::size_t asked) {
#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
    const std::size_t usable = ::malloc_usable_size(data);
    return usable >= asked ? usable : 0;
#else
    (void)data;
    (void)asked;
    return 0;
#endif
}

}  // namespace velmorant
