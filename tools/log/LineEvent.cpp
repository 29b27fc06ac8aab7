#include "LineEvent.h"

namespace zindle::logtool {
namespace {

constexpr size_t kMaxSampleText = 200;

}  // namespace

EventKind ClassifyLine(LineKind kind, std::string_view text, bool terminated) {
    switch (kind) {
        case LineKind::Empty:
            return EventKind::Empty;
        case LineKind::Unparsable:
            // Every line the writer finishes ends in CR LF; a last line without its LF that
            // does not read as a whole line was cut short while being written.
            return terminated ? EventKind::Unparsable : EventKind::Truncated;
        case LineKind::Allocate:
        case LineKind::Release:
            // Its last field may be cut: "length=12" of 1234, or a line number.
            if (!terminated && (text.empty() || text.back() != '\r'))
                return EventKind::Truncated;
            return kind == LineKind::Allocate ? EventKind::Allocate : EventKind::Release;
        case LineKind::Startup:
            return EventKind::Startup;
        case LineKind::Shutdown:
            return EventKind::Shutdown;
        case LineKind::Info:
            return EventKind::Info;
        case LineKind::Error:
            return EventKind::Error;
        case LineKind::Stack:
            return EventKind::Stack;
    }
    return EventKind::Unparsable;
}

std::string_view SampleOf(std::string_view text) {
    std::string_view sample = text.substr(0, kMaxSampleText);
    if (!sample.empty() && sample.back() == '\r')
        sample.remove_suffix(1);
    return sample;
}

}  // namespace zindle::logtool
