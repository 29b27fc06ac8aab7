// The chart of bytes in use over time: one line per chosen context, axes with labelled ticks,
// a title and a legend, laid out in pixels and drawn on any Canvas.
#pragma once

#include <string>
#include <vector>

#include "Canvas.h"
#include "LogAnalyzer.h"

namespace zindle::logtool {

struct ChartSeries {
    uint32_t context = 0;  // index into the analysis's contexts
    std::string name;
    uint64_t peakBytes = 0;
    Color color;
};

class UsageChart {
  public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 720;

    // The top contexts by peak bytes in use, at most top of them, each with its colour.
    UsageChart(const LogAnalyzer& analysis, size_t top);

    const std::vector<ChartSeries>& Series() const { return series_; }
    void Draw(Canvas& canvas) const;

  private:
    std::vector<Point> Trace(const ChartSeries& series, double left, double top, double width,
                             double height) const;

    const LogAnalyzer& analysis_;
    std::vector<ChartSeries> series_;
    uint64_t maxBytes_ = 0;
};

}  // namespace zindle::logtool
