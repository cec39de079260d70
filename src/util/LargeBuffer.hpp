#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Under AddressSanitizer every array comes from operator new, so that reads
// and writes past its end are caught.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/mman.h>
#define SORBINET_HUGE_PAGES 1
#endif

namespace sorbinet {

namespace large_memory {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;
inline constexpr std::size_t kPage = std::size_t{1} << 12;

constexpr std::size_t pageRounded(std::size_t bytes) {
    return (bytes + kPage - 1) & ~(kPage - 1);
}

// The bytes mapped for a request of `bytes` when requests of smallestMapped
// bytes or more are mapped: 0 for operator new. A request of one huge page or
// more keeps only its own pages, so its resident size stays its own; a
// smaller one takes one whole huge page, at most twice its size.
constexpr std::size_t mappedBytes(std::size_t bytes, std::size_t smallestMapped) {
    const std::size_t rounded = pageRounded(bytes);
    if (rounded >= kHugePage && rounded >= smallestMapped)
        return rounded;
    return rounded >= smallestMapped ? kHugePage : 0;
}

// Memory for `bytes` bytes aligned to `align`: mapped with transparent huge
// pages from smallestMapped bytes up where the system offers them, else from
// operator new. release takes the same three values back.
inline void* allocate(std::size_t bytes, std::size_t align,
                      [[maybe_unused]] std::size_t smallestMapped) {
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
        throw std::bad_array_new_length();
#if defined(SORBINET_HUGE_PAGES) && defined(MADV_HUGEPAGE)
    const std::size_t mapped = mappedBytes(bytes, smallestMapped);
    if (mapped != 0) {
        // Over-map by one huge page, then unmap what lies before the first
        // huge-page boundary and after the request.
        const std::size_t span = mapped + kHugePage;
        void* base =
            mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(base);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned > start)
            munmap(base, aligned - start);
        if (start + span > aligned + mapped)
            munmap(reinterpret_cast<void*>(aligned + mapped), start + span - aligned - mapped);
        madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        // What lies past the last whole huge page comes in 4 KiB pages, up to 511 faults, and on
        // a virtual machine a fault costs far more than zeroing its page: training on 5 outputs
        // of 2e5 samples met 2,300 of them. The array is written in full anyway, so the kernel
        // fills that part in one call; one that does not know the call refuses it, and the
        // pages come fault by fault as before.
        const std::size_t whole = mapped & ~(kHugePage - 1);
        if (mapped > whole)
            madvise(reinterpret_cast<void*>(aligned + whole), mapped - whole, MADV_POPULATE_WRITE);
#endif
        return reinterpret_cast<void*>(aligned);
    }
#endif
    return ::operator new(bytes, std::align_val_t{align});
}

inline void release(void* p, [[maybe_unused]] std::size_t bytes, std::size_t align,
                    [[maybe_unused]] std::size_t smallestMapped) noexcept {
#if defined(SORBINET_HUGE_PAGES) && defined(MADV_HUGEPAGE)
    const std::size_t mapped = mappedBytes(bytes, smallestMapped);
    if (mapped != 0) {
        munmap(p, mapped);
        return;
    }
#endif
    ::operator delete(p, std::align_val_t{align});
}

} // namespace large_memory

// One block that the per-sample arrays of one Train share. A Train makes
// about ten such arrays; from separate allocations a process that trains
// column after column touches fresh pages in every Train, because the C
// library hands freed arrays of this size back to the system (it keeps only
// freed memory up to twice the largest block it has seen freed). One block per
// Train is such a largest block: from the second Train on, the library keeps
// it, and a Train touches no fresh page. Arrays are carved from the block in
// order and handed back in any order; the space of those handed back last is
// carved again, so the sort's temporaries become the later arrays. What does
// not fit goes to the large-array allocator.
class ScratchArena {
public:
    explicit ScratchArena(std::size_t bytes)
        : capacity(kCarves ? rounded(bytes) : 0),
          base(static_cast<std::byte*>(large_memory::allocate(capacity, kAlign, kSmallestMapped))) {
    }
    ~ScratchArena() { large_memory::release(base, capacity, kAlign, kSmallestMapped); }
    ScratchArena(const ScratchArena&) = delete;
    ScratchArena& operator=(const ScratchArena&) = delete;

    // bytes from the block, or nullptr when they do not fit.
    void* allocate(std::size_t bytes) {
        const std::size_t size = rounded(bytes);
        if (size == 0 || size > capacity - top)
            return nullptr;
        void* p = base + top;
        top += size;
        return p;
    }

    // Takes back what allocate gave; false for memory from elsewhere.
    bool release(void* p, std::size_t bytes) noexcept {
        const auto* at = static_cast<const std::byte*>(p);
        if (at < base || at >= base + capacity)
            return false;
        const auto begin = static_cast<std::size_t>(at - base);
        const std::size_t end = begin + rounded(bytes);
        if (end != top) {
            // Below the top: reclaimed once everything above it is. Released
            // ranges are few (one per array), so a failed push only leaves
            // the range unused until the arena goes.
            if (held < released.size())
                released[held++] = {begin, end};
            return true;
        }
        top = begin;
        for (std::size_t k = 0; k < held;) {
            if (released[k].second == top) {
                top = released[k].first;
                released[k] = released[--held];
                k = 0;
            } else {
                ++k;
            }
        }
        return true;
    }

    std::size_t used() const noexcept { return top; }
    std::size_t size() const noexcept { return capacity; }

    // Every array starts on a cache line of its own.
    static constexpr std::size_t kAlign = 64;
    static constexpr std::size_t rounded(std::size_t bytes) noexcept {
        return (bytes + kAlign - 1) & ~(kAlign - 1);
    }

private:
    // Below this the block comes from operator new, whose heap keeps it from
    // Train to Train; the C library serves no larger block from its heap
    // twice (its largest dynamic mapping threshold is 32 MiB on 64-bit
    // systems), so larger blocks are mapped with huge pages. Mapping smaller
    // ones too costs more than it saves: zeroing fresh pages for every Train
    // costs a short Train (a few-valued feature) far more than the heap's
    // reuse, and gains a long one, whose small allocations share the heap
    // with the block, little.
    static constexpr std::size_t kSmallestMapped = std::size_t{32} << 20;

#ifdef __SANITIZE_ADDRESS__
    // Arrays carved from one block would hide overruns from one into the next.
    static constexpr bool kCarves = false;
#else
    static constexpr bool kCarves = true;
#endif

    std::size_t capacity;
    std::byte* base;
    std::size_t top = 0;
    std::array<std::pair<std::size_t, std::size_t>, 16> released{};
    std::size_t held = 0;
};

// The allocator of the arrays that every Train fills afresh, one to a few
// values per sample (written in full before they are read). Given an arena,
// an array comes from its block when it fits there. Otherwise: touching fresh
// memory costs a page fault per 4 KiB page, which on a virtual machine can
// cost more than sorting the values, so on Linux arrays of 1 MiB or more are
// mapped with transparent huge pages where the kernel offers them (one fault
// per 2 MiB), which the kernel zeroes faster than it serves the array's
// hundreds of faults. Below 1 MiB that zeroing costs more than the heap,
// which serves repeated calls from memory it already holds; smaller arrays,
// and other systems, use operator new.
template <class T>
struct LargeAllocator {
    using value_type = T;
    // An array keeps its arena when moved or swapped; a copy gets none, since
    // it may outlive the arena.
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    LargeAllocator() = default;
    explicit LargeAllocator(ScratchArena* scratch) noexcept : arena(scratch) {}
    template <class U>
    LargeAllocator(const LargeAllocator<U>& other) noexcept : arena(other.arena) {}

    LargeAllocator select_on_container_copy_construction() const noexcept { return {}; }

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - large_memory::kHugePage)
            throw std::bad_array_new_length();
        if (arena != nullptr) {
            if (void* p = arena->allocate(n * sizeof(T)))
                return static_cast<T*>(p);
        }
        return static_cast<T*>(large_memory::allocate(n * sizeof(T), alignof(T), kSmallestMapped));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (arena != nullptr && arena->release(p, n * sizeof(T)))
            return;
        large_memory::release(p, n * sizeof(T), alignof(T), kSmallestMapped);
    }

    // Elements made without a value are left uninitialised, not zeroed: every
    // such array is written in full before it is read, and zeroing it first
    // would be one more pass over fresh memory.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const LargeAllocator<U>& other) const noexcept {
        return arena == other.arena;
    }

    ScratchArena* arena = nullptr;

private:
    static constexpr std::size_t kSmallestMapped = std::size_t{1} << 20;
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

} // namespace sorbinet
