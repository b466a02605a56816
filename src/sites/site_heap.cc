#include "sites/site_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// The C library's own allocator only: a sanitizer brings its own, which neither grows
// with sbrk nor knows these settings. (GCC names the sanitizers by macro, clang by feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PARVOLEN_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__) && !defined(PARVOLEN_OWN_ALLOCATOR)
#define PARVOLEN_HEAP_ADVICE 1
#include <malloc.h>
#endif

#ifdef PARVOLEN_HEAP_ADVICE
namespace {

// How far the heap grows beyond what an allocation needs. Only a 2 MB stretch that lies
// wholly inside the marked heap and was not touched before it was marked gets a huge
// page: in steps this large, all but the first stretch or two of each step do. What is
// never touched stays address space, not memory.
constexpr int HEAP_STEP = 64 << 20;
// Blocks at least this large get a mapping of their own, whose pages go back to the
// system when the block is freed. The C library starts at 128 kB.
constexpr int HEAP_MMAP_THRESHOLD = 64 << 20;

}  // namespace
#endif

site_heap_growth::site_heap_growth() {
#ifdef PARVOLEN_HEAP_ADVICE
    void* end = ::sbrk(0);
    if (end == reinterpret_cast<void*>(-1)) return;
    marked_end_ = static_cast<char*>(end);
    ::mallopt(M_TOP_PAD, HEAP_STEP);
    ::mallopt(M_MMAP_THRESHOLD, HEAP_MMAP_THRESHOLD);
#endif
}

void site_heap_growth::advise() {
#ifdef PARVOLEN_HEAP_ADVICE
    if (!marked_end_) return;
    // The C library keeps the end of the heap at hand: no system call.
    char* end = static_cast<char*>(::sbrk(0));
    if (end <= marked_end_) return;
    // madvise takes whole pages; the one the old end lies in was touched already.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = (reinterpret_cast<std::uintptr_t>(marked_end_) + page - 1) & ~(page - 1);
    auto stop = reinterpret_cast<std::uintptr_t>(end);
    // Without huge pages on request (or at all) this fails or does nothing; the heap
    // works as before either way.
    if (start < stop) ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
    marked_end_ = end;
#endif
}
