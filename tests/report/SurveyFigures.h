// The figures the address-space survey prints, in its own units: computed by a test from its
// own reading of the address space, and read back from the survey's text.
#pragma once

#include <cstdint>
#include <string>

namespace zindle::testing {

struct SurveyFigures {
    std::uint64_t freeMb = 0, reservedMb = 0, committedMb = 0;
    std::uint64_t small = 0, medium = 0;
    std::string largeBlocks;  // "[n] " entries, in address order, without line breaks

    bool operator==(const SurveyFigures&) const = default;
};

// Sorts one free region as the survey does; `freeBytes` sums them.
inline void CountFreeRegion(SurveyFigures& figures, std::uint64_t& freeBytes, std::uint64_t size) {
    freeBytes += size;
    if (size >= 4000000) {
        // Appended piece by piece: g++ 12 misreads the concatenation as an overlap.
        figures.largeBlocks.append("[").append(std::to_string(size / 1000000)).append("] ");
    } else if (size >= 1000000) {
        ++figures.medium;
    } else {
        ++figures.small;
    }
}

inline std::uint64_t NumberAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return ~std::uint64_t{0};
    return std::stoull(text.substr(at + label.size()));
}

inline SurveyFigures ParseSurvey(const std::string& survey) {
    SurveyFigures figures;
    figures.freeMb = NumberAfter(survey, "Available total memory: ");
    figures.reservedMb = NumberAfter(survey, "Reserved total memory: ");
    figures.committedMb = NumberAfter(survey, "Commited total memory: ");
    figures.small = NumberAfter(survey, "Available continguous blocks under one meg: ");
    figures.medium =
        NumberAfter(survey, "Available continguous blocks between one meg and four meg: ");
    const std::string head = "Available continguous blocks in MB:\r\n";
    const std::size_t begin = survey.find(head) + head.size();
    const std::size_t end = survey.find("\r\n\r\n", begin);
    figures.largeBlocks = survey.substr(begin, end - begin);
    std::size_t lineEnd;
    while ((lineEnd = figures.largeBlocks.find("\r\n")) != std::string::npos)
        figures.largeBlocks.erase(lineEnd, 2);
    return figures;
}

}  // namespace zindle::testing
