// A growable array for the allocation paths, whose growth answers false when memory runs out
// instead of throwing: an exception there needs memory and per-thread data of its own, which
// a process out of memory may not have (and under the preload its allocation comes back
// here). Elements are trivially copyable and move with their storage.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace zindle {

template <typename T>
class NoThrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements move with a copy of their bytes");

  public:
    NoThrowArray() = default;
    ~NoThrowArray() { std::free(items); }
    NoThrowArray(const NoThrowArray&) = delete;
    NoThrowArray& operator=(const NoThrowArray&) = delete;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::size_t Capacity() const { return room; }
    T& operator[](std::size_t index) { return items[index]; }
    const T& operator[](std::size_t index) const { return items[index]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    T& front() { return items[0]; }
    const T& front() const { return items[0]; }
    T& back() { return items[count - 1]; }
    const T& back() const { return items[count - 1]; }

    // Room for `wanted` elements; false, with nothing changed, when it cannot be had.
    bool Reserve(std::size_t wanted) noexcept {
        if (wanted <= room)
            return true;
        T* grown = Allocate(wanted);
        if (grown == nullptr)
            return false;
        if (count != 0)
            std::memcpy(static_cast<void*>(grown), items, count * sizeof(T));
        std::free(items);
        items = grown;
        room = wanted;
        return true;
    }
    // `wanted` copies of `value` in storage of their own; false, with nothing changed, when it
    // cannot be had.
    bool Assign(std::size_t wanted, const T& value) noexcept {
        T* fresh = Allocate(wanted);
        if (fresh == nullptr && wanted != 0)
            return false;
        for (std::size_t i = 0; i < wanted; ++i)
            fresh[i] = value;
        std::free(items);
        items = fresh;
        count = room = wanted;
        return true;
    }
    // Within the room reserved.
    void PushBack(const T& value) noexcept { items[count++] = value; }
    void PopBack() noexcept { --count; }
    void Erase(T* at) noexcept {
        std::memmove(static_cast<void*>(at), at + 1,
                     static_cast<std::size_t>(end() - (at + 1)) * sizeof(T));
        --count;
    }
    void Clear() noexcept { count = 0; }

  private:
    static T* Allocate(std::size_t wanted) noexcept {
        if (wanted == 0 || wanted > static_cast<std::size_t>(-1) / sizeof(T))
            return nullptr;
        return static_cast<T*>(std::malloc(wanted * sizeof(T)));
    }

    T* items = nullptr;
    std::size_t count = 0;
    std::size_t room = 0;
};

}  // namespace zindle
