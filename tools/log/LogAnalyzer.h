// Replays memory logs line by line and keeps what the commands report. Runs are told apart
// by their banners:
// - a STARTUP banner after a SHUTDOWN banner (or at the top of a file) starts a new run;
// - a STARTUP banner while a run is open is the reopening of the log at a change of date, and
//   the run goes on;
// - a run ends at its SHUTDOWN banner, or at the end of its file (unless files are joined).
// Lines before any banner form a run of their own. Bytes in use are those of the blocks
// allocated and not yet released, each counted at its allocation's length and under its
// allocation's context. Lines of different threads may come out of order: an ALLOCATE of an
// address that is still live means its RELEASE line is still to come.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Analysis.h"
#include "BlockTable.h"
#include "LineEvent.h"
#include "LogLine.h"
#include "ParallelLogReader.h"
#include "ParsedChunk.h"
#include "StringInterner.h"
#include "UsageSeries.h"

namespace zindle::logtool {

class LogAnalyzer {
  public:
    struct Options {
        bool joinFiles = false;     // a run may go on from one file into the next
        bool collectUsage = false;  // keep the bytes-in-use series for charts
        // Threads that take a file apart while the reading thread replays its lines in
        // order; 0 reads line by line on the reading thread alone.
        unsigned parseThreads = ParallelLogReader::DefaultWorkers();
        size_t chunkBytes = ParallelLogReader::kDefaultChunkBytes;  // with parseThreads
    };

    explicit LogAnalyzer(Options options);

    // Reads a whole file ("-" for standard input); false with a message when it cannot.
    bool ReadFile(const std::string& path, std::string& error);

    // The same, fed by hand: BeginFile, the lines without their LF, EndFile.
    void BeginFile(const std::string& name);
    void AddLine(std::string_view line, uint64_t lineNumber, bool terminated);
    // The lines of a piece of the file, the first of them numbered firstLine.
    void AddChunk(const ParsedChunk& chunk, uint64_t firstLine);
    void EndFile();
    // Ends the open run; call once after the last file.
    void Finish();

    const std::vector<std::string>& Files() const { return files_; }
    const std::vector<ContextSummary>& Contexts() const { return contexts_; }
    const std::vector<RunSummary>& Runs() const { return runs_; }
    // Sorted by bytes, then blocks, largest first.
    std::vector<LeakGroup> Leaks() const;
    const std::vector<UnmatchedRelease>& UnmatchedReleases() const { return unmatched_; }
    const std::vector<ErrorRecord>& Errors() const { return errors_; }
    const ParseProblems& Problems() const { return problems_; }
    const UsageSeries& Usage() const { return usage_; }
    uint64_t BytesRead() const { return bytesRead_; }
    uint64_t LinesRead() const { return linesRead_; }
    uint64_t PeakBytes() const { return peakBytes_; }
    Milliseconds PeakTime() const { return peakTime_; }

  private:
    struct Site {
        std::string file;
        int32_t line = 0;
        // The call stack the lines name, with the run whose stack lines number it; 0: none.
        uint32_t run = 0;
        uint32_t stack = 0;
    };
    struct LeakKey {
        uint32_t site;
        uint64_t blocks = 0;
        uint64_t bytes = 0;
        uint32_t context = 0;
        uint64_t exampleAddress = 0;
        // Where the example block was allocated: the earliest block of the group, so that
        // the example does not depend on the order the block table keeps its addresses in.
        uint16_t exampleFile = 0;
        uint64_t exampleLine = 0;
    };

    // An ALLOCATE or RELEASE line with its texts, and where the analysis's numbers of those
    // texts are kept once known; they are looked up only where a line first needs them, so
    // contexts and sites are numbered in the order of the lines however the file was read.
    struct BlockLine {
        Milliseconds time = 0;
        uint64_t address = 0;
        uint32_t length = 0;
        std::string_view context;
        std::string_view site;  // "file, line" as written between the brackets
        std::string_view sourceFile;
        int32_t sourceLine = 0;
        uint32_t* contextId = nullptr;  // kUnknownId until looked up
        uint32_t* siteId = nullptr;
    };
    static constexpr uint32_t kUnknownId = UINT32_MAX;

    bool ReadFileInChunks(const std::string& path, std::string& error);
    // One line: text is the error text for Error, the sample for Unparsable.
    void AddEvent(EventKind kind, Milliseconds time, uint64_t lineNumber, BlockLine* block,
                  std::string_view text);
    void StartRun(uint64_t lineNumber, Milliseconds time, bool banner);
    void EndRun(bool byShutdown, Milliseconds time);
    void EnsureRun(uint64_t lineNumber, Milliseconds time);
    void OnAllocate(BlockLine& line, uint64_t lineNumber);
    void OnRelease(BlockLine& line, uint64_t lineNumber);
    void OnError(std::string_view text, Milliseconds time, uint64_t lineNumber);
    void OnStack(std::string_view text);
    void ReleaseBlock(BlockRecord& record, uint64_t lineNumber, Milliseconds time);
    uint32_t ContextOf(std::string_view name);
    uint32_t ContextOf(BlockLine& line);
    uint32_t SiteOf(BlockLine& line);
    void ChangeInUse(uint32_t context, int64_t delta, Milliseconds time);
    AllocationRef Describe(const BlockRecord& record) const;

    Options options_;
    std::vector<std::string> files_;
    uint32_t currentFile_ = 0;

    StringInterner contextNames_;
    StringInterner siteKeys_;
    std::vector<Site> sites_;
    std::vector<ContextSummary> contexts_;
    std::vector<uint64_t> inUse_;  // of the open run, by context

    std::vector<RunSummary> runs_;
    bool runOpen_ = false;
    uint64_t runInUse_ = 0;
    BlockTable blocks_;
    std::deque<size_t> pendingCorruptions_;  // errors waiting for their RELEASE line
    std::deque<size_t> pendingFailures_;     // errors waiting for their ALLOCATE line

    std::vector<LeakKey> leaks_;  // by site
    // The stack lines' frames, by run and number.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<LoggedFrame>> stacks_;
    std::vector<UnmatchedRelease> unmatched_;
    std::vector<ErrorRecord> errors_;
    ParseProblems problems_;
    UsageSeries usage_;

    uint64_t bytesRead_ = 0;
    uint64_t linesRead_ = 0;
    uint64_t peakBytes_ = 0;
    Milliseconds peakTime_ = 0;
    Milliseconds lastTime_ = 0;

    // For the piece being replayed: its numbers of texts to the analysis's.
    std::vector<uint32_t> chunkContextIds_;
    std::vector<uint32_t> chunkSiteIds_;
};

}  // namespace zindle::logtool
