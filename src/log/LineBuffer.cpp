/*
 * Keeps a growable line of text behind a plain char pointer, with its capacity in a header just
 * before the characters. Because the pointer is not the start of the allocation, it has to be
 * released through Destroy and not with free. FormatV measures the line, grows the buffer when
 * needed and then writes.
 */
#include "log/LineBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zindle::line_buffer {
namespace {

struct Header {
    std::size_t capacity;  // characters the buffer holds, the NUL included
};

constexpr std::size_t kInitialCapacity = 256;

Header* HeaderOf(char* text) {
    return reinterpret_cast<Header*>(text) - 1;
}

char* Allocate(std::size_t capacity) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
    if (header == nullptr)
        return nullptr;
    header->capacity = capacity;
    char* text = reinterpret_cast<char*>(header + 1);
    text[0] = '\0';
    return text;
}

}  // namespace

char* Create() {
    return Allocate(kInitialCapacity);
}

void Destroy(char* text) {
    if (text != nullptr)
        std::free(HeaderOf(text));
}

// No argument may point into `text`, which is overwritten or freed before the line is written.
long long FormatV(char*& text, const char* format, std::va_list arguments) {
    std::va_list measure;
    // Measuring uses up its argument list, so it works on a copy.
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0) {
        if (text != nullptr)
            text[0] = '\0';
        return -1;
    }
    const std::size_t capacity = static_cast<std::size_t>(needed) + 1;
    if (text == nullptr || HeaderOf(text)->capacity < capacity) {
        // Grow by doubling so that a run of long lines does not reallocate every time.
        std::size_t grown = text != nullptr ? HeaderOf(text)->capacity : kInitialCapacity;
        // A line of 600 characters needs 601, so 256 grows to 512 and then 1024.
        while (grown < capacity) {
            grown = grown > std::numeric_limits<std::size_t>::max() / 2 ? capacity : grown * 2;
        }
        char* larger = Allocate(grown);
        if (larger == nullptr) {
            if (text != nullptr)
                text[0] = '\0';
            return -1;
        }
        // Freed only once the new buffer exists, so a failed allocation leaves the caller a usable
        // one.
        Destroy(text);
        text = larger;
    }
    std::vsnprintf(text, capacity, format, arguments);
    return needed;
}

}  // namespace zindle::line_buffer
