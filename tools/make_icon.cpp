// Draws the application icon: an 828 × 828 PNG with alpha, a rounded tile
// with a bridge arc over sound bars. Run at build time; the PNG is embedded.
#include <cairo.h>

#include <cmath>
#include <cstdio>

// Paints back to front on one transparent surface, so the order of the steps decides what covers
// what: the gradient tile, then the arc, then the bars. The context is released before the surface
// is saved, and a failed save ends with exit code 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tsr-make-icon OUTPUT.png\n");
        return 2;
    }
    const int size = 828;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);

    // Tile.
    const double m = 36, r = 180, s = size - 2 * m;
    // The side is 828 - 72 = 756, so the tile spans 36 to 792. Cairo joins the four corner arcs
    // with straight edges.
    cairo_new_sub_path(cr);
    cairo_arc(cr, m + s - r, m + r, r, -M_PI / 2, 0);
    cairo_arc(cr, m + s - r, m + s - r, r, 0, M_PI / 2);
    cairo_arc(cr, m + r, m + s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, size, size);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0.13, 0.62, 0.66);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0.20, 0.22, 0.55);
    cairo_set_source(cr, bg);
    cairo_fill(cr);
    cairo_pattern_destroy(bg);

    // Bridge arc.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
    cairo_set_line_width(cr, 44);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // With y pointing down, angles between π and 2π lie above the centre, which makes this an
    // arch.
    cairo_arc(cr, size / 2.0, 560, 260, M_PI * 1.08, M_PI * 1.92);
    cairo_stroke(cr);

    // Sound bars under it.
    const double heights[] = {90, 170, 250, 170, 90};
    for (int i = 0; i < 5; ++i) {
        // Bars stand at x = 230, 322, 414, 506 and 598, centred on y = 560. The round caps set for
        // the arc still apply and lengthen each by 23 at both ends.
        double x = size / 2.0 + (i - 2) * 92;
        double h = heights[i];
        cairo_move_to(cr, x, 560 - h / 2);
        cairo_line_to(cr, x, 560 + h / 2);
    }
    cairo_set_line_width(cr, 46);
    cairo_stroke(cr);

    cairo_destroy(cr);
    cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "tsr-make-icon: %s\n", cairo_status_to_string(st));
        return 1;
    }
    return 0;
}
