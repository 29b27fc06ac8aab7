/*
 * Works out, for a code address, how to get from a frame to its caller's: which register the
 * frame's base (the CFA) is counted from, and what became of rbp. RuleAt looks in a fixed,
 * lock-free cache and on a miss calls ReadRule, which finds the unwind entry, runs the
 * instructions of its common entry (CIE) and then its own up to the address, and condenses the
 * outcome into a FrameRule. Whatever cannot be put in that small form gives a default FrameRule.
 * ForgetFrameRules empties the cache and raises a generation number that callers can compare.
 */
#include "preload/FrameRules.h"

#include <atomic>
#include <cstring>

// The C++ run-time's lookup of the frame description entry (FDE) that covers an address:
// through _dl_find_object since glibc 2.35, without a lock.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    // The start of the function, from which the entry's instructions count their locations; the
    // other two fields are not read here.
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace zindle::preload {
namespace {

// DWARF's numbers of the registers that matter here.
constexpr std::uint64_t kRegisterRbp = 6;
constexpr std::uint64_t kRegisterRsp = 7;
// On x86-64 this column stands for the return address.
constexpr std::uint64_t kRegisterReturn = 16;
constexpr int kMaxRememberedStates = 8;

// Reads the encoded values of call-frame information, never past `end`.
class Reader {
  public:
    // A failure sticks: Ok stays false and AtEnd turns true, so a caller may read several values
    // and check once afterwards.
    Reader(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}
    bool Ok() const { return ok_; }
    bool AtEnd() const { return !ok_ || at_ >= end_; }
    const unsigned char* Position() const { return at_; }
    void Skip(std::uint64_t bytes) {
        // The length is compared with what is left, not added to the pointer first, because a huge
        // length could wrap the pointer round.
        if (bytes > static_cast<std::uint64_t>(end_ - at_)) {
            ok_ = false;
            at_ = end_;
        } else {
            at_ += bytes;
        }
    }
    template <typename T>
    T Fixed() {
        T value{};
        if (static_cast<std::size_t>(end_ - at_) < sizeof value) {
            ok_ = false;
            return value;
        }
        // Values in the unwind data need not be aligned, hence the copy.
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    // LEB128: seven bits a byte, lowest first, with the top bit set while more follow. The bytes
    // 0x90 0x01 give 0x10 + (1 << 7) = 144. A value that has not ended after ten bytes, or at the
    // end of the data, is a failure.
    std::uint64_t Unsigned() {
        std::uint64_t value = 0;
        for (int shift = 0; at_ < end_ && shift < 64; shift += 7) {
            const unsigned char byte = *at_++;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                return value;
        }
        ok_ = false;
        return value;
    }
    std::int64_t Signed() {
        std::int64_t value = 0;
        int shift = 0;
        while (at_ < end_ && shift < 64) {
            const unsigned char byte = *at_++;
            value |= static_cast<std::int64_t>(byte & 0x7F) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                // Bit 0x40 of the last byte is the sign, which is spread over the bits above those
                // read. The single byte 0x78 gives 120, and 120 | -128 is -8.
                if (shift < 64 && (byte & 0x40))
                    value |= -(static_cast<std::int64_t>(1) << shift);
                return value;
            }
        }
        ok_ = false;
        return value;
    }
    // Skips a pointer in `encoding` (DW_EH_PE_*); false for a form this reader does not know.
    bool SkipEncoded(unsigned char encoding) {
        if (encoding == 0xFF)  // omitted
            return true;
        // The low four bits alone give the value's format and so its size: 0x1B, a pc-relative
        // signed 32-bit value, skips four bytes.
        switch (encoding & 0x0F) {
            case 0x00:
            case 0x04:
            case 0x0C:
                Skip(8);
                return ok_;
            case 0x02:
            case 0x0A:
                Skip(2);
                return ok_;
            case 0x03:
            case 0x0B:
                Skip(4);
                return ok_;
            case 0x01:
                Unsigned();
                return ok_;
            case 0x09:
                Signed();
                return ok_;
            default:
                return false;
        }
    }

  private:
    const unsigned char* at_;
    const unsigned char* end_;
    bool ok_ = true;
};

// Where the caller's value of a register is: still in the register, in memory at CFA + offset, or
// somewhere that is not followed (kOther).
struct RegisterRule {
    enum Kind : std::uint8_t { kSame, kAtOffset, kOther };
    Kind kind = kSame;
    std::int64_t offset = 0;
};

// One row of the unwind table, cut down to the CFA and the two registers that matter. The defaults
// describe a function's first instruction, when the call has pushed just the return address and
// the CFA is rsp + 8.
struct FrameState {
    std::uint64_t cfaRegister = kRegisterRsp;
    std::int64_t cfaOffset = 8;
    bool cfaByExpression = false;
    RegisterRule rbp;
    RegisterRule returnAddress;
    bool outermost = false;  // the return address is undefined: the stack's first frame
};

// The part of a CIE that its FDEs depend on. The alignments are factors for the operands of the
// instructions, and an fdeEncoding of 0 means plain 8-byte pointers.
struct Cie {
    std::uint64_t codeAlignment = 1;
    std::int64_t dataAlignment = -8;
    std::uint64_t returnRegister = kRegisterReturn;
    unsigned char fdeEncoding = 0;
    bool hasAugmentationData = false;
    bool signalFrame = false;
    const unsigned char* instructions = nullptr;
    const unsigned char* end = nullptr;
};

// The length field of an entry: false for the 64-bit form, which compilers do not emit here.
bool EntryBounds(const unsigned char* entry, const unsigned char** body,
                 const unsigned char** end) {
    // The length does not count its own four bytes: an entry at 0x1000 with length 0x14 has its
    // body at 0x1004 and ends at 0x1018. A length of 0 marks the end of the section, not an entry.
    std::uint32_t length = 0;
    std::memcpy(&length, entry, sizeof length);
    if (length == 0 || length == 0xFFFFFFFFu)
        return false;
    *body = entry + 4;
    *end = *body + length;
    return true;
}

bool ParseCie(const unsigned char* entry, Cie& cie) {
    const unsigned char* body = nullptr;
    if (!EntryBounds(entry, &body, &cie.end))
        return false;
    Reader in(body, cie.end);
    // In .eh_frame a zero in this place marks a CIE; an FDE has the distance to its CIE there.
    if (in.Fixed<std::uint32_t>() != 0)
        return false;
    const auto version = in.Fixed<std::uint8_t>();
    const char* augmentation = reinterpret_cast<const char*>(in.Position());
    const std::size_t augmentationLength =
        strnlen(augmentation, static_cast<std::size_t>(cie.end - in.Position()));
    in.Skip(augmentationLength + 1);
    // This old form puts a further field before the alignments, which would then be misread.
    if (std::strstr(augmentation, "eh") != nullptr)
        return false;
    cie.codeAlignment = in.Unsigned();
    cie.dataAlignment = in.Signed();
    // Version 1 stores the register as one byte, later versions as LEB128.
    cie.returnRegister = version == 1 ? in.Fixed<std::uint8_t>() : in.Unsigned();
    const unsigned char* dataEnd = nullptr;
    if (augmentation[0] == 'z') {
        cie.hasAugmentationData = true;
        const std::uint64_t length = in.Unsigned();
        dataEnd = in.Position() + length;
        // Each letter stands for an item in the augmentation data, in the same order, so the items
        // before 'R' must be passed over exactly to reach the encoding.
        for (const char* letter = augmentation + 1; *letter != '\0' && in.Ok(); ++letter) {
            switch (*letter) {
                case 'R':
                    cie.fdeEncoding = in.Fixed<std::uint8_t>();
                    break;
                case 'L':
                    in.Fixed<std::uint8_t>();
                    break;
                case 'P':
                    if (!in.SkipEncoded(in.Fixed<std::uint8_t>()))
                        return false;
                    break;
                case 'S':
                    cie.signalFrame = true;
                    break;
                default:
                    // Unknown letters are fine: the data's length is given.
                    break;
            }
        }
        if (dataEnd > cie.end)
            return false;
        // The instructions start where the stated length ends, whether or not each letter was
        // understood.
        cie.instructions = dataEnd;
    } else {
        cie.instructions = in.Position();
    }
    return in.Ok() && cie.returnRegister == kRegisterReturn;
}

// Rules for other registers are dropped, but their operands must have been read by then, or the
// next instruction would be read from the wrong place.
void SetRule(FrameState& state, std::uint64_t reg, RegisterRule rule) {
    if (reg == kRegisterRbp)
        state.rbp = rule;
    else if (reg == kRegisterReturn)
        state.returnAddress = rule;
}

// Runs call-frame instructions while the location stays at or below `pc`; false for an
// instruction this reader does not know.
bool Execute(Reader in, const Cie& cie, std::uintptr_t location, std::uintptr_t pc,
             const FrameState& initial, FrameState& state) {
    FrameState remembered[kMaxRememberedStates];
    int depth = 0;
    // A row holds from its location up to the next one, so the state is complete once a step would
    // pass pc. With a function at 0x1000 and steps of 1 and 3, pc 0x1003 takes the first step to
    // 0x1001 and stops before the second, to 0x1004; pc 0x1004 takes both.
    auto advance = [&](std::uint64_t delta) {
        location += delta * cie.codeAlignment;
        return location <= pc;
    };
    // Puts back the rule that the CIE's instructions had set, not the one before the last change.
    auto restore = [&](std::uint64_t reg) {
        if (reg == kRegisterRbp)
            state.rbp = initial.rbp;
        else if (reg == kRegisterReturn)
            state.returnAddress = initial.returnAddress;
    };
    while (!in.AtEnd()) {
        const auto op = in.Fixed<std::uint8_t>();
        // Three instructions have their code in the top two bits and an operand in the low six;
        // the others have zero there and are told apart by the whole byte.
        switch (op & 0xC0) {
            case 0x40:
                if (!advance(op & 0x3F))
                    return true;
                continue;
            case 0x80:
                // The bytes 0x86 0x02 with a data alignment of -8 say that register 6, rbp, is
                // saved at CFA - 16.
                SetRule(state, op & 0x3F,
                        {RegisterRule::kAtOffset,
                         static_cast<std::int64_t>(in.Unsigned()) * cie.dataAlignment});
                continue;
            case 0xC0:
                restore(op & 0x3F);
                continue;
            default:
                break;
        }
        switch (op) {
            case 0x00:  // nop
                break;
            case 0x02:
                if (!advance(in.Fixed<std::uint8_t>()))
                    return true;
                break;
            case 0x03:
                if (!advance(in.Fixed<std::uint16_t>()))
                    return true;
                break;
            case 0x04:
                if (!advance(in.Fixed<std::uint32_t>()))
                    return true;
                break;
            case 0x05: {  // offset_extended
                const std::uint64_t reg = in.Unsigned();
                SetRule(state, reg,
                        {RegisterRule::kAtOffset,
                         static_cast<std::int64_t>(in.Unsigned()) * cie.dataAlignment});
                break;
            }
            case 0x06:  // restore_extended
                restore(in.Unsigned());
                break;
            case 0x07: {  // undefined
                const std::uint64_t reg = in.Unsigned();
                // Compilers and hand-written start code mark a stack's first frame in this way:
                // there is no caller to return to.
                if (reg == kRegisterReturn)
                    state.outermost = true;
                SetRule(state, reg, {RegisterRule::kOther, 0});
                break;
            }
            case 0x08:  // same_value
                SetRule(state, in.Unsigned(), {RegisterRule::kSame, 0});
                break;
            case 0x09: {  // register
                const std::uint64_t reg = in.Unsigned();
                in.Unsigned();
                SetRule(state, reg, {RegisterRule::kOther, 0});
                break;
            }
            case 0x0A:  // remember_state
                if (depth == kMaxRememberedStates)
                    return false;
                // The whole state is kept, the CFA included. Code that leaves a function early
                // typically uses this pair, so that the code after it gets back the row from
                // before.
                remembered[depth++] = state;
                break;
            case 0x0B:  // restore_state
                if (depth == 0)
                    return false;
                state = remembered[--depth];
                break;
            case 0x0C:  // def_cfa
                state.cfaRegister = in.Unsigned();
                state.cfaOffset = static_cast<std::int64_t>(in.Unsigned());
                state.cfaByExpression = false;
                break;
            case 0x0D:  // def_cfa_register
                // The offset stays as it was, as after mov rbp, rsp, when both registers hold the
                // same value.
                state.cfaRegister = in.Unsigned();
                state.cfaByExpression = false;
                break;
            case 0x0E:  // def_cfa_offset
                state.cfaOffset = static_cast<std::int64_t>(in.Unsigned());
                break;
            case 0x0F:  // def_cfa_expression
                state.cfaByExpression = true;
                // The expression is not evaluated; its length is read and its bytes are passed
                // over.
                in.Skip(in.Unsigned());
                break;
            case 0x10: {  // expression
                const std::uint64_t reg = in.Unsigned();
                in.Skip(in.Unsigned());
                SetRule(state, reg, {RegisterRule::kOther, 0});
                break;
            }
            case 0x11: {  // offset_extended_sf
                const std::uint64_t reg = in.Unsigned();
                SetRule(state, reg, {RegisterRule::kAtOffset, in.Signed() * cie.dataAlignment});
                break;
            }
            case 0x12:  // def_cfa_sf
                state.cfaRegister = in.Unsigned();
                state.cfaOffset = in.Signed() * cie.dataAlignment;
                state.cfaByExpression = false;
                break;
            case 0x13:  // def_cfa_offset_sf
                state.cfaOffset = in.Signed() * cie.dataAlignment;
                break;
            case 0x14:    // val_offset
            case 0x15: {  // val_offset_sf
                // Here the register's value is itself CFA + N instead of being stored there, which
                // a FrameRule cannot say. The operand of 0x15 is signed, but Unsigned passes over
                // the same bytes, as both forms end at the first byte without the top bit.
                const std::uint64_t reg = in.Unsigned();
                in.Unsigned();
                SetRule(state, reg, {RegisterRule::kOther, 0});
                break;
            }
            case 0x16: {  // val_expression
                const std::uint64_t reg = in.Unsigned();
                in.Skip(in.Unsigned());
                SetRule(state, reg, {RegisterRule::kOther, 0});
                break;
            }
            case 0x2E:  // GNU_args_size
                in.Unsigned();
                break;
            case 0x2F: {  // GNU_negative_offset_extended
                const std::uint64_t reg = in.Unsigned();
                // The operand counts the other way: 2 with a data alignment of -8 gives an offset
                // of +16.
                SetRule(state, reg,
                        {RegisterRule::kAtOffset,
                         -static_cast<std::int64_t>(in.Unsigned()) * cie.dataAlignment});
                break;
            }
            default:  // set_loc and anything newer
                // The length of its operands is not known, so nothing after it could be read
                // correctly.
                return false;
        }
    }
    return in.Ok();
}

FrameRule RuleOf(const FrameState& state) {
    FrameRule rule;
    // This comes before the checks below, which an undefined return address would fail.
    if (state.outermost) {
        rule.kind = FrameRule::kOutermost;
        return rule;
    }
    // A FrameRule has no room for these cases: it takes for granted that the base is rsp or rbp
    // and that the return address lies at CFA - 8.
    if (state.cfaByExpression ||
        (state.cfaRegister != kRegisterRsp && state.cfaRegister != kRegisterRbp) ||
        state.returnAddress.kind != RegisterRule::kAtOffset || state.returnAddress.offset != -8 ||
        state.cfaOffset < 0 || state.cfaOffset > INT32_MAX) {
        return rule;
    }
    // After push rbp and mov rbp, rsp the CFA is rbp + 16 and rbp is saved at CFA - 16, which
    // gives kFromRbp, cfaOffset 16, kSaved and rbpOffset -16.
    rule.kind = state.cfaRegister == kRegisterRsp ? FrameRule::kFromRsp : FrameRule::kFromRbp;
    rule.cfaOffset = static_cast<std::int32_t>(state.cfaOffset);
    switch (state.rbp.kind) {
        case RegisterRule::kSame:
            rule.rbp = FrameRule::kUnchanged;
            break;
        case RegisterRule::kAtOffset:
            // An offset too big for 16 bits gives up the whole rule, since cutting it short would
            // point to the wrong slot.
            if (state.rbp.offset < INT16_MIN || state.rbp.offset > INT16_MAX)
                return FrameRule{};
            rule.rbp = FrameRule::kSaved;
            rule.rbpOffset = static_cast<std::int16_t>(state.rbp.offset);
            break;
        default:
            // The CFA can still be found; it is just the caller's rbp that is unknown.
            rule.rbp = FrameRule::kLost;
            break;
    }
    return rule;
}

// The cache: one rule per entry, under the code address it belongs to. A writer marks the
// entry busy (one writer at a time; another passes caching by) and writes the address last,
// so that a reader who finds the address the same before and after reading the rule has read
// the rule that belongs to it.
constexpr std::uintptr_t kBusy = 1;
constexpr std::uint32_t kCacheBits = 14;
struct alignas(16) CacheEntry {
    std::atomic<std::uintptr_t> pc{0};
    std::atomic<std::uint64_t> rule{0};
};
// 16384 entries of 16 bytes, 256 KiB in static storage, so that a lookup here never allocates.
CacheEntry cache[1u << kCacheBits];

// Fits a rule in one word that can be stored atomically: kind in bits 0 to 7, rbp in 8 to 15,
// rbpOffset in 16 to 31, cfaOffset in 32 to 63. The casts to unsigned types matter: an rbpOffset
// of -16 must go in as 0xFFF0, or its sign bits would overwrite cfaOffset.
std::uint64_t Pack(const FrameRule& rule) {
    return static_cast<std::uint64_t>(rule.kind) | static_cast<std::uint64_t>(rule.rbp) << 8 |
           static_cast<std::uint64_t>(static_cast<std::uint16_t>(rule.rbpOffset)) << 16 |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(rule.cfaOffset)) << 32;
}

FrameRule Unpack(std::uint64_t packed) {
    FrameRule rule;
    rule.kind = static_cast<FrameRule::Kind>(packed & 0xFF);
    rule.rbp = static_cast<FrameRule::Rbp>((packed >> 8) & 0xFF);
    // The way back through the signed type restores the sign: 0xFFF0 becomes -16.
    rule.rbpOffset = static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 16));
    rule.cfaOffset = static_cast<std::int32_t>(static_cast<std::uint32_t>(packed >> 32));
    return rule;
}

CacheEntry& EntryFor(std::uintptr_t pc) {
    // The product's top 14 bits choose the entry, which spreads neighbouring addresses out.
    // Addresses that meet in one entry replace each other.
    return cache[(pc * 0x9E3779B97F4A7C15u) >> (64 - kCacheBits)];
}

}  // namespace

FrameRule ReadRule(std::uintptr_t pc) {
    dwarf_eh_bases bases{};
    const auto* fde =
        static_cast<const unsigned char*>(_Unwind_Find_FDE(reinterpret_cast<void*>(pc), &bases));
    if (fde == nullptr)
        return {};
    const unsigned char* body = nullptr;
    const unsigned char* end = nullptr;
    if (!EntryBounds(fde, &body, &end))
        return {};
    std::uint32_t ciePointer = 0;
    std::memcpy(&ciePointer, body, sizeof ciePointer);
    Cie cie;
    // The pointer is a distance back from its own place: a value of 0x1004 at 0x2004 leads to the
    // CIE at 0x1000. Signal frames are turned down because no call made them, so their return
    // address does not follow the usual layout.
    if (!ParseCie(body - ciePointer, cie) || cie.signalFrame)
        return {};
    Reader in(body + 4, end);
    // The function's start and its size are passed over, as the lookup has already matched pc and
    // given the start. The size has the same format as the start but is a plain number, hence the
    // mask.
    if (!in.SkipEncoded(cie.fdeEncoding) || !in.SkipEncoded(cie.fdeEncoding & 0x0F))
        return {};
    if (cie.hasAugmentationData)
        in.Skip(in.Unsigned());
    if (!in.Ok())
        return {};
    FrameState initial;
    const auto func = reinterpret_cast<std::uintptr_t>(bases.func);
    // UINTPTR_MAX as pc keeps a location from ending the run early. The result is both the first
    // row of the function and what the restore instructions go back to.
    if (!Execute(Reader(cie.instructions, cie.end), cie, func, UINTPTR_MAX, FrameState{},
                 initial)) {
        return {};
    }
    FrameState state = initial;
    if (!Execute(in, cie, func, pc, initial, state))
        return {};
    return RuleOf(state);
}

FrameRule RuleAt(std::uintptr_t pc) {
    // The lowest page is no code, and its addresses mark the entries empty or busy.
    if (pc < 4096)
        return {};
    CacheEntry& entry = EntryFor(pc);
    if (entry.pc.load(std::memory_order_acquire) == pc) {
        const std::uint64_t packed = entry.rule.load(std::memory_order_relaxed);
        // Keeps the second read of the address after the read of the rule. Otherwise a writer
        // could replace the rule in between without being noticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.pc.load(std::memory_order_relaxed) == pc)
            return Unpack(packed);
    }
    const FrameRule rule = ReadRule(pc);
    std::uintptr_t seen = entry.pc.load(std::memory_order_relaxed);
    // If another writer has the entry or gets it first, the rule is returned without being cached.
    // A default rule is cached like any other, so an address without a usable entry is not looked
    // up again each time.
    if (seen != kBusy && entry.pc.compare_exchange_strong(seen, kBusy, std::memory_order_acquire)) {
        // Makes the busy mark visible before the new rule: a reader who picks up the new rule then
        // finds the address changed.
        std::atomic_thread_fence(std::memory_order_release);
        entry.rule.store(Pack(rule), std::memory_order_relaxed);
        entry.pc.store(pc, std::memory_order_release);
    }
    return rule;
}

namespace {
// Counts the times the rules were forgotten.
std::atomic<std::uint32_t> generation{0};
}  // namespace

std::uint32_t FrameRulesGeneration() {
    // A number different from an earlier one means that ForgetFrameRules was called in between, so
    // rules kept from before may be for code that is gone.
    return generation.load(std::memory_order_acquire);
}

void ForgetFrameRules() {
    generation.fetch_add(1, std::memory_order_acq_rel);
    for (CacheEntry& entry : cache) {
        // Clearing the address is enough, since a rule is used only when its address matches. A
        // failed exchange reloads seen, so the loop ends with the entry empty or found busy.
        std::uintptr_t seen = entry.pc.load(std::memory_order_relaxed);
        // An entry being written is left to its writer: it is for code that is still there.
        while (seen != kBusy &&
               !entry.pc.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
        }
    }
}

}  // namespace zindle::preload
