/*
 * Formats the log line of one allocated or released block and hands it to the log's
 * WriteContextLine. The two writers choose a format string by which optional parts they are given,
 * and both turn the bracket's number into text through NumberText. That text depends on one flag
 * shared by the whole file and read at each call, so changing it midway would mix decimal and hex
 * numbers in one log.
 */
#include "log/BlockLines.h"

#include "log/MemoryLog.h"
#include "support/Text.h"

#include <cstring>

namespace zindle {
namespace {

// Whether the bracket's number is a caller's offset in a module (written in hex, as every other
// place shows a module offset) rather than a source line.
bool callerOffsets = false;

// The bracket's number: a source line in decimal, or a module offset in hex.
struct CallerNumber {
    // The longest text is "-2147483648", 11 characters and the NUL.
    char text[24];
};

// Builds the digits backwards from the end of the array, lowest first, then moves them to the
// front. With the flag set 4525 gives "0x11ad", without it "4525". A negative number stays decimal
// either way.
CallerNumber NumberText(std::int32_t line) {
    CallerNumber number;
    char* end = number.text + sizeof number.text;
    char* at = end;
    *--at = '\0';
    const bool hex = callerOffsets && line >= 0;
    const bool negative = !hex && line < 0;
    // Negating in unsigned arithmetic keeps the lowest value from overflowing: -2147483648 gives
    // 2147483648.
    auto magnitude =
        negative ? 0u - static_cast<std::uint32_t>(line) : static_cast<std::uint32_t>(line);
    // The body runs at least once, so zero still gets its digit.
    do {
        *--at = hex ? "0123456789abcdef"[magnitude & 0xF] : static_cast<char>('0' + magnitude % 10);
        magnitude = hex ? magnitude >> 4 : magnitude / 10;
    } while (magnitude != 0);
    if (hex) {
        *--at = 'x';
        *--at = '0';
    } else if (negative) {
        *--at = '-';
    }
    // Source and target lie in the same array and can overlap, which memcpy does not allow.
    std::memmove(number.text, at, static_cast<std::size_t>(end - at));
    return number;
}

}  // namespace

void WriteCallersAsOffsets(bool offsets) {
    callerOffsets = offsets;
}

void WriteAllocateLine(MemoryLog& log, std::uint32_t context, const void* block,
                       std::uint32_t length, const char* poolCode, const char* file,
                       std::int32_t line, std::uint32_t stack) {
    const auto address = AddressValue(block);
    const unsigned shown = length;
    // The temporary NumberText returns lives until the whole call expression ends, so its text is
    // valid while WriteContextLine runs.
    if (stack != 0 && file != nullptr) {
        if (poolCode != nullptr)
            log.WriteContextLine(
                context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %s] stack=%u",
                address, shown, poolCode, file, NumberText(line).text, stack);
        else
            log.WriteContextLine(context,
                                 "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u [%s, %s] stack=%u",
                                 address, shown, file, NumberText(line).text, stack);
        return;
    }
    if (poolCode != nullptr) {
        if (file != nullptr)
            log.WriteContextLine(context,
                                 "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %s]",
                                 address, shown, poolCode, file, NumberText(line).text);
        else
            log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s",
                                 address, shown, poolCode);
    } else if (file != nullptr) {
        log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u [%s, %s]",
                             address, shown, file, NumberText(line).text);
    } else {
        log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u", address,
                             shown);
    }
}

void WriteReleaseLine(MemoryLog& log, std::uint32_t context, const void* block,
                      std::uint32_t length, bool poolField, const char* file, std::int32_t line) {
    const auto address = AddressValue(block);
    const unsigned shown = length;
    // Without a file poolField has no effect, as its blanks only serve to align a bracket.
    if (file == nullptr) {
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u", address,
                             shown);
    } else if (poolField) {
        // "Pool=" and a two-letter code take seven columns; %7s pads the single blank to the same
        // width.
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u %7s [%s, %s]",
                             address, shown, " ", file, NumberText(line).text);
    } else {
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u [%s, %s]",
                             address, shown, file, NumberText(line).text);
    }
}

}  // namespace zindle
