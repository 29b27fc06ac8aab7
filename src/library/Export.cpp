// The six exports: thin forwarders to the manager, the log and the report, plus the
// debugger messages for failed allocations and releases.
#include <string>
#include <type_traits>

#include "frontend/MemoryManager.h"
#include "library/MemoryApp.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "support/Text.h"
#include "zindle/zindle.h"

using zindle::Format;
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

}  // namespace

extern "C" {

ZINDLE_API ZindleInterface* ZindleGetInterface(void) {
    return reinterpret_cast<ZindleInterface*>(&TheMemoryLog());
}

ZINDLE_API void* ZINDLE_CALL ZindleAllocate(uint32_t size, int32_t contextId, uint32_t reserved,
                                            const char* file, int32_t line) {
    MemoryManager* manager = TheApp().Manager();
    void* block =
        manager != nullptr ? manager->Allocate(size, contextId, reserved, file, line) : nullptr;
    if (size != 0 && block == nullptr) {
        const bool named = file != nullptr;
        const std::string message =
            Format("%s(%d) : Zindle failed to allocate %u bytes of memory for ContextID %d\n",
                   named ? file : kDefaultFile, named ? line : kDefaultLine,
                   static_cast<unsigned>(size), contextId);
        zindle::platform::DebugOutput(message.c_str());
    }
    return block;
}

ZINDLE_API bool ZINDLE_CALL ZindleRelease(void* block, int32_t contextId, uint32_t reserved,
                                          const char* file, int32_t line) {
    if (block == nullptr)
        return true;
    MemoryManager* manager = TheApp().Manager();
    const bool released =
        manager != nullptr && manager->Release(block, contextId, reserved, file, line);
    if (!released) {
        const std::string message =
            Format("%s(%d) : Zindle failed to release memory %p for ContextID %d\n",
                   file != nullptr ? file : "(null)", line, block, contextId);
        zindle::platform::DebugOutput(message.c_str());
    }
    return released;
}

ZINDLE_API bool ZINDLE_CALL ZindleQuery(void* block, uint32_t* size) {
    MemoryManager* manager = TheApp().Manager();
    if (manager == nullptr) {
        if (size != nullptr)
            *size = 0;
        return false;
    }
    return manager->QuerySize(block, size);
}

ZINDLE_API void ZINDLE_CALL ZindleLog(const char* text) {
    TheMemoryLog().WriteInfoLine(text);
}

ZINDLE_API void ZindleReport(void) {
    zindle::ShowMemoryReport();
}

}  // extern "C"
