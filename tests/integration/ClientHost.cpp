// A client host for the integration tests: loads the library at run time and runs a small
// script from standard input, one call per line, printing each answer on standard output.
//
//   load | unload                       loads / unloads the library
//   alloc SIZE CONTEXT [FILE LINE]      -> "block N 0xADDRESS" (N names the block; FILE - is null)
//   release N|null|0xADDR CONTEXT [FILE LINE]   -> "released 0|1"
//   query N|null|0xADDR                 -> "query 0|1 SIZE"
//   poke N OFFSET BYTE                  writes one byte at block + OFFSET (negative allowed)
//   zeros N SIZE                        -> "zeros 0|1": the first SIZE bytes read as zero
//   fill N SIZE BYTE                    fills the first SIZE bytes
//   zerofill 0|1                        sets ZeroFillAllocations in the interface object
//   log TEXT                            ZindleLog(TEXT)
//   report                              ZindleReport()
//   settings                            -> the interface object's settings and log path
//   name ID                             -> "name ID TEXT": the short name in the interface object
//   aslimit BYTES                       caps the address space, so that large requests fail
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ZindleExports.h"

namespace {

using zindle::client::ZindleExports;

void* BlockArgument(const std::vector<void*>& blocks, const std::string& word) {
    if (word == "null")
        return nullptr;
    if (word.rfind("0x", 0) == 0) {
        return reinterpret_cast<void*>(std::strtoull(word.c_str() + 2, nullptr, 16));
    }
    // N+K names K bytes into block N.
    const std::size_t plus = word.find('+');
    const std::size_t index = std::strtoul(word.c_str(), nullptr, 10);
    void* block = index < blocks.size() ? blocks[index] : nullptr;
    if (plus != std::string::npos) {
        block = static_cast<char*>(block) + std::strtol(word.c_str() + plus + 1, nullptr, 10);
    }
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zindle-client-host LIBRARY < script\n");
        return 2;
    }
    ZindleExports exports;
    std::vector<void*> blocks;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string file = "-";
        int32_t sourceLine = 0;
        if (command == "load") {
            exports = zindle::client::LoadZindleExportsOrExit(argv[1]);
        } else if (command == "unload") {
            zindle::client::UnloadZindleExports(exports);
        } else if (command == "alloc") {
            uint64_t size = 0;
            int32_t context = 0;
            words >> size >> context >> file >> sourceLine;
            void* block = exports.allocate(static_cast<uint32_t>(size), context, 0,
                                           file == "-" ? nullptr : file.c_str(), sourceLine);
            blocks.push_back(block);
            std::printf("block %zu %p\n", blocks.size() - 1, block);
        } else if (command == "release") {
            std::string which;
            int32_t context = 0;
            words >> which >> context >> file >> sourceLine;
            const bool released = exports.release(BlockArgument(blocks, which), context, 0,
                                                  file == "-" ? nullptr : file.c_str(), sourceLine);
            std::printf("released %d\n", released ? 1 : 0);
        } else if (command == "query") {
            std::string which;
            words >> which;
            uint32_t size = 12345;
            const bool known = exports.query(BlockArgument(blocks, which), &size);
            std::printf("query %d %u\n", known ? 1 : 0, size);
        } else if (command == "poke") {
            std::string which;
            long offset = 0;
            int value = 0;
            words >> which >> offset >> value;
            static_cast<unsigned char*>(BlockArgument(blocks, which))[offset] =
                static_cast<unsigned char>(value);
        } else if (command == "zeros" || command == "fill") {
            std::string which;
            std::size_t size = 0;
            int value = 0;
            words >> which >> size >> value;
            auto* bytes = static_cast<unsigned char*>(BlockArgument(blocks, which));
            if (command == "fill") {
                std::memset(bytes, value, size);
            } else {
                bool zero = true;
                for (std::size_t i = 0; i < size; ++i)
                    zero = zero && bytes[i] == 0;
                std::printf("zeros %d\n", zero ? 1 : 0);
            }
        } else if (command == "zerofill") {
            int on = 0;
            words >> on;
            exports.getInterface()->ZeroFillAllocations = on != 0;
        } else if (command == "log") {
            std::string text;
            std::getline(words >> std::ws, text);
            exports.log(text.c_str());
        } else if (command == "report") {
            exports.report();
        } else if (command == "settings") {
            const ZindleInterface* settings = exports.getInterface();
            std::printf("settings %d %d %d %d %d %d %s\n", settings->AllocationMode,
                        settings->EnableLogging, settings->IgnoreEmptyContexts,
                        settings->SuppressZeroedContexts, settings->AutoGenerateReportOnExit,
                        settings->ZeroFillAllocations, settings->LogFilePath);
        } else if (command == "name") {
            int id = 0;
            words >> id;
            std::printf("name %d %s\n", id, exports.getInterface()->ContextNames[id]);
        } else if (command == "aslimit") {
            unsigned long long bytes = 0;
            words >> bytes;
            const rlimit limit = {bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        } else if (!command.empty()) {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
