// A Canvas that writes an SVG document.
#pragma once

#include <string>

#include "Canvas.h"

namespace zindle::logtool {

// Colours and coordinates are turned into text at once; no shapes are kept.
class SvgCanvas : public Canvas {
  public:
    SvgCanvas(int width, int height);

    void FillRect(double x, double y, double width, double height, Color color) override;
    void Line(Point from, Point to, Color color, double width) override;
    void Polyline(const std::vector<Point>& points, Color color, double width) override;
    void Text(Point at, std::string_view text, const TextStyle& style) override;

    // The finished document.
    std::string Document() const { return body_ + "</svg>\n"; }

  private:
    // The document so far, without its closing tag: Document() supplies that on a copy, so it can
    // be called repeatedly or between drawing calls.
    std::string body_;
};

}  // namespace zindle::logtool
