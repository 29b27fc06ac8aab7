/*
 * Draws the usage chart into an SVG file and, where cairo is built in, a PNG file, then reports on
 * it in the chosen format. One UsageChart feeds both canvases and also names the series to report,
 * so pictures and figures cover the same contexts. The files are written before anything goes to
 * out: a failed write returns 1 with a message on std::cerr and leaves out untouched.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "Commands.h"
#include "ReportCommon.h"
#include "SvgCanvas.h"
#include "TextTable.h"
#include "UsageChart.h"
#if ZINDLE_LOG_HAVE_CAIRO
#include "CairoCanvas.h"
#endif

namespace zindle::logtool {

int RunPlot(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out) {
    const UsageChart chart(analysis, options.top.value_or(kPlotDefaultTop));
    const std::string svgPath = options.output + ".svg";
    const std::string pngPath = options.output + ".png";

    // A chart that could not be written is the whole answer: nothing else is said about it.
    SvgCanvas svg(UsageChart::kWidth, UsageChart::kHeight);
    chart.Draw(svg);
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // failure; if it is still 0 afterwards, the message gives no reason.
    errno = 0;
    std::ofstream svgFile(svgPath, std::ios::binary | std::ios::trunc);
    svgFile << svg.Document();
    // Closing flushes the buffered rest, so the check below also catches an error that shows up
    // only then, such as a full disk.
    svgFile.close();
    if (!svgFile) {
        std::cerr << "zindle-log: cannot write " << svgPath;
        if (errno != 0)
            std::cerr << ": " << std::strerror(errno);
        std::cerr << "\n";
        return 1;
    }
    bool pngWritten = false;
#if ZINDLE_LOG_HAVE_CAIRO
    CairoCanvas png(UsageChart::kWidth, UsageChart::kHeight);
    chart.Draw(png);
    // The SVG is already on disk at this point and stays there when the PNG fails.
    if (!png.SavePng(pngPath)) {
        std::cerr << "zindle-log: cannot write " << pngPath << "\n";
        return 1;
    }
    pngWritten = true;
#else
    // Goes to std::cerr because out may carry JSON or CSV that a program reads; the command still
    // succeeds.
    std::cerr << "zindle-log: built without cairo, so no PNG; the SVG is " << svgPath << "\n";
#endif

    const UsageSeries& usage = analysis.Usage();
    if (options.format == OutputFormat::Json) {
        JsonWriter json(out);
        BeginJsonAnswer(json, analysis, "plot");
        json.Field("svg", svgPath);
        json.Key("png");
        // The key is written in either case, with null when there is no PNG.
        pngWritten ? json.String(pngPath) : json.Null();
        json.Field("bucketMilliseconds", usage.Width());
        json.Key("series").BeginArray();
        for (const ChartSeries& series : chart.Series()) {
            json.BeginObject().Field("context", analysis.Contexts()[series.context].name);
            json.Field("peakBytes", series.peakBytes);
            json.Key("points").BeginArray();
            const auto& buckets = usage.Buckets(series.context);
            for (size_t i = 0; i < buckets.size(); ++i) {
                // Unused buckets are left out, so the points may have gaps in time. The index i
                // still counts them, which keeps the start times right: with a width of 60000 ms,
                // bucket 3 starts 180000 ms after usage.Start() even if bucket 2 was skipped.
                if (!buckets[i].used)
                    continue;
                // Each point is an array whose order matters to readers: bucket start, low, high,
                // last.
                json.BeginArray()
                    .String(
                        FormatLogTime(usage.Start() + static_cast<Milliseconds>(i) * usage.Width()))
                    .Number(buckets[i].low)
                    .Number(buckets[i].high)
                    .Number(buckets[i].last)
                    .EndArray();
            }
            json.EndArray().EndObject();
        }
        json.EndArray();
        json.EndObject();
    } else if (options.format == OutputFormat::Csv) {
        TextTable table({{"context"}, {"bucket_start"}, {"low"}, {"high"}, {"last"}});
        for (const ChartSeries& series : chart.Series()) {
            const auto& buckets = usage.Buckets(series.context);
            for (size_t i = 0; i < buckets.size(); ++i) {
                if (!buckets[i].used)
                    continue;
                // One row for each used bucket, with the context repeated, in the same order of
                // values as the JSON points.
                table.AddRow(
                    {analysis.Contexts()[series.context].name,
                     FormatLogTime(usage.Start() + static_cast<Milliseconds>(i) * usage.Width()),
                     std::to_string(buckets[i].low), std::to_string(buckets[i].high),
                     std::to_string(buckets[i].last)});
            }
        }
        table.WriteCsv(out);
    } else {
        out << "wrote " << svgPath << "\n";
        if (pngWritten)
            out << "wrote " << pngPath << "\n";
        out << chart.Series().size() << " context(s) drawn\n";
    }
    return 0;
}

}  // namespace zindle::logtool
