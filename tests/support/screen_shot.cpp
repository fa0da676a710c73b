// Writes a rectangle of the X display's root window as an RGB PNG, so that
// page tests can keep and read what a real window shows.
//   tsr-screen-shot X Y WIDTH HEIGHT OUT.png
// Rows are written unfiltered: a reader needs only to inflate them.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "tsr-screen-shot: %s\n", what.c_str());
    return 1;
}

// XDestroyImage is a macro, so the smart pointer in main needs this real function to hold as its
// deleter.
int destroy_image(XImage* image) { return XDestroyImage(image); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return fail("usage: X Y WIDTH HEIGHT OUT.png");
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    // atoi gives 0 for text that is not a number, so a width of "abc" ends here too.
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return fail("a size out of range");
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
    if (!d) return fail("no X display");
    // Declared after the display, so the image is freed before the connection closes.
    std::unique_ptr<XImage, int (*)(XImage*)> image(
        XGetImage(d.get(), DefaultRootWindow(d.get()), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                  AllPlanes, ZPixmap),
        destroy_image);
    if (!image) return fail("the rectangle is not on the screen");

    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(argv[5], "wb"), std::fclose);
    if (!out) return fail(std::string("cannot write ") + argv[5]);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) return fail("libpng");
    // Three bytes a pixel with no padding: a width of 100 takes 300 bytes. Made before setjmp, so
    // a jump back from libpng skips no destructor.
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
    // With no error handlers given, libpng reports a failure in the calls below by jumping back
    // here, where setjmp then gives a value other than zero.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("writing the picture");
    }
    png_init_io(png, out.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Left alone, libpng may choose a filter for each row of an RGB picture; this keeps the rows
    // as plain bytes.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // Reads the pixel as red, green and blue from the high byte down: 0x336699 is stored
            // as 0x33, 0x66, 0x99.
            const unsigned long p = XGetPixel(image.get(), c, r);
            row[static_cast<std::size_t>(c) * 3] = static_cast<unsigned char>((p >> 16) & 0xff);
            row[static_cast<std::size_t>(c) * 3 + 1] = static_cast<unsigned char>((p >> 8) & 0xff);
            row[static_cast<std::size_t>(c) * 3 + 2] = static_cast<unsigned char>(p & 0xff);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}
