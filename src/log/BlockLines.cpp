#include "log/BlockLines.h"

#include "log/MemoryLog.h"
#include "support/Text.h"

namespace zindle {

void WriteAllocateLine(MemoryLog& log, std::uint32_t context, const void* block,
                       std::uint32_t length, const char* poolCode, const char* file,
                       std::int32_t line, std::uint32_t stack) {
    const auto address = AddressValue(block);
    const unsigned shown = length;
    if (stack != 0 && file != nullptr) {
        if (poolCode != nullptr)
            log.WriteContextLine(
                context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %d] stack=%u",
                address, shown, poolCode, file, line, stack);
        else
            log.WriteContextLine(context,
                                 "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u [%s, %d] stack=%u",
                                 address, shown, file, line, stack);
        return;
    }
    if (poolCode != nullptr) {
        if (file != nullptr)
            log.WriteContextLine(context,
                                 "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s [%s, %d]",
                                 address, shown, poolCode, file, line);
        else
            log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u Pool=%-2s",
                                 address, shown, poolCode);
    } else if (file != nullptr) {
        log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u [%s, %d]",
                             address, shown, file, line);
    } else {
        log.WriteContextLine(context, "ALLOCATE  addr=0x%08" PRIXPTR ", length=%-8u", address,
                             shown);
    }
}

void WriteReleaseLine(MemoryLog& log, std::uint32_t context, const void* block,
                      std::uint32_t length, bool poolField, const char* file, std::int32_t line) {
    const auto address = AddressValue(block);
    const unsigned shown = length;
    if (file == nullptr) {
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u", address,
                             shown);
    } else if (poolField) {
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u %7s [%s, %d]",
                             address, shown, " ", file, line);
    } else {
        log.WriteContextLine(context, "RELEASE   addr=0x%08" PRIXPTR ", length=%-8u [%s, %d]",
                             address, shown, file, line);
    }
}

}  // namespace zindle
