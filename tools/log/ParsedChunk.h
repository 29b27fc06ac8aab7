// A piece of a log file of whole lines, taken apart into events on a thread of its own. The
// texts the lines repeat (context names, source sites) are numbered within the piece; the
// replay maps those numbers onto the analysis's own. Error texts and samples of unparsable
// lines stay views into the piece's bytes, which must outlive the replay of its events.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "LineEvent.h"
#include "StringInterner.h"

namespace zindle::logtool {

struct SourceSite {
    uint32_t fileLength = 0;  // the file is the first fileLength characters of the site text
    int32_t line = 0;
};

class ParsedChunk {
  public:
    // bytes holds whole lines, each ended by LF, except that the last line of a file
    // (atEnd) may lack its LF.
    void Parse(std::string_view bytes, bool atEnd);

    const std::vector<LineEvent>& Events() const { return events_; }
    // Every line, the empty ones too.
    uint64_t LineCount() const { return lineCount_; }
    uint64_t ByteCount() const { return byteCount_; }

    const StringInterner& Contexts() const { return contexts_; }
    const StringInterner& Sites() const { return sites_; }
    const SourceSite& Site(uint32_t id) const { return siteInfo_[id]; }
    std::string_view Text(uint32_t id) const { return texts_[id]; }

  private:
    void AddLine(std::string_view text, uint32_t lineIndex, bool terminated);

    std::vector<LineEvent> events_;
    StringInterner contexts_;
    StringInterner sites_;
    std::vector<SourceSite> siteInfo_;
    std::vector<std::string_view> texts_;
    size_t samples_ = 0;  // unparsable lines whose text was kept
    uint64_t lineCount_ = 0;
    uint64_t byteCount_ = 0;
};

}  // namespace zindle::logtool
