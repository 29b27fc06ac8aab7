// Text put together where nothing may be allocated and no C library formatting called (a
// signal handler): appended into a buffer the caller owns, cut short when it is full.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::preload {

class SignalText {
  public:
    SignalText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void Add(const char* text) {
        while (*text != '\0')
            Put(*text++);
    }
    void Add(const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            Put(text[i]);
    }
    // "0x" and at least `digits` hex digits, capitals where `upper`.
    void Hex(std::uint64_t value, bool upper = false, int digits = 1) {
        const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[16];
        int count = 0;
        do {
            reversed[count++] = symbols[value & 15];
            value >>= 4;
        } while (value != 0 && count < 16);
        Add("0x");
        for (int pad = count; pad < digits; ++pad)
            Put('0');
        while (count > 0)
            Put(reversed[--count]);
    }
    void Decimal(std::uint64_t value) {
        char reversed[20];
        int count = 0;
        do {
            reversed[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0)
            Put(reversed[--count]);
    }

    const char* Data() const { return buffer_; }
    std::size_t Size() const { return used_; }

  private:
    void Put(char c) {
        if (used_ < capacity_)
            buffer_[used_++] = c;
    }

    char* buffer_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace zindle::preload
