#include "platform/Check.h"

#include <cstddef>
#include <cstdlib>

#include "platform/platform.h"

namespace zindle {
namespace {

// Appends `text` at `*length`, stopping short of the last byte, which is kept for the NUL.
void Append(char* buffer, std::size_t capacity, std::size_t* length, const char* text) {
    for (; text != nullptr && *text != '\0' && *length + 1 < capacity; ++text)
        buffer[(*length)++] = *text;
}

}  // namespace

void FailCheck(const char* what, const char* problem) {
    char text[512];
    std::size_t length = 0;
    Append(text, sizeof text, &length, "Zindle check failed: ");
    Append(text, sizeof text, &length, what);
    Append(text, sizeof text, &length, ": ");
    Append(text, sizeof text, &length, problem);
    Append(text, sizeof text, &length, "\n");
    text[length] = '\0';
    platform::DebugOutput(text);
    std::abort();
}

}  // namespace zindle
