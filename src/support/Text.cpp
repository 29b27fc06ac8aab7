/*
 * Formats into a stack buffer first, and a second time straight into the string only when the text
 * proves too long for it.
 */
#include "support/Text.h"

#include <cstdio>

namespace zindle {

void AppendFormatV(std::string& out, const char* format, std::va_list arguments) {
    char small[256];
    std::va_list copy;
    // The first vsnprintf uses up the list it is given, so `arguments` is kept for the second.
    va_copy(copy, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    // 255 characters still fit; 256 leave no room for the terminator.
    if (static_cast<std::size_t>(length) < sizeof small) {
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    const std::size_t start = out.size();
    // The extra byte holds vsnprintf's terminator and is trimmed off below.
    out.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data() + start, static_cast<std::size_t>(length) + 1, format, arguments);
    out.resize(start + static_cast<std::size_t>(length));
}

void AppendFormat(std::string& out, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    AppendFormatV(out, format, arguments);
    va_end(arguments);
}

std::string Format(const char* format, ...) {
    std::string out;
    std::va_list arguments;
    va_start(arguments, format);
    AppendFormatV(out, format, arguments);
    va_end(arguments);
    return out;
}

}  // namespace zindle
