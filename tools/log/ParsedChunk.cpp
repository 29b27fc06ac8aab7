/*
 * Turns each line of a piece that is not classed as empty into a LineEvent and keeps the line's
 * texts in side tables. Parse resets those tables and passes the lines to AddLine, which parses
 * and classifies them and stores numbers in the event in place of texts. The numbers have a
 * meaning only with this chunk's own tables, and only until the next Parse.
 */
#include "ParsedChunk.h"

#include <cstring>

#include "Analysis.h"

namespace zindle::logtool {
namespace {

// Log lines run to some 180 bytes; a guess on the low side saves most regrowing.
constexpr size_t kTypicalLineBytes = 120;

}  // namespace

void ParsedChunk::Parse(std::string_view bytes, bool atEnd) {
    events_.clear();
    contexts_.Clear();
    sites_.Clear();
    siteInfo_.clear();
    texts_.clear();
    samples_ = 0;
    lineCount_ = 0;
    byteCount_ = bytes.size();
    // A piece of 1 MiB reserves room for 1048576 / 120 = 8738 events; shorter lines just make the
    // vector grow.
    events_.reserve(bytes.size() / kTypicalLineBytes);

    const char* cursor = bytes.data();
    const char* const end = cursor + bytes.size();
    uint32_t lineIndex = 0;
    while (cursor < end) {
        const char* newline =
            static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        const bool terminated = newline != nullptr;
        if (!terminated) {
            // Only the last piece of a file ends without a line end.
            newline = end;
        }
        AddLine(std::string_view(cursor, static_cast<size_t>(newline - cursor)), lineIndex++,
                terminated || !atEnd);
        cursor = newline + 1;
    }
    lineCount_ = lineIndex;
}

void ParsedChunk::AddLine(std::string_view text, uint32_t lineIndex, bool terminated) {
    const LogLine line = ParseLogLine(text);
    LineEvent event;
    event.kind = ClassifyLine(line.kind, text, terminated);
    event.line = lineIndex;
    event.time = line.time;
    switch (event.kind) {
        case EventKind::Empty:
            // No event is stored, but the line has used up its lineIndex, so the numbers of later
            // lines still match the file.
            return;
        case EventKind::Allocate:
        case EventKind::Release: {
            event.address = line.address;
            event.length = line.length;
            event.context = contexts_.Intern(line.context);
            event.site = sites_.Intern(line.site);
            // An id equal to the table's size marks a site seen for the first time. This keeps
            // siteInfo_ indexed by site id, and relies on Intern numbering new texts 0, 1, 2 and
            // so on.
            if (event.site == siteInfo_.size()) {
                siteInfo_.push_back(
                    {static_cast<uint32_t>(line.sourceFile.size()), line.sourceLine});
            }
            break;
        }
        case EventKind::Error:
        case EventKind::Stack:
            // For these kinds context is an index into texts_, not the id of a context.
            event.context = static_cast<uint32_t>(texts_.size());
            texts_.push_back(line.text);
            break;
        case EventKind::Unparsable:
            // The analysis shows only the first few; none after them in this piece is needed.
            if (samples_ < ParseProblems::kMaxSamples) {
                // Past the limit the event is still stored, so the line is counted, but its
                // context refers to no text.
                ++samples_;
                event.context = static_cast<uint32_t>(texts_.size());
                texts_.push_back(SampleOf(text));
            }
            break;
        default:
            break;
    }
    events_.push_back(event);
}

}  // namespace zindle::logtool
