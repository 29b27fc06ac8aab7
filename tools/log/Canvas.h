// What the chart needs of a drawing surface. The chart is laid out once in pixels and drawn
// through this on each surface (an SVG document, a PNG image), so both show the same picture.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zindle::logtool {

struct Color {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

enum class TextAnchor { Start, Middle, End };

struct TextStyle {
    double size = 12;
    Color color;
    TextAnchor anchor = TextAnchor::Start;
    bool bold = false;
    bool vertical = false;  // read from bottom to top, for the y axis title
};

class Canvas {
  public:
    virtual ~Canvas() = default;

    virtual void FillRect(double x, double y, double width, double height, Color color) = 0;
    virtual void Line(Point from, Point to, Color color, double width) = 0;
    virtual void Polyline(const std::vector<Point>& points, Color color, double width) = 0;
    // at is the left, centre or right end of the text's baseline, by the anchor.
    virtual void Text(Point at, std::string_view text, const TextStyle& style) = 0;
};

}  // namespace zindle::logtool
