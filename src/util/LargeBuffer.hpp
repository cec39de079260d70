#pragma once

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

// The allocator of the arrays that every Train fills afresh, one to a few
// values per sample (written in full before they are read). Touching fresh
// memory costs a page fault per 4 KiB page, which on a virtual machine can cost
// more than sorting the values; on Linux arrays of 1 MiB or more are
// therefore mapped with transparent huge pages where the kernel offers them
// (one fault per 2 MiB). An array of 2 MiB or more keeps only its own pages,
// so its resident size stays its own; a smaller one takes one whole huge page,
// at most twice its size, which the kernel zeroes faster than it serves the
// array's hundreds of faults. Below 1 MiB that zeroing costs more than the
// heap, which serves repeated calls from memory it already holds; smaller
// arrays, and other systems, use operator new.
template <class T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage)
            throw std::bad_array_new_length();
#if defined(SORBINET_HUGE_PAGES) && defined(MADV_HUGEPAGE)
        const std::size_t bytes = mappedBytes(n);
        if (bytes != 0) {
            // Over-map by one huge page, then unmap what lies before the first
            // huge-page boundary and after the array.
            const std::size_t mapped = bytes + kHugePage;
            void* base =
                mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED)
                throw std::bad_alloc();
            const auto start = reinterpret_cast<std::uintptr_t>(base);
            const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
            if (aligned > start)
                munmap(base, aligned - start);
            if (start + mapped > aligned + bytes)
                munmap(reinterpret_cast<void*>(aligned + bytes), start + mapped - aligned - bytes);
            madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
            return reinterpret_cast<T*>(aligned);
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    }

    void deallocate(T* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(SORBINET_HUGE_PAGES) && defined(MADV_HUGEPAGE)
        const std::size_t bytes = mappedBytes(n);
        if (bytes != 0) {
            munmap(p, bytes);
            return;
        }
#endif
        ::operator delete(p, std::align_val_t{alignof(T)});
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
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;
    static constexpr std::size_t kPage = std::size_t{1} << 12;
    static constexpr std::size_t kSmallestMapped = std::size_t{1} << 20;
    static constexpr std::size_t pageRounded(std::size_t bytes) {
        return (bytes + kPage - 1) & ~(kPage - 1);
    }
    // The bytes mapped for n elements; 0 for operator new.
    static constexpr std::size_t mappedBytes(std::size_t n) {
        const std::size_t bytes = pageRounded(n * sizeof(T));
        if (bytes >= kHugePage)
            return bytes;
        return bytes >= kSmallestMapped ? kHugePage : 0;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

} // namespace sorbinet
