#pragma once

#include "util/LargeBuffer.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

// Values keyed by a node's range of sorted positions, its first and last.
// One open-addressed table with linear probing: an entry costs no allocation
// of its own, where a hash map of hash maps would cost one to three per node,
// and an unlimited tree makes about a node per sample. A probe ends at the
// first empty slot; erasing shifts the entries after it back (see erase), so
// that no slot is left marked.
//
// The table is a large array (see LargeAllocator): on an unlimited tree of
// 2e5 samples it reaches tens of MiB, near the C library's largest mapping
// threshold, where a heap block goes back to the system when freed and is
// faulted in again 4 KiB at a time; mapped in huge pages it costs a fault per
// 2 MiB.
template <class V>
class RangeMap {
public:
    // The value of (begin, end), default-made first if absent. The reference
    // holds until the next insertion.
    V& operator()(std::size_t begin, std::size_t end) {
        if (begin == kEmpty)
            throw std::out_of_range("range begin out of range");
        if (2 * (count + 1) > slots.size())
            grow();
        Slot& slot = slots[probe(begin, end)];
        if (slot.begin == kEmpty) {
            slot.begin = begin;
            slot.end = end;
            ++count;
        }
        return slot.value;
    }

    // The value of (begin, end), or null if absent.
    V* find(std::size_t begin, std::size_t end) {
        const std::size_t i = indexOf(begin, end);
        return i == kEmpty ? nullptr : &slots[i].value;
    }
    const V* find(std::size_t begin, std::size_t end) const {
        const std::size_t i = indexOf(begin, end);
        return i == kEmpty ? nullptr : &slots[i].value;
    }

    V& at(std::size_t begin, std::size_t end) { return slots[checkedIndexOf(begin, end)].value; }
    const V& at(std::size_t begin, std::size_t end) const {
        return slots[checkedIndexOf(begin, end)].value;
    }

    // Removes (begin, end) if present; true if it was. Every entry whose probe
    // passed the freed slot moves back into it, so that each stays reachable
    // from its home slot without a gap: the slot after it is looked at in
    // turn, and an entry there moves when the freed slot lies on its way from
    // home, that is no further from home than the entry itself. The table
    // keeps its size.
    bool erase(std::size_t begin, std::size_t end) {
        std::size_t hole = indexOf(begin, end);
        if (hole == kEmpty)
            return false;
        const std::size_t mask = slots.size() - 1;
        for (std::size_t next = (hole + 1) & mask; slots[next].begin != kEmpty;
             next = (next + 1) & mask) {
            const std::size_t from = home(slots[next].begin, slots[next].end);
            if (((next - from) & mask) >= ((next - hole) & mask)) {
                slots[hole] = std::move(slots[next]);
                hole = next;
            }
        }
        slots[hole] = Slot{};
        --count;
        return true;
    }

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }

    // The same ranges with equal values, whatever order they were made in.
    friend bool operator==(const RangeMap& a, const RangeMap& b) {
        if (a.count != b.count)
            return false;
        for (const Slot& slot : a.slots) {
            if (slot.begin == kEmpty)
                continue;
            const V* other = b.find(slot.begin, slot.end);
            if (other == nullptr || !(*other == slot.value))
                return false;
        }
        return true;
    }

private:
    // No range begins at the largest position: sorted positions index memory.
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kFirstSlots = 16;
    static constexpr std::size_t kGroup = 8;

    struct Slot {
        std::size_t begin = kEmpty;
        std::size_t end = 0;
        V value{};
    };

    // Where the probe for (begin, end) starts: ranges that begin within the
    // same kGroup positions start next to each other, from a Fibonacci hash
    // of their group. A depth-first growth reads and writes the ranges of one
    // neighbourhood of positions in turn, which so share cache lines, where a
    // hash of each range would send every access to a line of its own in a
    // table of tens of MiB. A range's end is not needed: only a node and its
    // left child share a first position, and the probe passes the one to
    // reach the other.
    std::size_t home(std::size_t begin, std::size_t /*end*/) const {
        const std::uint64_t group = static_cast<std::uint64_t>(begin / kGroup);
        const auto spread = static_cast<std::size_t>((group * 0x9E3779B97F4A7C15ULL) >> shift);
        return (spread + begin % kGroup) & (slots.size() - 1);
    }

    // The slot that holds (begin, end), or the empty slot where it would go.
    std::size_t probe(std::size_t begin, std::size_t end) const {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = home(begin, end);
        while (slots[i].begin != kEmpty && (slots[i].begin != begin || slots[i].end != end))
            i = (i + 1) & mask;
        return i;
    }

    // The slot of (begin, end) if present, else kEmpty.
    std::size_t indexOf(std::size_t begin, std::size_t end) const {
        if (count == 0)
            return kEmpty;
        const std::size_t i = probe(begin, end);
        return slots[i].begin == kEmpty ? kEmpty : i;
    }
    std::size_t checkedIndexOf(std::size_t begin, std::size_t end) const {
        const std::size_t i = indexOf(begin, end);
        if (i == kEmpty)
            throw std::out_of_range("no entry for this range");
        return i;
    }

    // Doubles the table (at most half full after), moving every value.
    void grow() {
        const std::size_t size = slots.empty() ? kFirstSlots : 2 * slots.size();
        LargeVector<Slot> old(size);
        old.swap(slots);
        shift = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (Slot& slot : old) {
            if (slot.begin == kEmpty)
                continue;
            Slot& to = slots[probe(slot.begin, slot.end)];
            to.begin = slot.begin;
            to.end = slot.end;
            to.value = std::move(slot.value);
        }
    }

    LargeVector<Slot> slots; // a power of two in size, or empty
    std::size_t count = 0;
    unsigned shift = 64;
};

} // namespace sorbinet
