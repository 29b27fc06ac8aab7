// How to step from one x86-64 frame to its caller's: where the frame's canonical frame
// address (CFA) is, and where the caller's return address and frame pointer were saved, read
// from the module's call-frame information (.eh_frame) and kept in a cache by code address.
//
// The unwinder of the C++ run-time reads the same information anew for every frame, about
// 200 ns each; with the rules cached a frame costs a lookup and two loads. Only the rules
// ordinary compiled code has are kept (CFA at rsp or rbp plus a constant, return address
// just below the CFA); a frame with any other (a signal trampoline, code without
// information) ends the walk.
#pragma once

#include <cstdint>

namespace zindle::preload {

struct FrameRule {
    enum Kind : std::uint8_t { kNone, kFromRsp, kFromRbp, kOutermost };
    enum Rbp : std::uint8_t { kUnchanged, kSaved, kLost };
    Kind kind = kNone;
    Rbp rbp = kUnchanged;
    std::int16_t rbpOffset = 0;  // from the CFA, where kSaved
    std::int32_t cfaOffset = 0;  // added to rsp or rbp
};

// The rule in force at `pc` (an address inside the frame's function: a return address minus
// one for a caller's frame), from the cache or the module's unwind tables. Takes no lock and
// allocates nothing.
FrameRule RuleAt(std::uintptr_t pc);
// Read from the tables, without the cache; kNone when there is no rule this walk can use.
FrameRule ReadRule(std::uintptr_t pc);
// After a module was unloaded: its addresses may hold other code from now on.
void ForgetFrameRules();
// Changes at each ForgetFrameRules: what was derived from the rules before is stale.
std::uint32_t FrameRulesGeneration();

}  // namespace zindle::preload
