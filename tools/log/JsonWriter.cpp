/*
 * Writes JSON straight to the stream, with nothing buffered. Each value and key passes through
 * BeforeValue, which decides on the comma from first_, a stack with one entry per open container.
 * Every Begin call therefore needs its matching End, which pops that entry.
 */
#include "JsonWriter.h"

#include <cstdio>

namespace zindle::logtool {

// A value after its key takes no comma, as the key has already dealt with it. For {"a":1,"b":2},
// key a clears the container's first flag, 1 only clears afterKey_, and key b writes the comma.
void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            out_ << ',';
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    out_ << '{';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    first_.pop_back();
    out_ << '}';
    // The stack is empty once the outermost container closes, so a whole answer ends in one
    // newline.
    if (first_.empty())
        out_ << '\n';
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    out_ << '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    first_.pop_back();
    out_ << ']';
    if (first_.empty())
        out_ << '\n';
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    BeforeValue();
    Quote(key);
    out_ << ':';
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    Quote(value);
    return *this;
}

void JsonWriter::Quote(std::string_view value) {
    out_ << '"';
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out_ << '\\' << c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            // The log is 8-bit text of an unknown code page: every byte outside ASCII is kept
            // as the code point of the same number, so the output stays valid JSON.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out_ << escape;
        } else {
            out_ << c;
        }
    }
    out_ << '"';
}

JsonWriter& JsonWriter::Number(uint64_t value) {
    BeforeValue();
    out_ << value;
    return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
    BeforeValue();
    out_ << value;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ << (value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ << "null";
    return *this;
}

}  // namespace zindle::logtool
