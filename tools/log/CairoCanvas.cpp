/*
 * Draws the chart's shapes and texts with Cairo into an image in memory, which SavePng writes out.
 * One drawing context serves all calls, so each sets the colour and, for lines, the width it
 * needs. Text also changes the font and the coordinate system and therefore saves and restores the
 * context. The image starts out transparent, so a background has to be painted first.
 */
#include "CairoCanvas.h"

#include <cairo.h>

namespace zindle::logtool {

// Cairo answers a size it refuses with an error surface, not null: drawing on it has no effect,
// and SavePng then returns false.
CairoCanvas::CairoCanvas(int width, int height)
    : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      cairo_(cairo_create(surface_)) {
    cairo_set_line_join(cairo_, CAIRO_LINE_JOIN_ROUND);
}

CairoCanvas::~CairoCanvas() {
    cairo_destroy(cairo_);
    cairo_surface_destroy(surface_);
}

void CairoCanvas::SetColor(Color color) {
    cairo_set_source_rgb(cairo_, color.red / 255.0, color.green / 255.0, color.blue / 255.0);
}

void CairoCanvas::FillRect(double x, double y, double width, double height, Color color) {
    SetColor(color);
    cairo_rectangle(cairo_, x, y, width, height);
    cairo_fill(cairo_);
}

void CairoCanvas::Line(Point from, Point to, Color color, double width) {
    SetColor(color);
    cairo_set_line_width(cairo_, width);
    // Thin axis-parallel lines sit on pixel centres so they stay crisp.
    const double shift = static_cast<int>(width) % 2 == 1 ? 0.5 : 0.0;
    // The shift goes across the line, not along it. A horizontal line of width 1 at y = 10 is
    // drawn at 10.5 and fills pixel row 10; unshifted it would smear over rows 9 and 10. Even
    // widths already end on pixel edges, and slanted lines are left alone.
    const bool horizontal = from.y == to.y;
    const bool vertical = from.x == to.x;
    cairo_move_to(cairo_, from.x + (vertical ? shift : 0), from.y + (horizontal ? shift : 0));
    cairo_line_to(cairo_, to.x + (vertical ? shift : 0), to.y + (horizontal ? shift : 0));
    cairo_stroke(cairo_);
}

void CairoCanvas::Polyline(const std::vector<Point>& points, Color color, double width) {
    if (points.size() < 2)
        return;
    SetColor(color);
    cairo_set_line_width(cairo_, width);
    cairo_move_to(cairo_, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i)
        cairo_line_to(cairo_, points[i].x, points[i].y);
    cairo_stroke(cairo_);
}

void CairoCanvas::Text(Point at, std::string_view text, const TextStyle& style) {
    // Cairo wants UTF-8; bytes outside ASCII of the log's code page become '?'.
    std::string clean;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative, hence the cast before comparing.
        // Control characters are replaced too.
        const unsigned char byte = static_cast<unsigned char>(c);
        clean += byte < 0x20 || byte >= 0x7F ? '?' : c;
    }
    cairo_save(cairo_);
    cairo_select_font_face(cairo_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           style.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo_, style.size);
    cairo_text_extents_t extents;
    // The width depends on the font, so it is measured after face and size are set.
    cairo_text_extents(cairo_, clean.c_str(), &extents);
    double offset = 0;
    if (style.anchor == TextAnchor::Middle)
        offset = extents.x_advance / 2;
    if (style.anchor == TextAnchor::End)
        offset = extents.x_advance;
    // Moving the origin to the anchor point before turning makes the text pivot there, and the
    // offset then runs along the text in both directions. A centred text 60 wide starts at -30,
    // whether level or upright.
    cairo_translate(cairo_, at.x, at.y);
    if (style.vertical)
        cairo_rotate(cairo_, -3.14159265358979323846 / 2);
    SetColor(style.color);
    cairo_move_to(cairo_, -offset, 0);
    cairo_show_text(cairo_, clean.c_str());
    cairo_restore(cairo_);
}

bool CairoCanvas::SavePng(const std::string& path) const {
    cairo_surface_flush(surface_);
    return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace zindle::logtool
