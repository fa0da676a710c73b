// Draws the small photo the paper caption card carries: a square evening
// view of a lake under hills, 1080 × 1080, as a PNG. Run at build time; the
// PNG is embedded in the renderer.
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

void hill(cairo_t* cr, double size, double base, double height, double phase, double r, double g, double b) {
    cairo_move_to(cr, 0, size);
    for (int x = 0; x <= 1080; x += 12) {
        const double u = x / size;
        const double y = base - height * (0.6 * std::sin(u * 5.1 + phase) + 0.4 * std::sin(u * 11.3 + 2 * phase));
        cairo_line_to(cr, x, y);
    }
    cairo_line_to(cr, size, size);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tsr-make-sticker OUTPUT.png\n");
        return 2;
    }
    const double size = 1080;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1080, 1080);
    cairo_t* cr = cairo_create(surface);

    // Evening sky, then the sun low over the far hills.
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, 620);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.29, 0.36, 0.62);
    cairo_pattern_add_color_stop_rgb(sky, 0.55, 0.93, 0.62, 0.58);
    cairo_pattern_add_color_stop_rgb(sky, 1, 1.0, 0.84, 0.60);
    cairo_rectangle(cr, 0, 0, size, 620);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);
    cairo_arc(cr, 640, 500, 110, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1.0, 0.93, 0.74);
    cairo_fill(cr);

    hill(cr, size, 560, 60, 0.4, 0.47, 0.42, 0.62);
    hill(cr, size, 610, 40, 2.1, 0.30, 0.33, 0.47);
    // Lake below the horizon with the sun's trail on it.
    cairo_rectangle(cr, 0, 620, size, size - 620);
    cairo_set_source_rgb(cr, 0.26, 0.38, 0.55);
    cairo_fill(cr);
    for (int i = 0; i < 9; ++i) {
        const double y = 640 + i * 46, half = 120 - i * 9;
        cairo_rectangle(cr, 640 - half, y, 2 * half, 10);
    }
    cairo_set_source_rgb(cr, 0.98, 0.86, 0.66);
    cairo_fill(cr);

    // The near shore.
    hill(cr, size, 1000, 40, 4.0, 0.20, 0.27, 0.26);

    cairo_destroy(cr);
    const cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "tsr-make-sticker: %s\n", cairo_status_to_string(st));
        return 1;
    }
    return 0;
}
