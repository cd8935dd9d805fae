#pragma once
// A byte vector whose growth leaves the new bytes as they are. The engine's
// read and diff buffers are large and always filled before they are read;
// zeroing them cost a pass over memory (and a page fault per page) for every
// file opened, which on trees of small files was a tenth of the run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pelto {

template <class T>
struct NoInitAllocator {
    using value_type = T;
    NoInitAllocator() = default;
    template <class U>
    NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const NoInitAllocator&, const NoInitAllocator&) noexcept { return true; }
};

using ByteBuffer = std::vector<std::uint8_t, NoInitAllocator<std::uint8_t>>;

}  // namespace pelto
