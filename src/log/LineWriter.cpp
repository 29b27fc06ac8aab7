/*
 * Formats a line printf-style straight into the caller's buffer. FormatV walks the format, sending
 * literal text to PutRaw, "%s" to PutText, plain integers to PutInteger and the remaining
 * conversions to PutNumber. All output ends in Put or PutRaw, which call Drain when the buffer is
 * full, so used_ never passes capacity_. A failed write is remembered in failed_ and reported by
 * Finish, which comes after the last Format call.
 */
#include "log/LineWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zindle {
namespace {

// Taking an unsigned char matters: bytes from 0x80 up, such as those of UTF-8 text, would be
// negative in a signed char and count as controls.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The characters a control character is written as; answers their count.
std::size_t EscapeOf(unsigned char c, char* out) {
    // `out` needs room for four characters; no NUL is added.
    out[0] = '\\';
    switch (c) {
        case '\r':
            out[1] = 'r';
            return 2;
        case '\n':
            out[1] = 'n';
            return 2;
        case '\t':
            out[1] = 't';
            return 2;
        default: {
            static constexpr char kDigits[] = "0123456789abcdef";
            out[1] = 'x';
            // High half first: 0x1B becomes \x1b.
            out[2] = kDigits[c >> 4];
            out[3] = kDigits[c & 0xF];
            return 4;
        }
    }
}

// Since '0' is taken as a flag, the width digits that follow start at a nonzero digit: "%02d"
// gives zero padding and width 2.
bool IsFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Reads the length modifier at `spec` into *size; answers the conversion character's place.
const char* SkipLengthModifier(const char* spec, LineWriter::Width* size) {
    using Width = LineWriter::Width;
    // Loops because modifiers may repeat: the first 'l' gives Long, the second LongLong.
    for (;;) {
        switch (*spec) {
            // Leaves the size at Int, because short and char arguments are promoted to int when
            // passed through "...".
            case 'h':
                ++spec;
                break;
            case 'l':
                *size = *size == Width::Long ? Width::LongLong : Width::Long;
                ++spec;
                break;
            case 'j':
            case 'q':
                *size = Width::LongLong;
                ++spec;
                break;
            case 'z':
            case 't':
                *size = Width::Pointer;
                ++spec;
                break;
            case 'I':  // the Windows run-time's I, I32 and I64
                // The tests run left to right and stop at the first mismatch, so a format ending
                // just after 'I' is not read past its NUL.
                if (spec[1] == '6' && spec[2] == '4') {
                    *size = Width::LongLong;
                    spec += 3;
                } else if (spec[1] == '3' && spec[2] == '2') {
                    *size = Width::Int;
                    spec += 3;
                } else {
                    *size = Width::Pointer;
                    ++spec;
                }
                break;
            default:
                return spec;
        }
    }
}

}  // namespace

void LineWriter::Format(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
}

// Literal text is copied; each conversion but "%s" is printed on its own into a small buffer
// (numbers and pointers, whose width the library's formats bound); "%s" goes through PutText.
void LineWriter::FormatV(const char* format, std::va_list arguments) {
    // The helpers take the list by reference so that each argument they read moves it on for the
    // next conversion. A va_list parameter may really be a pointer, where va_list is an array
    // type, and could not be bound that way; the local copy can.
    std::va_list args;
    va_copy(args, arguments);
    const char* at = format;
    while (*at != '\0') {
        const char* percent = std::strchr(at, '%');
        if (percent == nullptr) {
            PutRaw(at, std::strlen(at));
            break;
        }
        PutRaw(at, static_cast<std::size_t>(percent - at));
        const char* spec = percent + 1;
        if (*spec == '%') {
            Put('%');
            at = spec + 1;
            continue;
        }
        bool leftJustified = false;
        bool zeroPadded = false;
        bool otherFlags = false;  // '+', ' ' or '#': printed by the C library
        while (IsFlag(*spec)) {
            leftJustified |= *spec == '-';
            zeroPadded |= *spec == '0';
            otherFlags |= *spec == '+' || *spec == ' ' || *spec == '#';
            ++spec;
        }
        int width = 0;
        bool starred = false;
        if (*spec == '*') {
            starred = true;
            width = va_arg(args, int);
            // As in printf, a negative '*' width means left-justified: -8 acts as '-' with width
            // 8.
            if (width < 0) {
                leftJustified = true;
                width = -width;
            }
            ++spec;
        } else {
            while (*spec >= '0' && *spec <= '9')
                width = width * 10 + (*spec++ - '0');
        }
        // Negative means no precision was given, while a lone '.' means 0. A negative '*'
        // precision therefore also counts as none.
        int precision = -1;
        if (*spec == '.') {
            ++spec;
            precision = 0;
            if (*spec == '*') {
                precision = va_arg(args, int);
                ++spec;
            } else {
                while (*spec >= '0' && *spec <= '9')
                    precision = precision * 10 + (*spec++ - '0');
            }
        }
        Width size = Width::Int;
        spec = SkipLengthModifier(spec, &size);
        const char conversion = *spec;
        // The format ended inside a conversion: nothing is printed for it, and leaving the loop
        // still reaches va_end.
        if (conversion == '\0')
            break;
        // Moved on before dispatch, so that every path below continues after the conversion and
        // `at - percent` is the length of the whole spec.
        at = spec + 1;
        if (conversion == 's') {
            PutText(va_arg(args, const char*), width, precision, leftJustified);
            continue;
        }
        // The integers of the library's formats are printed here; anything else by the C library.
        if (!starred && !otherFlags && precision < 0 &&
            PutInteger(conversion, size, width, leftJustified, zeroPadded, args)) {
            continue;
        }
        // PutInteger takes no argument when it declines, so PutNumber reads the one that belongs
        // to this conversion.
        PutNumber(percent, static_cast<std::size_t>(at - percent), conversion, size, args);
    }
    va_end(args);
}

// One conversion other than "%s", printed alone from its spec (`length` characters at
// `spec`) with its argument taken from `args`.
void LineWriter::PutNumber(const char* spec, std::size_t length, char conversion, Width size,
                           std::va_list& args) {
    char one[32];
    if (length >= sizeof one)
        return;
    std::memcpy(one, spec, length);
    one[length] = '\0';
    char printed[96];
    int printedLength = -1;
    // A '*' was read with the flags, so its conversion cannot be printed from the spec; the
    // library gives a '*' only to "%s".
    const bool star = std::memchr(one, '*', length) != nullptr;
    // Generic so that snprintf receives the value in the exact type its spec expects. The va_arg
    // in each call runs before `star` is tested, so the argument is consumed even when nothing is
    // printed and later conversions stay in step.
    auto print = [&](auto value) {
        if (!star)
            printedLength = std::snprintf(printed, sizeof printed, one, value);
    };
    switch (conversion) {
        case 'd':
        case 'i':
            if (size == Width::LongLong)
                print(va_arg(args, long long));
            else if (size == Width::Long)
                print(va_arg(args, long));
            else if (size == Width::Pointer)
                print(va_arg(args, std::intptr_t));
            else
                print(va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (size == Width::LongLong)
                print(va_arg(args, unsigned long long));
            else if (size == Width::Long)
                print(va_arg(args, unsigned long));
            else if (size == Width::Pointer)
                print(va_arg(args, std::uintptr_t));
            else
                print(va_arg(args, unsigned));
            break;
        case 'c':
            print(va_arg(args, int));
            break;
        case 'p':
            print(va_arg(args, void*));
            break;
        default:
            break;  // no format of the library has another conversion
    }
    // snprintf answers the length the full text would have had, so a result cut to fit is capped
    // at the 95 characters really stored; errors and empty results write nothing.
    if (printedLength > 0)
        PutRaw(printed, std::min(static_cast<std::size_t>(printedLength), sizeof printed - 1));
}

// "%d", "%u", "%x" and "%X" with their widths, '-' and '0', as printf prints them; false,
// with nothing taken from `args`, for any other conversion.
bool LineWriter::PutInteger(char conversion, Width size, int width, bool leftJustified,
                            bool zeroPadded, std::va_list& args) {
    const bool isSigned = conversion == 'd' || conversion == 'i';
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    if (conversion == 'x') {
        base = 16;
    } else if (conversion == 'X') {
        base = 16;
        digits = "0123456789ABCDEF";
    } else if (!isSigned && conversion != 'u') {
        return false;
    }
    unsigned long long magnitude = 0;
    bool negative = false;
    if (isSigned) {
        long long value = 0;
        if (size == Width::LongLong)
            value = va_arg(args, long long);
        else if (size == Width::Long)
            value = va_arg(args, long);
        else if (size == Width::Pointer)
            value = va_arg(args, std::intptr_t);
        else
            value = va_arg(args, int);
        negative = value < 0;
        // Negated as unsigned, because the lowest long long has no positive counterpart: its
        // magnitude, 2^63, fits only the unsigned type.
        magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                             : static_cast<unsigned long long>(value);
    } else if (size == Width::LongLong) {
        magnitude = va_arg(args, unsigned long long);
    } else if (size == Width::Long) {
        magnitude = va_arg(args, unsigned long);
    } else if (size == Width::Pointer) {
        magnitude = va_arg(args, std::uintptr_t);
    } else {
        magnitude = va_arg(args, unsigned);
    }
    // The longest case is 20 decimal digits, for 2^64 - 1. There is no NUL, since the length is
    // passed along.
    char text[24];
    std::size_t length = 0;
    // Each base has its own loop so that the compiler divides by a constant (a multiply or a
    // shift) instead of a division instruction per digit.
    if (base == 16) {
        // Digits come out lowest first and are stored from the end backwards: 0x2A puts 'a' at
        // index 23 and '2' at 22, so the text starts at 24 - 2. Testing after the first digit
        // makes zero print as "0".
        do {
            text[sizeof text - 1 - length++] = digits[magnitude & 0xF];
            magnitude >>= 4;
        } while (magnitude != 0);
    } else {
        do {
            text[sizeof text - 1 - length++] = digits[magnitude % 10];
            magnitude /= 10;
        } while (magnitude != 0);
    }
    // The sign takes part of the width: -7 with "%05d" shows 2 characters, gets 3 of padding and
    // prints as "-0007".
    const std::size_t shown = length + (negative ? 1 : 0);
    const std::size_t padding =
        static_cast<std::size_t>(width) > shown ? static_cast<std::size_t>(width) - shown : 0;
    // '-' overrides '0', since zeros after the digits would change the number.
    const bool zeros = zeroPadded && !leftJustified;
    if (!leftJustified && !zeros) {
        for (std::size_t i = 0; i < padding; ++i)
            Put(' ');
    }
    // The sign goes after blank padding but before zero padding.
    if (negative)
        Put('-');
    if (zeros) {
        for (std::size_t i = 0; i < padding; ++i)
            Put('0');
    }
    PutRaw(text + sizeof text - length, length);
    if (leftJustified) {
        for (std::size_t i = 0; i < padding; ++i)
            Put(' ');
    }
    return true;
}

void LineWriter::PutText(const char* text, int width, int precision, bool leftJustified) {
    if (text == nullptr)
        text = "(null)";
    std::size_t length = 0;
    std::size_t shown = 0;  // the characters written for it, escapes included
    char escape[4];
    // The precision is tested before the character is read, so a text without a NUL is not read
    // beyond its bound. It limits source characters, while the width counts written ones: "a\nb"
    // with a line feed has length 3 but shows 4, so width 6 adds 2 blanks.
    while ((precision < 0 || length < static_cast<std::size_t>(precision)) &&
           text[length] != '\0') {
        const auto c = static_cast<unsigned char>(text[length++]);
        shown += IsControl(c) ? EscapeOf(c, escape) : 1;
    }
    const std::size_t padding =
        static_cast<std::size_t>(width) > shown ? static_cast<std::size_t>(width) - shown : 0;
    if (!leftJustified) {
        for (std::size_t i = 0; i < padding; ++i)
            Put(' ');
    }
    // Runs without control characters are copied whole. For "a\nb", 'a' goes out at i = 1, then
    // the escape, and `start` becomes 2, leaving 'b' to the call after the loop.
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!IsControl(c))
            continue;
        PutRaw(text + start, i - start);
        PutRaw(escape, EscapeOf(c, escape));
        start = i + 1;
    }
    PutRaw(text + start, length - start);
    if (leftJustified) {
        for (std::size_t i = 0; i < padding; ++i)
            Put(' ');
    }
}

void LineWriter::Put(char c) {
    // Drained only when another character needs the room, so a line that exactly fills the buffer
    // stays there for Finish or Keep.
    if (used_ == capacity_)
        Drain();
    buffer_[used_++] = c;
}

void LineWriter::PutRaw(const char* text, std::size_t length) {
    while (length > 0) {
        if (used_ == capacity_)
            Drain();
        // Takes what fits and loops for the rest: with 2 bytes free, a text of 5 copies 2, drains,
        // then copies 3.
        const std::size_t part = length < capacity_ - used_ ? length : capacity_ - used_;
        std::memcpy(buffer_ + used_, text, part);
        used_ += part;
        text += part;
        length -= part;
    }
}

void LineWriter::Drain() {
    // A short write counts as a failure, and after one no later part is written, so the file gets
    // no tail with a gap before it.
    if (used_ > 0 && !failed_ &&
        platform::WriteToFile(file_, buffer_, used_) != static_cast<long long>(used_)) {
        failed_ = true;
    }
    // Emptied even after a failure; otherwise PutRaw would find no room and loop forever.
    used_ = 0;
}

bool LineWriter::Finish() {
    // The buffer keeps the line (its last part, when it was long) as a C string.
    buffer_[used_] = '\0';
    Drain();
    return !failed_;
}

}  // namespace zindle
