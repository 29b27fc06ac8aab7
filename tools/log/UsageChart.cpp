/*
 * Lays out the usage chart in fixed pixels and draws it on a Canvas. The constructor picks the
 * contexts, their colours and the highest peak, which sets one byte scale for all lines. Draw
 * paints from back to front: paper, titles, grid and axes, then the lines and the legend. Trace
 * turns one context's buckets into points, using the same axes as Draw. The chart holds a
 * reference to the analysis, which must outlive it.
 */
#include "UsageChart.h"

#include <algorithm>
#include <cmath>

#include "ChartAxes.h"
#include "ReportCommon.h"

namespace zindle::logtool {
namespace {

// Colours that stay apart for the eye and in print.
constexpr Color kPalette[] = {{31, 119, 180},  {255, 127, 14}, {44, 160, 44},   {214, 39, 40},
                              {148, 103, 189}, {140, 86, 75},  {227, 119, 194}, {127, 127, 127},
                              {188, 189, 34},  {23, 190, 207}};
constexpr Color kInk = {40, 40, 40};
constexpr Color kMutedInk = {100, 100, 100};
constexpr Color kGrid = {225, 225, 225};
constexpr Color kPaper = {255, 255, 255};
constexpr Color kPlotPaper = {252, 252, 252};

// With a 1280 by 720 canvas these margins leave a plot of 910 by 564 pixels.
constexpr double kLeft = 100;
constexpr double kTop = 78;
constexpr double kRightMargin = 270;  // the legend's column
constexpr double kBottomMargin = 78;

// Takes both kinds of slash, so a path from either system is shortened; one without a slash is
// returned whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

UsageChart::UsageChart(const LogAnalyzer& analysis, size_t top) : analysis_(analysis) {
    const auto& contexts = analysis.Contexts();
    std::vector<uint32_t> order;
    for (uint32_t id = 0; id < contexts.size(); ++id) {
        // Contexts that never held bytes would be flat lines at zero. Leaving them out also means
        // maxBytes_ is above 0 whenever there is a series.
        if (contexts[id].peakBytes != 0)
            order.push_back(id);
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return contexts[a].peakBytes > contexts[b].peakBytes;
    });
    if (order.size() > top)
        order.resize(top);
    for (size_t i = 0; i < order.size(); ++i) {
        const ContextSummary& context = contexts[order[i]];
        // Colours go by rank and repeat after ten: the eleventh series gets the first one's.
        series_.push_back({order[i], DisplayContext(context.name), context.peakBytes,
                           kPalette[i % std::size(kPalette)]});
        maxBytes_ = std::max(maxBytes_, context.peakBytes);
    }
}

std::vector<Point> UsageChart::Trace(const ChartSeries& series, double left, double top,
                                     double width, double height) const {
    const UsageSeries& usage = analysis_.Usage();
    const Axis xAxis = TimeAxis(usage.Start(), usage.End());
    const Axis yAxis = ByteAxis(maxBytes_);
    // Maps the axis range onto the plot's width: the axis's low end falls on left and its high end
    // on left + width.
    const auto x = [&](double time) {
        return left + (time - xAxis.low) / (xAxis.high - xAxis.low) * width;
    };
    // Pixels count downwards, so bytes are subtracted from the bottom edge: 0 bytes lies at top +
    // height and the axis's high end at top.
    const auto y = [&](uint64_t bytes) {
        return top + height - static_cast<double>(bytes) / yAxis.high * height;
    };
    std::vector<Point> points;
    // Drops a point equal to the one before. A bucket that saw a single value would otherwise add
    // the same point four times.
    const auto add = [&](double px, double py) {
        if (!points.empty() && points.back().x == px && points.back().y == py)
            return;
        points.push_back({px, py});
    };
    bool started = false;
    uint64_t last = 0;
    const auto& buckets = usage.Buckets(series.context);
    for (size_t i = 0; i < buckets.size(); ++i) {
        const UsageBucket& bucket = buckets[i];
        // A bucket without samples means no change, not zero bytes; the line stays level across
        // it.
        if (!bucket.used)
            continue;
        // The middle of the bucket: with a width of 8 ms, bucket 3 is drawn 28 ms after the start.
        const double px = x(static_cast<double>(usage.Start()) +
                            (static_cast<double>(i) + 0.5) * static_cast<double>(usage.Width()));
        // Hold the previous value up to this bucket, so the line moves in steps.
        if (started)
            add(px, y(last));
        // The four points share one x, so a busy bucket shows as an upright stroke from its lowest
        // to its highest value, and the line leaves it at the last one.
        add(px, y(bucket.first));
        add(px, y(bucket.high));
        add(px, y(bucket.low));
        add(px, y(bucket.last));
        last = bucket.last;
        started = true;
    }
    return points;
}

void UsageChart::Draw(Canvas& canvas) const {
    const double plotWidth = kWidth - kLeft - kRightMargin;
    const double plotHeight = kHeight - kTop - kBottomMargin;
    canvas.FillRect(0, 0, kWidth, kHeight, kPaper);
    canvas.FillRect(kLeft, kTop, plotWidth, plotHeight, kPlotPaper);

    TextStyle title{20, kInk, TextAnchor::Start, true, false};
    canvas.Text({kLeft, 36}, "Bytes in use by context", title);
    std::string files;
    for (const std::string& file : analysis_.Files()) {
        if (!files.empty())
            files += ", ";
        files += BaseName(file);
    }
    // 107 characters and three dots make 110, the longest list shown.
    if (files.size() > 110)
        files = files.substr(0, 107) + "...";
    const size_t runs = analysis_.Runs().size();
    canvas.Text({kLeft, 58},
                files + "  -  " + std::to_string(runs) + (runs == 1 ? " run" : " runs"),
                {12, kMutedInk, TextAnchor::Start, false, false});

    const UsageSeries& usage = analysis_.Usage();
    // Stops before the axes are built, since there is neither a time range nor a peak to scale
    // them by. The titles are already drawn.
    if (series_.empty() || usage.Empty()) {
        canvas.Text({kLeft + plotWidth / 2, kTop + plotHeight / 2}, "No allocations in the log",
                    {16, kMutedInk, TextAnchor::Middle});
        return;
    }
    // Must be built from the same values as in Trace, or the lines would not fit the grid.
    const Axis xAxis = TimeAxis(usage.Start(), usage.End());
    const Axis yAxis = ByteAxis(maxBytes_);
    const double bottom = kTop + plotHeight;

    const TextStyle tickStyle{11, kMutedInk, TextAnchor::End, false, false};
    for (const Tick& tick : yAxis.ticks) {
        // Whole pixels keep the grid lines evenly sharp.
        const double py = std::round(bottom - tick.value / yAxis.high * plotHeight);
        canvas.Line({kLeft, py}, {kLeft + plotWidth, py}, kGrid, 1);
        canvas.Text({kLeft - 8, py + 4}, tick.label, tickStyle);
    }
    TextStyle xTickStyle = tickStyle;
    xTickStyle.anchor = TextAnchor::Middle;
    for (const Tick& tick : xAxis.ticks) {
        const double px =
            std::round(kLeft + (tick.value - xAxis.low) / (xAxis.high - xAxis.low) * plotWidth);
        canvas.Line({px, kTop}, {px, bottom}, kGrid, 1);
        canvas.Line({px, bottom}, {px, bottom + 5}, kInk, 1);
        canvas.Text({px, bottom + 19}, tick.label, xTickStyle);
    }
    canvas.Line({kLeft, kTop}, {kLeft, bottom}, kInk, 1);
    canvas.Line({kLeft, bottom}, {kLeft + plotWidth, bottom}, kInk, 1);

    const std::string firstDay = FormatLogTime(usage.Start()).substr(0, 10);
    // End() lies just past the last bucket, so a range closing at midnight would name the
    // following day without the - 1. The first ten characters are the date.
    const std::string lastDay = FormatLogTime(usage.End() - 1).substr(0, 10);
    const std::string days = firstDay == lastDay ? firstDay : firstDay + " to " + lastDay;
    const TextStyle axisTitle{13, kInk, TextAnchor::Middle, true, false};
    canvas.Text({kLeft + plotWidth / 2, bottom + 48}, "Local time (" + days + ")", axisTitle);
    TextStyle yTitle = axisTitle;
    yTitle.vertical = true;
    canvas.Text({30, kTop + plotHeight / 2}, "Bytes in use", yTitle);

    // Draw the largest last, so the lines that matter most lie on top.
    for (auto it = series_.rbegin(); it != series_.rend(); ++it) {
        canvas.Polyline(Trace(*it, kLeft, kTop, plotWidth, plotHeight), it->color, 1.8);
    }

    const double legendX = kLeft + plotWidth + 24;
    canvas.Text({legendX, kTop + 4}, "Context (peak)", {13, kInk, TextAnchor::Start, true});
    double legendY = kTop + 30;
    for (const ChartSeries& series : series_) {
        canvas.FillRect(legendX, legendY - 9, 22, 4, series.color);
        canvas.Text({legendX + 30, legendY - 3}, series.name, {12, kInk, TextAnchor::Start});
        canvas.Text({legendX + 30, legendY + 12}, FormatBytes(series.peakBytes),
                    {11, kMutedInk, TextAnchor::Start});
        // Entries start at 108 and stand 36 apart, so the seventeenth, at 684, is the last that
        // fits; lines beyond it are drawn without an entry.
        legendY += 36;
        if (legendY > kHeight - 20)
            break;
    }
}

}  // namespace zindle::logtool
