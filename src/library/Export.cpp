// The six exports: thin forwarders to the manager, the log and the report, plus the
// debugger messages for failed allocations and releases.
//
// No exception leaves an export: what the library builds with the heap (the settings, the
// report, a new day's file name) can run out of memory, and each export then answers its
// failure value. The failure paths themselves take no memory: their messages are formatted
// into buffers on the stack and the log writes from its own line buffer.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>

#include "frontend/MemoryManager.h"
#include "library/MemoryApp.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "support/Text.h"
#include "zindle/zindle.h"

using zindle::MemoryManager;
using zindle::TheApp;
using zindle::TheMemoryLog;

static_assert(ZINDLE_BLOCK_ALIGNMENT == zindle::platform::kBlockAlignment,
              "the public header states the alignment every method keeps");

namespace {

// The source position reported for a failed allocation whose caller gave none.
constexpr const char* kDefaultFile = ".\\Export";
constexpr int kDefaultLine = 35;

// The types clients load the exports by are the exports' own.
static_assert(std::is_same_v<decltype(ZindleGetInterface), ZindleGetInterfaceFunction> &&
              std::is_same_v<decltype(ZindleAllocate), ZindleAllocateFunction> &&
              std::is_same_v<decltype(ZindleRelease), ZindleReleaseFunction> &&
              std::is_same_v<decltype(ZindleQuery), ZindleQueryFunction> &&
              std::is_same_v<decltype(ZindleLog), ZindleLogFunction> &&
              std::is_same_v<decltype(ZindleReport), ZindleReportFunction>);

// A debugger message is formatted on the stack. A longer one (a very long file name) is
// written whole when the heap can hold it, and cut short to the stack's buffer when not.
constexpr std::size_t kMessageCapacity = 512;

void DebugMessage(const char* format, ...) ZINDLE_PRINTF(1, 2);
void DebugMessage(const char* format, ...) {
    char message[kMessageCapacity];
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<std::size_t>(length) >= sizeof message) {
        const std::size_t size = static_cast<std::size_t>(length) + 1;
        if (auto* whole = static_cast<char*>(std::malloc(size))) {
            std::vsnprintf(whole, size, format, again);
            zindle::platform::DebugOutput(whole);
            std::free(whole);
            va_end(again);
            return;
        }
        message[sizeof message - 2] = '\n';  // cut short, the message still ends its line
    }
    va_end(again);
    if (length >= 0)
        zindle::platform::DebugOutput(message);
}

// The exports' requests that their quick path leaves, with everything around them.
__attribute__((noinline)) void* AllocateInGeneral(uint32_t size, int32_t contextId,
                                                  uint32_t reserved, const char* file, int32_t line,
                                                  MemoryManager* manager) {
    void* block = nullptr;
    try {
        if (manager != nullptr)
            block = manager->Allocate(size, contextId, reserved, file, line);
    } catch (...) {
        block = nullptr;
    }
    if (size != 0 && block == nullptr) {
        const bool named = file != nullptr;
        DebugMessage("%s(%d) : Zindle failed to allocate %u bytes of memory for ContextID %d\n",
                     named ? file : kDefaultFile, named ? line : kDefaultLine,
                     static_cast<unsigned>(size), contextId);
    }
    return block;
}

__attribute__((noinline)) bool ReleaseInGeneral(void* block, int32_t contextId, uint32_t reserved,
                                                const char* file, int32_t line,
                                                MemoryManager* manager) {
    bool released = false;
    try {
        released = manager != nullptr && manager->Release(block, contextId, reserved, file, line);
    } catch (...) {
        released = false;
    }
    if (!released) {
        DebugMessage("%s(%d) : Zindle failed to release memory %p for ContextID %d\n",
                     file != nullptr ? file : "(null)", line, block, contextId);
    }
    return released;
}

// What of a quick way's request only the general path it may leave for reads: kept in the
// way's frame rather than in registers, so that the quick path has every scratch register
// to itself and saves none, for two stores and, on the rare way out, two loads. The library
// reads no reserved word, so the way out passes none.
struct CallSite {
    int32_t contextId;
    const char* file;
    int32_t line;
};

// The pools' way: served within the call, with no call of its own. Each way that leaves for
// the general path asks for its manager again rather than keep it in a register all along.
void* AllocateFromPools(uint32_t size, int32_t contextId, uint32_t /*reserved*/, const char* file,
                        int32_t line, MemoryManager* manager) {
    volatile CallSite site{contextId, file, line};
    if (void* block = manager->AllocatePooledQuickly(size, contextId))
        return block;
    return AllocateInGeneral(size, site.contextId, 0, site.file, site.line, TheApp().Manager());
}

bool ReleaseToPools(void* block, int32_t contextId, uint32_t /*reserved*/, const char* file,
                    int32_t line, MemoryManager* manager) {
    volatile CallSite site{contextId, file, line};
    return manager->ReleasePooledQuickly(block, contextId) ||
           ReleaseInGeneral(block, site.contextId, 0, site.file, site.line, TheApp().Manager());
}

// A heap method's way (the C run-time heap's, the private heap's).
template <void* (MemoryManager::*kAllocateQuickly)(std::uint32_t, zindle::ContextId) noexcept>
void* AllocateFromHeap(uint32_t size, int32_t contextId, uint32_t /*reserved*/, const char* file,
                       int32_t line, MemoryManager* manager) {
    volatile CallSite site{contextId, file, line};
    if (void* block = (manager->*kAllocateQuickly)(size, contextId))
        return block;
    return AllocateInGeneral(size, site.contextId, 0, site.file, site.line, TheApp().Manager());
}

template <bool (MemoryManager::*kReleaseQuickly)(void*, zindle::ContextId) noexcept>
bool ReleaseToHeap(void* block, int32_t contextId, uint32_t /*reserved*/, const char* file,
                   int32_t line, MemoryManager* manager) {
    volatile CallSite site{contextId, file, line};
    return (manager->*kReleaseQuickly)(block, contextId) ||
           ReleaseInGeneral(block, site.contextId, 0, site.file, site.line, TheApp().Manager());
}

// Each request goes its manager's way with one indirect jump, the way decided when the
// manager was made, rather than through a test of each way on every call; each way is a
// function of its own, so that one way's registers and frame are not another's.
// The manager comes last, so that the export's own arguments stay where the call put them.
using AllocateWay = void* (*)(uint32_t, int32_t, uint32_t, const char*, int32_t, MemoryManager*);
using ReleaseWay = bool (*)(void*, int32_t, uint32_t, const char*, int32_t, MemoryManager*);

constexpr AllocateWay kAllocateWays[] = {
    AllocateInGeneral,
    AllocateFromPools,
    AllocateFromHeap<&MemoryManager::AllocateFromCrtHeapQuickly>,
    AllocateFromHeap<&MemoryManager::AllocateFromPrivateHeapQuickly>,
};
constexpr ReleaseWay kReleaseWays[] = {
    ReleaseInGeneral,
    ReleaseToPools,
    ReleaseToHeap<&MemoryManager::ReleaseToCrtHeapQuickly>,
    ReleaseToHeap<&MemoryManager::ReleaseToPrivateHeapQuickly>,
};
static_assert(static_cast<unsigned>(MemoryManager::QuickWay::kNone) == 0 &&
                  static_cast<unsigned>(MemoryManager::QuickWay::kPools) == 1 &&
                  static_cast<unsigned>(MemoryManager::QuickWay::kCrtHeap) == 2 &&
                  static_cast<unsigned>(MemoryManager::QuickWay::kPrivateHeap) == 3 &&
                  std::size(kAllocateWays) == MemoryManager::kQuickWayCount &&
                  std::size(kReleaseWays) == MemoryManager::kQuickWayCount,
              "the tables follow the ways in their order");

}  // namespace

extern "C" {

ZINDLE_API ZindleInterface* ZindleGetInterface(void) {
    return reinterpret_cast<ZindleInterface*>(&TheMemoryLog());
}

ZINDLE_API void* ZINDLE_CALL ZindleAllocate(uint32_t size, int32_t contextId, uint32_t reserved,
                                            const char* file, int32_t line) {
    MemoryManager* manager = TheApp().Manager();
    if (manager == nullptr)
        return AllocateInGeneral(size, contextId, reserved, file, line, manager);
    return kAllocateWays[static_cast<unsigned>(manager->Quick())](size, contextId, reserved, file,
                                                                  line, manager);
}

ZINDLE_API bool ZINDLE_CALL ZindleRelease(void* block, int32_t contextId, uint32_t reserved,
                                          const char* file, int32_t line) {
    if (block == nullptr)
        return true;
    MemoryManager* manager = TheApp().Manager();
    if (manager == nullptr)
        return ReleaseInGeneral(block, contextId, reserved, file, line, manager);
    return kReleaseWays[static_cast<unsigned>(manager->Quick())](block, contextId, reserved, file,
                                                                 line, manager);
}

ZINDLE_API bool ZINDLE_CALL ZindleQuery(void* block, uint32_t* size) {
    MemoryManager* manager = TheApp().Manager();
    try {
        if (manager != nullptr)
            return manager->QuerySize(block, size);
    } catch (...) {
    }
    if (size != nullptr)
        *size = 0;
    return false;
}

ZINDLE_API void ZINDLE_CALL ZindleLog(const char* text) {
    try {
        TheMemoryLog().WriteInfoLine(text);
    } catch (...) {
        // Only a new day's file can need memory; the line is lost with it.
    }
}

ZINDLE_API void ZindleReport(void) {
    zindle::ShowMemoryReportOrSayWhyNot();
}

}  // extern "C"
