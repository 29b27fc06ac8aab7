// A client of the library as a Windows program sees it: loads Zindle.dll from its own folder,
// binds the six exports by ordinal and runs the commands given on its command line, printing
// one answer line per command.
//
//   alloc SIZE CONTEXT          -> "block 0xADDRESS" (the block is remembered)
//   query                       -> "query 0|1 SIZE" for the last block
//   release CONTEXT             -> "released 0|1" for the last block
//   log TEXT                    ZindleLog(TEXT)
//   report                      ZindleReport(); -> "report closed"
//   settings                    -> the interface object's settings
//   unload                      FreeLibrary; -> "unloaded"
//   keep                        leaves the library loaded, so it is detached at process exit
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZindleExports.h"

namespace {

using zindle::client::ZindleExports;

ZindleExports Load() {
    ZindleExports exports;
    std::string error;
    if (!zindle::client::LoadZindleExports(zindle::client::kZindleLibraryFile, exports, &error,
                                           zindle::client::ZindleBinding::kByOrdinal)) {
        std::printf("%s\n", error.c_str());
        std::exit(3);
    }
    return exports;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ZindleExports exports = Load();
    void* block = nullptr;
    bool unloadAtEnd = true;
    for (int at = 1; at < argc; ++at) {
        const std::string command = argv[at];
        auto next = [&]() -> const char* { return at + 1 < argc ? argv[++at] : ""; };
        if (command == "alloc") {
            const auto size = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
            const auto context = static_cast<int32_t>(std::strtol(next(), nullptr, 10));
            block = exports.allocate(size, context, 0, "Client.cpp", 7);
            std::printf("block 0x%08" PRIXPTR "\n", reinterpret_cast<uintptr_t>(block));
        } else if (command == "query") {
            uint32_t size = 0;
            const bool known = exports.query(block, &size);
            std::printf("query %d %u\n", known ? 1 : 0, static_cast<unsigned>(size));
        } else if (command == "release") {
            const auto context = static_cast<int32_t>(std::strtol(next(), nullptr, 10));
            std::printf("released %d\n", exports.release(block, context, 0, "Client.cpp", 9));
        } else if (command == "log") {
            exports.log(next());
        } else if (command == "report") {
            exports.report();
            std::printf("report closed\n");
        } else if (command == "settings") {
            const ZindleInterface* face = exports.getInterface();
            std::printf("settings mode=%d logging=%d ignore=%d suppress=%d auto=%d zero=%d\n",
                        face->AllocationMode, face->EnableLogging, face->IgnoreEmptyContexts,
                        face->SuppressZeroedContexts, face->AutoGenerateReportOnExit,
                        face->ZeroFillAllocations);
        } else if (command == "unload") {
            zindle::client::UnloadZindleExports(exports);
            unloadAtEnd = false;
            std::printf("unloaded\n");
        } else if (command == "keep") {
            unloadAtEnd = false;
        } else {
            std::printf("unknown command %s\n", command.c_str());
            return 2;
        }
    }
    if (unloadAtEnd)
        zindle::client::UnloadZindleExports(exports);
    return 0;
}
