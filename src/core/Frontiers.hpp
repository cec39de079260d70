#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

// Containers of the candidates that wait to be expanded by growTree.
namespace sorbinet::frontiers {

template <class T>
class IFrontier {
public:
    virtual ~IFrontier() = default;
    virtual T& top() = 0;
    virtual void pop() = 0;
    virtual void push(const T& candidate) = 0;
    // The same, for a candidate the caller no longer needs: its sample lists
    // move instead of being copied.
    virtual void push(T&& candidate) = 0;
    virtual std::size_t size() const = 0;
    bool empty() const { return size() == 0; }
};

// Last in, first out: depth-first growth.
template <class T>
class Stack final : public IFrontier<T> {
public:
    T& top() override { return items.back(); }
    void pop() override { items.pop_back(); }
    void push(const T& candidate) override { items.push_back(candidate); }
    void push(T&& candidate) override { items.push_back(std::move(candidate)); }
    std::size_t size() const override { return items.size(); }

private:
    std::deque<T> items;
};

namespace detail {

// A total order on gains: a NaN with its sign bit set sorts below every number,
// one with the sign bit clear above every number, so the heap stays a heap
// whatever a criterion returns.
inline int nanClass(double gain) {
    if (!std::isnan(gain))
        return 1;
    return std::signbit(gain) ? 0 : 2;
}

inline bool gainLess(double a, double b) {
    const int ca = nanClass(a);
    const int cb = nanClass(b);
    if (ca != cb)
        return ca < cb;
    return ca == 1 && a < b;
}

} // namespace detail

// Binary max-heap on gain: best-first growth. The standard heap algorithms do
// the sifting, so pop moves the top down along the larger child to the bottom
// and sifts the former last element up.
template <class T>
class Heap final : public IFrontier<T> {
public:
    T& top() override { return items.front(); }
    void pop() override {
        std::pop_heap(items.begin(), items.end(), less);
        items.pop_back();
    }
    void push(const T& candidate) override {
        items.push_back(candidate);
        std::push_heap(items.begin(), items.end(), less);
    }
    void push(T&& candidate) override {
        items.push_back(std::move(candidate));
        std::push_heap(items.begin(), items.end(), less);
    }
    std::size_t size() const override { return items.size(); }

private:
    static bool less(const T& a, const T& b) { return detail::gainLess(a.gain, b.gain); }
    std::vector<T> items;
};

} // namespace sorbinet::frontiers
