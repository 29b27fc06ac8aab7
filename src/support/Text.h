// printf-style formatting into std::string, the library's one way of building text.
//
// Format strings in the library are the system's own texts; 64-bit counters use PRIu64 /
// PRId64 and addresses PRIXPTR / PRIxPTR, so the whole address prints on 64-bit targets.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <string>

#if defined(__GNUC__)
#define ZINDLE_PRINTF(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define ZINDLE_PRINTF(format_index, first_arg)
#endif

namespace zindle {

// Appends the formatted text to `out`.
void AppendFormat(std::string& out, const char* format, ...) ZINDLE_PRINTF(2, 3);
void AppendFormatV(std::string& out, const char* format, std::va_list arguments);

// The formatted text as a new string.
std::string Format(const char* format, ...) ZINDLE_PRINTF(1, 2);

// An address as the unsigned integer that "%08" PRIXPTR prints.
inline std::uintptr_t AddressValue(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address);
}

}  // namespace zindle
