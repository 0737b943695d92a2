#pragma once
// Where the memory of large buffers (answers of megabytes, long lines) comes
// from, and when it goes back to the system.
//
// Memory fresh from the system is handed over one page at a time on first
// touch, and on a virtual machine that costs several times more than
// receiving the bytes that fill it. So a buffer below heapBlockLimit comes
// from the allocator's heap, whose memory the next answer finds already in
// place. The heap's free memory goes back to the system once the connector
// has sent no request and used no large buffer for a moment (the HTTP
// client's timer), and when a buffer grows past the limit: a buffer that
// large gets a mapping of its own, given back as soon as it is freed, and
// finds no idle heap beside it. Only glibc is told so; other allocators keep
// their own ways.
#include <cstddef>

#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
#include <malloc.h>
#endif

namespace velmorant::bufferMemory {

// Blocks from this size on are mapped on their own; smaller ones come from
// the heap, which keeps up to this much free memory at its end between two
// answers. It holds an 8 MiB line (whose buffer doubles to 16 MiB).
constexpr std::size_t heapBlockLimit = 32 * 1024 * 1024;
// A buffer from this size on is large: the moment is counted from its end.
constexpr std::size_t largeBuffer = 256 * 1024;

// Once, before anything large is allocated. Fixed values also keep glibc
// from raising the limits by itself each time a mapped block is freed.
inline void setUp() {
#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(heapBlockLimit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(heapBlockLimit));
#endif
}

// Gives the heap's free memory back to the system.
inline void giveBackFree() {
#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
    malloc_trim(0);
#endif
}

// A buffer grew from `before` to `after` bytes: once it has crossed the
// limit, the heap's free memory (its own old block among it) goes back, so
// that a huge answer's peak holds no idle heap.
inline void grew(std::size_t before, std::size_t after) {
    if (before < heapBlockLimit && after >= heapBlockLimit) giveBackFree();
}

// Whether giving memory back after a quiet moment does anything here.
#if defined(__GLIBC__) && !defined(VELMORANT_PORTABLE)
constexpr bool returnsFreeMemory = true;
#else
constexpr bool returnsFreeMemory = false;
#endif

}  // namespace velmorant::bufferMemory
