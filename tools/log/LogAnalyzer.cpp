/*
 * Replays a log as one ordered stream of events, fed line by line or in parsed chunks; both ways
 * end in AddEvent, which opens a run where one is needed and passes the line to its handler. The
 * block table, the in-use totals and the queues of waiting errors belong to the open run, while
 * contexts, sites, leaks and errors build up over the whole analysis. Lines must come in log
 * order, because an error is tied to a later line and a release to an earlier one. Leaks are
 * counted only as a run ends.
 */
#include "LogAnalyzer.h"

#include <algorithm>
#include <utility>

#include "LogReader.h"

namespace zindle::logtool {
namespace {

// Lines ahead of the replay whose block slot is fetched into the cache.
constexpr size_t kPrefetchDistance = 8;

// Matches by substring, and the first match wins: a text holding both phrases counts as a
// corruption.
ErrorKind KindOfError(std::string_view text) {
    if (text.find("Memory Corruption") != std::string_view::npos)
        return ErrorKind::Corruption;
    if (text.find("Memory Allocation Failed") != std::string_view::npos) {
        return ErrorKind::AllocationFailed;
    }
    return ErrorKind::Other;
}

}  // namespace

LogAnalyzer::LogAnalyzer(Options options) : options_(options) {}

bool LogAnalyzer::ReadFile(const std::string& path, std::string& error) {
    if (options_.parseThreads != 0)
        return ReadFileInChunks(path, error);
    BeginFile(path);
    LogReader reader;
    const bool complete = reader.Read(
        path,
        [this](std::string_view line, uint64_t number, bool terminated) {
            AddLine(line, number, terminated);
        },
        error);
    // Added, and the file ended, even when the read failed, so what was replayed up to the failure
    // stays in the results.
    bytesRead_ += reader.BytesRead();
    EndFile();
    return complete;
}

bool LogAnalyzer::ReadFileInChunks(const std::string& path, std::string& error) {
    BeginFile(path);
    ParallelLogReader reader(options_.parseThreads, options_.chunkBytes);
    // Events carry only their line's offset in the chunk, so the file's numbering is built here: a
    // first chunk of 1000 lines is numbered from 1 and the next from 1001. This holds only while
    // chunks arrive in file order.
    uint64_t nextLine = 1;
    const bool complete = reader.Read(
        path,
        [&](const ParsedChunk& chunk) {
            AddChunk(chunk, nextLine);
            nextLine += chunk.LineCount();
        },
        error);
    bytesRead_ += reader.BytesRead();
    EndFile();
    return complete;
}

void LogAnalyzer::BeginFile(const std::string& name) {
    currentFile_ = static_cast<uint32_t>(files_.size());
    files_.push_back(name);
}

// With joinFiles the run stays open, and its block table with it, so a block allocated in one file
// can be matched by a release in the next; Finish then closes the last run.
void LogAnalyzer::EndFile() {
    if (runOpen_ && !options_.joinFiles)
        EndRun(false, lastTime_);
}

void LogAnalyzer::Finish() {
    if (runOpen_)
        EndRun(false, lastTime_);
}

void LogAnalyzer::AddLine(std::string_view text, uint64_t lineNumber, bool terminated) {
    ++linesRead_;
    const LogLine line = ParseLogLine(text);
    const EventKind kind = ClassifyLine(line.kind, text, terminated);
    uint32_t contextId = kUnknownId;
    uint32_t siteId = kUnknownId;
    BlockLine block{line.time,       line.address,    line.length, line.context, line.site,
                    line.sourceFile, line.sourceLine, &contextId,  &siteId};
    AddEvent(kind, line.time, lineNumber, &block,
             kind == EventKind::Unparsable ? SampleOf(text) : line.text);
}

void LogAnalyzer::AddChunk(const ParsedChunk& chunk, uint64_t firstLine) {
    linesRead_ += chunk.LineCount();
    // A chunk numbers its texts on its own, so the map to the analysis's context ids starts empty
    // for each chunk. The first line that needs a context fills its slot, and later lines with the
    // same number skip the lookup.
    chunkContextIds_.assign(chunk.Contexts().Count(), kUnknownId);
    chunkSiteIds_.assign(chunk.Sites().Count(), kUnknownId);
    const std::vector<LineEvent>& events = chunk.Events();
    for (size_t i = 0; i < events.size(); ++i) {
        // The block table is far larger than the cache; ask for a later line's slot early.
        if (i + kPrefetchDistance < events.size())
            blocks_.Prefetch(events[i + kPrefetchDistance].address);
        const LineEvent& event = events[i];
        const uint64_t lineNumber = firstLine + event.line;
        switch (event.kind) {
            case EventKind::Allocate:
            case EventKind::Release: {
                const std::string& site = chunk.Sites().Text(event.site);
                const SourceSite& source = chunk.Site(event.site);
                BlockLine block{event.time,
                                event.address,
                                event.length,
                                chunk.Contexts().Text(event.context),
                                site,
                                std::string_view(site).substr(0, source.fileLength),
                                source.line,
                                &chunkContextIds_[event.context],
                                &chunkSiteIds_[event.site]};
                AddEvent(event.kind, event.time, lineNumber, &block, {});
                break;
            }
            case EventKind::Error:
            case EventKind::Stack:
                // For these kinds event.context numbers a stored text of the chunk, not a context
                // name.
                AddEvent(event.kind, event.time, lineNumber, nullptr, chunk.Text(event.context));
                break;
            case EventKind::Unparsable:
                // Pieces keep the text of their first few unparsable lines only.
                AddEvent(event.kind, event.time, lineNumber, nullptr,
                         problems_.samples.size() < ParseProblems::kMaxSamples
                             ? chunk.Text(event.context)
                             : std::string_view{});
                break;
            default:
                AddEvent(event.kind, event.time, lineNumber, nullptr, {});
                break;
        }
    }
}

// Empty, truncated and unparsable lines return before they touch a run, so they neither open one
// nor move its end. The block must be set for Allocate and Release and may be null for the other
// kinds.
void LogAnalyzer::AddEvent(EventKind kind, Milliseconds time, uint64_t lineNumber, BlockLine* block,
                           std::string_view text) {
    switch (kind) {
        case EventKind::Empty:
            return;
        case EventKind::Truncated:
            ++problems_.truncatedLastLines;
            return;
        case EventKind::Unparsable:
            ++problems_.unparsable;
            if (problems_.samples.size() < ParseProblems::kMaxSamples)
                problems_.samples.push_back({currentFile_, lineNumber, std::string(text)});
            return;
        case EventKind::Startup:
            // A reopening keeps the blocks and in-use totals, so releases after it still find
            // allocations from before it.
            if (runOpen_) {
                ++runs_.back().reopens;
                runs_.back().lastLine = lineNumber;
                runs_.back().end = time;
            } else {
                StartRun(lineNumber, time, true);
            }
            lastTime_ = time;
            return;
        case EventKind::Shutdown:
            // A SHUTDOWN with no open run still gets a run of its own, which starts and ends on
            // this line.
            EnsureRun(lineNumber, time);
            runs_.back().lastLine = lineNumber;
            lastTime_ = time;
            EndRun(true, time);
            return;
        case EventKind::Allocate:
            EnsureRun(lineNumber, time);
            OnAllocate(*block, lineNumber);
            break;
        case EventKind::Release:
            EnsureRun(lineNumber, time);
            OnRelease(*block, lineNumber);
            break;
        case EventKind::Error:
            EnsureRun(lineNumber, time);
            OnError(text, time, lineNumber);
            break;
        case EventKind::Info:
            EnsureRun(lineNumber, time);
            break;
        case EventKind::Stack:
            EnsureRun(lineNumber, time);
            OnStack(text);
            break;
    }
    lastTime_ = time;
    runs_.back().lastLine = lineNumber;
    runs_.back().end = time;
}

void LogAnalyzer::EnsureRun(uint64_t lineNumber, Milliseconds time) {
    if (!runOpen_)
        StartRun(lineNumber, time, false);
}

// inUse_ is zeroed but keeps its length, since context ids last for the whole analysis. Errors
// still waiting are dropped from the queues, not from errors_: they stay unresolved, and no line
// of the new run is taken for theirs.
void LogAnalyzer::StartRun(uint64_t lineNumber, Milliseconds time, bool banner) {
    RunSummary run;
    run.file = currentFile_;
    run.firstLine = run.lastLine = lineNumber;
    run.start = run.end = time;
    run.hasStartupBanner = banner;
    runs_.push_back(run);
    runOpen_ = true;
    runInUse_ = 0;
    std::fill(inUse_.begin(), inUse_.end(), 0);
    blocks_.Clear();
    pendingCorruptions_.clear();
    pendingFailures_.clear();
}

void LogAnalyzer::EndRun(bool byShutdown, Milliseconds time) {
    RunSummary& run = runs_.back();
    run.endedByShutdown = byShutdown;
    run.end = time;
    blocks_.ForEach([&](const BlockRecord& record) {
        if (!record.live)
            return;
        ++run.leakedBlocks;
        run.leakedBytes += record.length;
        ContextSummary& context = contexts_[record.context];
        ++context.leakedBlocks;
        context.leakedBytes += record.length;
        // leaks_ is indexed by site and carried over from run to run. It grows on demand: site 7
        // on an empty vector makes 8 entries, and those whose blocks are still 0 are skipped by
        // Leaks.
        if (leaks_.size() <= record.site)
            leaks_.resize(record.site + 1, LeakKey{0});
        LeakKey& leak = leaks_[record.site];
        if (leak.blocks == 0 || std::pair(record.file, record.lineNumber) <
                                    std::pair(leak.exampleFile, leak.exampleLine)) {
            leak.site = record.site;
            leak.context = record.context;
            leak.exampleAddress = record.address;
            leak.exampleFile = record.file;
            leak.exampleLine = record.lineNumber;
        }
        ++leak.blocks;
        leak.bytes += record.length;
    });
    // After a close the process has let go of everything; the chart falls to zero there.
    if (byShutdown && options_.collectUsage) {
        for (uint32_t id = 0; id < inUse_.size(); ++id) {
            if (inUse_[id] != 0)
                usage_.Add(id, time, 0);
        }
    }
    runOpen_ = false;
    blocks_.Clear();
}

// A text that does not parse is dropped before the map is touched, so no entry is left without
// frames. If a number comes again in the same run, its new frames replace the old.
void LogAnalyzer::OnStack(std::string_view text) {
    uint32_t number = 0;
    std::vector<StackFrameText> frames;
    if (!ParseStackText(text, number, frames))
        return;
    std::vector<LoggedFrame>& stack = stacks_[{static_cast<uint32_t>(runs_.size() - 1), number}];
    stack.clear();
    for (const StackFrameText& frame : frames)
        stack.push_back({std::string(frame.module), frame.offset});
}

uint32_t LogAnalyzer::ContextOf(std::string_view name) {
    const uint32_t id = contextNames_.Intern(name);
    // Relies on Intern numbering new texts from 0 without gaps: an id equal to the size is a new
    // name. contexts_ and inUse_ must grow together, as both are indexed by it.
    if (id == contexts_.size()) {
        contexts_.emplace_back();
        contexts_.back().name = std::string(name);
        inUse_.push_back(0);
    }
    return id;
}

uint32_t LogAnalyzer::ContextOf(BlockLine& line) {
    if (*line.contextId == kUnknownId)
        *line.contextId = ContextOf(line.context);
    return *line.contextId;
}

uint32_t LogAnalyzer::SiteOf(BlockLine& line) {
    if (*line.siteId != kUnknownId)
        return *line.siteId;
    // The bracket's text names one file and line; lines without one share the empty key.
    // A stack's number holds within its run only: its site is the run's own.
    const uint32_t stack = StackOfSite(line.site);
    const uint32_t run = stack != 0 ? static_cast<uint32_t>(runs_.size() - 1) : 0;
    const uint32_t id =
        stack != 0 ? siteKeys_.Intern(std::string(line.site) + " run=" + std::to_string(run))
                   : siteKeys_.Intern(line.site);
    if (id == sites_.size())
        sites_.push_back({std::string(line.sourceFile), line.sourceLine, run, stack});
    *line.siteId = id;
    return id;
}

// The delta is positive for an allocation and negative for a release: a value of 100 with -40
// becomes 60. Callers subtract only a length they added earlier in the same run, which keeps the
// totals from dropping below zero.
void LogAnalyzer::ChangeInUse(uint32_t context, int64_t delta, Milliseconds time) {
    uint64_t& value = inUse_[context];
    value = static_cast<uint64_t>(static_cast<int64_t>(value) + delta);
    runInUse_ = static_cast<uint64_t>(static_cast<int64_t>(runInUse_) + delta);
    ContextSummary& summary = contexts_[context];
    const uint32_t run = static_cast<uint32_t>(runs_.size() - 1);
    // Strictly greater, so a peak reached again keeps its first time: 100 at time 1, 0 at time 2
    // and 100 at time 3 leave peakTime at 1.
    if (value > summary.peakBytes) {
        summary.peakBytes = value;
        summary.peakTime = time;
        summary.peakRun = run;
    }
    RunSummary& current = runs_.back();
    if (runInUse_ > current.peakBytes) {
        current.peakBytes = runInUse_;
        current.peakTime = time;
    }
    if (runInUse_ > peakBytes_) {
        peakBytes_ = runInUse_;
        peakTime_ = time;
    }
    if (options_.collectUsage)
        usage_.Add(context, time, value);
}

void LogAnalyzer::OnAllocate(BlockLine& line, uint64_t lineNumber) {
    const uint32_t context = ContextOf(line);
    ContextSummary& summary = contexts_[context];
    // The oldest waiting failure is answered first. With or without one, an address of 0 is
    // counted as failed below and returns before the block table, so it adds nothing to
    // allocations or bytes.
    if (line.address == 0 && !pendingFailures_.empty()) {
        ErrorRecord& error = errors_[pendingFailures_.front()];
        pendingFailures_.pop_front();
        error.resolved = true;
        error.relatedLine = lineNumber;
        error.address = line.address;
        error.context = summary.name;
        error.allocation.found = true;
        error.allocation.file = currentFile_;
        error.allocation.lineNumber = lineNumber;
        error.allocation.time = line.time;
        error.allocation.address = line.address;
        error.allocation.length = line.length;
        error.allocation.context = summary.name;
        error.allocation.sourceFile = std::string(line.sourceFile);
        error.allocation.sourceLine = line.sourceLine;
    }
    if (line.address == 0) {
        ++summary.failedAllocations;
        return;
    }
    ++summary.allocations;
    summary.bytesAllocated += line.length;
    ++runs_.back().allocations;
    BlockRecord& record = blocks_.Insert(line.address);
    if (record.live) {
        // Lines are written after the allocator has let its lock go, so when one thread
        // releases a block and another is handed the same address at once, the new ALLOCATE
        // line may come before the old RELEASE line. The earlier block is gone: count its
        // release now and let its RELEASE line, when it comes, pass without effect.
        ++runs_.back().allocationsOverLiveBlocks;
        // Must run before the record is overwritten, because it reads the old length and context.
        // Taking the old block off first also keeps the peak right: 64 bytes replaced by 32 pass
        // through 0, not through 96.
        ReleaseBlock(record, lineNumber, line.time);
        // Stops at 255 instead of wrapping to 0, which would forget the RELEASE lines still to
        // come.
        if (record.lateReleases < UINT8_MAX)
            ++record.lateReleases;
    }
    record.time = line.time;
    record.lineNumber = lineNumber;
    record.releaseLine = 0;
    record.length = line.length;
    record.site = SiteOf(line);
    record.context = context;
    record.file = static_cast<uint16_t>(currentFile_);
    record.live = true;
    ChangeInUse(context, line.length, line.time);
}

void LogAnalyzer::OnRelease(BlockLine& line, uint64_t lineNumber) {
    BlockRecord* record = line.address != 0 ? blocks_.Find(line.address) : nullptr;
    if (!pendingCorruptions_.empty()) {
        ErrorRecord& error = errors_[pendingCorruptions_.front()];
        pendingCorruptions_.pop_front();
        error.resolved = true;
        error.relatedLine = lineNumber;
        error.address = line.address;
        error.context = std::string(line.context);
        if (record != nullptr)
            error.allocation = Describe(*record);
    }
    if (record != nullptr && record->lateReleases != 0) {
        --record->lateReleases;
        return;
    }
    if (record != nullptr && record->live) {
        ReleaseBlock(*record, lineNumber, line.time);
        return;
    }
    // What is left are addresses with no record in this run and blocks already released. For the
    // latter, previous tells where the block was allocated and which line released it.
    const uint32_t context = ContextOf(line);
    ++contexts_[context].unmatchedReleases;
    UnmatchedRelease release;
    release.run = static_cast<uint32_t>(runs_.size() - 1);
    release.file = currentFile_;
    release.lineNumber = lineNumber;
    release.time = line.time;
    release.address = line.address;
    release.length = line.length;
    release.context = std::string(line.context);
    release.sourceFile = std::string(line.sourceFile);
    release.sourceLine = line.sourceLine;
    if (record != nullptr)
        release.previous = Describe(*record);
    unmatched_.push_back(std::move(release));
}

void LogAnalyzer::OnError(std::string_view text, Milliseconds time, uint64_t lineNumber) {
    ErrorRecord error;
    error.kind = KindOfError(text);
    error.run = static_cast<uint32_t>(runs_.size() - 1);
    error.file = currentFile_;
    error.lineNumber = lineNumber;
    error.time = time;
    error.text = std::string(text);
    // A corruption is found inside the release, before its RELEASE line is written; a failed
    // pool allocation before its ALLOCATE line, which shows address 0.
    if (error.kind == ErrorKind::Corruption)
        pendingCorruptions_.push_back(errors_.size());
    if (error.kind == ErrorKind::AllocationFailed)
        pendingFailures_.push_back(errors_.size());
    // errors_ may move its elements as it grows, so the queues hold indexes; they are taken before
    // this push, when the size equals the new record's index.
    errors_.push_back(std::move(error));
}

// The record stays in the table with live off, so that a second release of the address can still
// name this allocation. The length is the record's own, so a RELEASE line that shows another one
// does not upset the totals.
void LogAnalyzer::ReleaseBlock(BlockRecord& record, uint64_t lineNumber, Milliseconds time) {
    ContextSummary& summary = contexts_[record.context];
    ++summary.releases;
    summary.bytesReleased += record.length;
    ++runs_.back().releases;
    record.live = false;
    record.releaseLine = lineNumber;
    ChangeInUse(record.context, -static_cast<int64_t>(record.length), time);
}

// Takes a snapshot: a later release or reuse of the address does not change it. For a live block
// releaseLine is 0.
AllocationRef LogAnalyzer::Describe(const BlockRecord& record) const {
    AllocationRef ref;
    ref.found = true;
    ref.live = record.live;
    ref.file = record.file;
    ref.lineNumber = record.lineNumber;
    ref.releaseLine = record.releaseLine;
    ref.time = record.time;
    ref.address = record.address;
    ref.length = record.length;
    ref.context = contexts_[record.context].name;
    ref.sourceFile = sites_[record.site].file;
    ref.sourceLine = sites_[record.site].line;
    return ref;
}

std::vector<LeakGroup> LogAnalyzer::Leaks() const {
    std::vector<LeakGroup> groups;
    for (const LeakKey& leak : leaks_) {
        if (leak.blocks == 0)
            continue;
        LeakGroup group;
        group.sourceFile = sites_[leak.site].file;
        group.sourceLine = sites_[leak.site].line;
        if (const Site& site = sites_[leak.site]; site.stack != 0) {
            if (const auto found = stacks_.find({site.run, site.stack}); found != stacks_.end())
                group.stack = found->second;
        }
        group.blocks = leak.blocks;
        group.bytes = leak.bytes;
        group.context = contexts_[leak.context].name;
        group.exampleAddress = leak.exampleAddress;
        groups.push_back(std::move(group));
    }
    // 300 bytes in 1 block come before 200 bytes in 9. Groups equal in both keep the order of
    // their site ids, because the sort is stable.
    std::stable_sort(groups.begin(), groups.end(), [](const LeakGroup& a, const LeakGroup& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.blocks > b.blocks;
    });
    return groups;
}

}  // namespace zindle::logtool
