/*
 * Builds an SVG document as one growing string. The constructor writes the XML header and the
 * opening svg tag, and each drawing call appends one element, so later shapes cover earlier ones.
 * Document() adds the closing tag to a copy, which leaves the canvas open for more drawing.
 * Numbers, colours and texts pass through the small helpers, which fix their spelling.
 */
#include "SvgCanvas.h"

#include <cstdio>

namespace zindle::logtool {
namespace {

// {31, 119, 180} becomes "#1f77b4"; the zero padding keeps two digits for small components.
std::string Rgb(Color color) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

// One decimal keeps the document small: 12.34 becomes "12.3".
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Log texts are 8-bit in an unknown code page; bytes outside ASCII become '?' so the
// document stays well-formed UTF-8.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out;
}

// Appends piece by piece: chains of operator+ make GCC 12 warn falsely (-Wrestrict) at -O3.
template <typename... Pieces>
void Append(std::string& out, const Pieces&... pieces) {
    (out.append(pieces), ...);
}

}  // namespace

SvgCanvas::SvgCanvas(int width, int height) {
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    // The viewBox matches the width and height, so one drawing unit is one pixel at the natural
    // size.
    Append(body_,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
           "width=\"",
           w, "\" height=\"", h, "\" viewBox=\"0 0 ", w, " ", h,
           "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\">\n");
}

void SvgCanvas::FillRect(double x, double y, double width, double height, Color color) {
    Append(body_, "<rect x=\"", Number(x), "\" y=\"", Number(y), "\" width=\"", Number(width),
           "\" height=\"", Number(height), "\" fill=\"", Rgb(color), "\"/>\n");
}

void SvgCanvas::Line(Point from, Point to, Color color, double width) {
    Append(body_, "<line x1=\"", Number(from.x), "\" y1=\"", Number(from.y), "\" x2=\"",
           Number(to.x), "\" y2=\"", Number(to.y), "\" stroke=\"", Rgb(color), "\" stroke-width=\"",
           Number(width), "\"/>\n");
}

void SvgCanvas::Polyline(const std::vector<Point>& points, Color color, double width) {
    // A single point makes no line, so nothing is written for it.
    if (points.size() < 2)
        return;
    Append(body_, "<polyline fill=\"none\" stroke=\"", Rgb(color), "\" stroke-width=\"",
           Number(width), "\" stroke-linejoin=\"round\" points=\"");
    for (const Point& point : points)
        Append(body_, Number(point.x), ",", Number(point.y), " ");
    Append(body_, "\"/>\n");
}

void SvgCanvas::Text(Point at, std::string_view text, const TextStyle& style) {
    // Indexed by the value of TextAnchor, so the order here must follow its enumerators.
    static constexpr const char* kAnchors[] = {"start", "middle", "end"};
    Append(body_, "<text x=\"", Number(at.x), "\" y=\"", Number(at.y), "\" font-size=\"",
           Number(style.size), "\" fill=\"", Rgb(style.color), "\" text-anchor=\"",
           kAnchors[static_cast<int>(style.anchor)], "\"");
    if (style.bold)
        Append(body_, " font-weight=\"bold\"");
    if (style.vertical) {
        // Turns the text a quarter counterclockwise about its own anchor point, so it reads
        // upwards and at keeps its meaning.
        Append(body_, " transform=\"rotate(-90 ", Number(at.x), " ", Number(at.y), ")\"");
    }
    Append(body_, ">", Escape(text), "</text>\n");
}

}  // namespace zindle::logtool
