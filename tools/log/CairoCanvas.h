// A Canvas that paints into an image and saves it as PNG.
#pragma once

#include <string>

#include "Canvas.h"

// These repeat Cairo's own typedefs, which C++ allows when they are identical, so users of this
// header need not include cairo.h.
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace zindle::logtool {

class CairoCanvas : public Canvas {
  public:
    CairoCanvas(int width, int height);
    ~CairoCanvas() override;
    // The destructor frees both Cairo objects, so a copy would free them a second time.
    CairoCanvas(const CairoCanvas&) = delete;
    CairoCanvas& operator=(const CairoCanvas&) = delete;

    void FillRect(double x, double y, double width, double height, Color color) override;
    void Line(Point from, Point to, Color color, double width) override;
    void Polyline(const std::vector<Point>& points, Color color, double width) override;
    void Text(Point at, std::string_view text, const TextStyle& style) override;

    bool SavePng(const std::string& path) const;

  private:
    void SetColor(Color color);

    // Stays declared before cairo_: members are initialised in this order, and the context is
    // created from the surface.
    cairo_surface_t* surface_;
    cairo_t* cairo_;
};

}  // namespace zindle::logtool
