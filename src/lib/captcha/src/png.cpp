// CAPTCHA pictures: our own stroke glyphs, each digit scaled, turned and moved at random,
// the whole warped, with dots and a curve through the digits in one dark colour.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "captcha/media.hpp"
#include "random.hpp"

namespace captcha {
namespace {

// Coordinates are glyph-box units in the glyph table and pixels once drawDigits has placed them.
struct Point {
  double x, y;
};

using Polyline = std::vector<Point>;
using Glyph = std::vector<Polyline>;

constexpr double kGlyphWidth = 0.6;  // glyph boxes are 0.6 wide and 1 high, y downwards
// Sixteen shades just fill the four-bit pixels that encode writes; more would not fit.
constexpr int kShades = 16;          // palette entries, background to ink

// An elliptic arc from a0 to a1 degrees (0 is right, 90 down), about one point per 15 degrees.
Polyline arc(double cx, double cy, double rx, double ry, double a0, double a1) {
  // A full circle takes 24 steps, and because the loop includes the last step, its end meets its
  // start.
  const int steps = std::max(2, int(std::abs(a1 - a0) / 15));
  Polyline points;
  for (int i = 0; i <= steps; ++i) {
    // The difference keeps its sign, so an arc from 300 to 160 runs backwards, in nine steps.
    const double a = (a0 + (a1 - a0) * i / steps) * std::numbers::pi / 180;
    points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return points;
}

// The stroke stays unbroken, so a straight line is drawn from the head's last point to the tail's
// first.
Polyline join(Polyline head, const Polyline& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Indexed by the digit's value. Each glyph is a list of strokes drawn separately, with no line
// between them. The table is built on the first call and only read afterwards.
const std::array<Glyph, 10>& glyphs() {
  static const std::array<Glyph, 10> table = {{
      {arc(0.3, 0.5, 0.28, 0.48, 0, 360)},
      {{{0.1, 0.2}, {0.34, 0.0}, {0.34, 1.0}}, {{0.1, 1.0}, {0.56, 1.0}}},
      {join(arc(0.3, 0.28, 0.27, 0.26, 200, 400), {{0.02, 1.0}, {0.6, 1.0}})},
      {arc(0.3, 0.25, 0.25, 0.24, 200, 450), arc(0.3, 0.74, 0.28, 0.26, 270, 520)},
      {{{0.46, 1.0}, {0.46, 0.0}, {0.0, 0.7}, {0.6, 0.7}}},
      {join({{0.56, 0.0}, {0.1, 0.0}, {0.06, 0.45}}, arc(0.3, 0.68, 0.28, 0.3, 215, 510))},
      {arc(0.33, 0.5, 0.3, 0.5, 300, 160), arc(0.31, 0.72, 0.27, 0.28, 0, 360)},
      {{{0.0, 0.0}, {0.6, 0.0}, {0.2, 1.0}}},
      {arc(0.3, 0.25, 0.22, 0.23, 0, 360), arc(0.3, 0.73, 0.28, 0.27, 0, 360)},
      {arc(0.27, 0.5, 0.3, 0.5, 120, -20), arc(0.29, 0.28, 0.27, 0.28, 0, 360)},
  }};
  return table;
}

// Ink coverage per pixel, 0..255, drawn as anti-aliased round-capped strokes.
class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), ink_(std::size_t(width) * height) {}

  void segment(Point a, Point b, double radius) {
    // Half a pixel more than the radius, so coverage fades from full to none over one pixel
    // centred on the stroke's edge.
    const float reach = float(radius) + 0.5f;
    // The box is clipped to the canvas, so callers may pass points outside it; a segment wholly
    // outside leaves the loops empty.
    const int x0 = std::max(0, int(std::floor(std::min(a.x, b.x) - reach)));
    const int x1 = std::min(width_ - 1, int(std::ceil(std::max(a.x, b.x) + reach)));
    const int y0 = std::max(0, int(std::floor(std::min(a.y, b.y) - reach)));
    const int y1 = std::min(height_ - 1, int(std::ceil(std::max(a.y, b.y) + reach)));
    const float ax = float(a.x), ay = float(a.y), dx = float(b.x - a.x), dy = float(b.y - a.y);
    const float length2 = dx * dx + dy * dy;
    // For a segment of no length this is 0, which makes t 0 and draws a round dot. drawNoise
    // relies on it.
    const float inverse = length2 > 0 ? 1 / length2 : 0;
    for (int y = y0; y <= y1; ++y) {
      unsigned char* row = &ink_[std::size_t(y) * width_];
      const float py = y + 0.5f - ay;
      for (int x = x0; x <= x1; ++x) {
        const float px = x + 0.5f - ax;
        // t is the place on the segment nearest to the pixel's centre. Clamping it to the two ends
        // is what rounds the caps.
        const float t = std::clamp((px * dx + py * dy) * inverse, 0.0f, 1.0f);
        const float ex = px - t * dx, ey = py - t * dy;
        const float cover = std::clamp(reach - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f);
        // Taking the maximum, not the sum, keeps joints and crossings from turning darker and
        // makes the drawing order irrelevant.
        row[x] = std::max(row[x], static_cast<unsigned char>(cover * 255));
      }
    }
  }

  void polyline(std::span<const Point> points, double radius) {
    for (std::size_t i = 1; i < points.size(); ++i) segment(points[i - 1], points[i], radius);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  // The palette index of a pixel: 0 is background, kShades - 1 full ink.
  unsigned shade(int x, int y) const { return (ink_[std::size_t(y) * width_ + x] * (kShades - 1) + 127) / 255; }

 private:
  int width_, height_;
  std::vector<unsigned char> ink_;
};

// A gentle sine warp of the whole picture, so that no glyph keeps straight strokes.
struct Warp {
  double ampX, freqX, phaseX, ampY, freqY, phaseY;
  Point operator()(Point p) const {
    // Both offsets are computed from the unwarped point: x shifts by a wave along y, and y by a
    // wave along x.
    return {p.x + ampX * std::sin(p.y * freqX + phaseX), p.y + ampY * std::sin(p.x * freqY + phaseY)};
  }
};

// Splits every segment into pieces of at most maxStep pixels so that the warp bends them.
Polyline subdivide(const Polyline& points, double maxStep) {
  Polyline out;
  if (points.empty()) return out;
  out.push_back(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Point a = points[i - 1], b = points[i];
    // A 12-pixel segment with maxStep 5 becomes three pieces of 4. The minimum of one keeps the
    // end point when both ends coincide.
    const int pieces = std::max(1, int(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / maxStep)));
    for (int k = 1; k <= pieces; ++k) out.push_back({a.x + (b.x - a.x) * k / pieces, a.y + (b.y - a.y) * k / pieces});
  }
  return out;
}

void drawDigits(Canvas& canvas, const Digits& digits, FastRandom& random, double radius) {
  // Without digits the cell width below would be a division by zero.
  if (digits.empty()) return;
  const double w = canvas.width(), h = canvas.height();
  const double cell = w * 0.8 / double(digits.size());
  // The height must fit both the picture and the cell. At 240 by 80 with six digits a cell is 32
  // wide, so the cell's limit of about 45.3 wins over the picture's 46.4.
  const double size = std::min(h * 0.58, cell / kGlyphWidth * 0.85);  // glyph height
  // Drawn once, before the loop, so that all digits bend in the same wave.
  const Warp warp{h * 0.03, random.uniform(0.05, 0.09), random.uniform(0, 6.3),
                  h * 0.04, random.uniform(0.03, 0.06), random.uniform(0, 6.3)};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const double scale = size * random.uniform(0.85, 1.12);
    const double angle = random.uniform(-0.32, 0.32);
    const double shear = random.uniform(-0.2, 0.2);
    const double cx = w * 0.1 + cell * (i + 0.5) + random.uniform(-0.08, 0.08) * cell;
    const double cy = h * 0.5 + random.uniform(-0.1, 0.1) * h;
    const double c = std::cos(angle), s = std::sin(angle);
    // The remainder keeps the index inside the table for any byte value.
    for (const Polyline& stroke : glyphs()[digits[i] % 10]) {
      Polyline placed;
      for (Point p : stroke) {
        // The box is centred on the origin first, so that shear and rotation act about the glyph's
        // middle and do not push it out of its cell.
        const double x = (p.x - kGlyphWidth / 2 + shear * (p.y - 0.5)) * scale;
        const double y = (p.y - 0.5) * scale;
        placed.push_back({cx + c * x - s * y, cy + s * x + c * y});
      }
      // Splitting comes after placing, because the step is in pixels, and before warping, because
      // the warp moves only points and would leave long segments straight.
      Polyline bent = subdivide(placed, 5.0);
      for (Point& p : bent) p = warp(p);
      // The radius is not scaled with the digit, so large and small digits have equally thick
      // strokes.
      canvas.polyline(bent, radius);
    }
  }
}

void drawNoise(Canvas& canvas, FastRandom& random, double radius) {
  const double w = canvas.width(), h = canvas.height();
  // A curve crossing the digits, thinner than their strokes.
  const double amp = random.uniform(0.1, 0.22) * h, freq = random.uniform(1.0, 2.2) * 2 * std::numbers::pi / w;
  const double phase = random.uniform(0, 6.3), tilt = random.uniform(-0.15, 0.15) * h;
  Polyline curve;
  // One point for every 5 pixels keeps the curve smooth; it may end up to 5 pixels short of the
  // right edge.
  for (double x = 0; x <= w; x += 5)
    curve.push_back({x, h * 0.5 + tilt * (x / w - 0.5) + amp * std::sin(x * freq + phase)});
  canvas.polyline(curve, radius * random.uniform(0.45, 0.6));
  // Dots all over.
  const int dots = int(w * h / 160);
  for (int i = 0; i < dots; ++i) {
    const Point p{random.uniform(0, w), random.uniform(0, h)};
    canvas.segment(p, p, random.uniform(0.5, 1.3));
  }
}

// One random dark ink colour; the palette runs from a light background to it.
std::array<png_color, kShades> palette(FastRandom& random) {
  // The ink is picked as hue, saturation and brightness. The hue's whole part chooses a row of
  // sextants and its fraction f blends within it: 2.25 takes row 2 with f at 0.25. The low
  // brightness keeps the ink dark against the paper.
  const double hue = random.uniform(0, 6), sat = random.uniform(0.5, 1.0), val = random.uniform(0.25, 0.45);
  const double f = hue - std::floor(hue);
  const double p = val * (1 - sat), q = val * (1 - sat * f), t = val * (1 - sat * (1 - f));
  const std::array<std::array<double, 3>, 6> sextants = {
      {{val, t, p}, {q, val, p}, {p, val, t}, {p, q, val}, {t, p, val}, {val, p, q}}};
  const auto& ink = sextants[std::size_t(hue) % 6];
  std::array<double, 3> paper;
  for (double& channel : paper) channel = random.uniform(0.92, 1.0);
  std::array<png_color, kShades> colours;
  for (int i = 0; i < kShades; ++i) {
    // k goes from 0 at the paper to 1 at the ink, the same direction as the indices from
    // Canvas::shade; reversing one alone would invert the picture.
    const double k = double(i) / (kShades - 1);
    auto mix = [&](int c) { return png_byte(std::lround(255 * (paper[c] + (ink[c] - paper[c]) * k))); };
    colours[i] = {mix(0), mix(1), mix(2)};
  }
  return colours;
}

// libpng calls this with each piece of output. An exception must not pass through its C frames, so
// it is caught here. png_error leaves by a long jump, so it is called only after the handler has
// ended and the exception is released.
void appendData(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->append(reinterpret_cast<const char*>(data), size);
  } catch (...) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}

// Passing a function keeps libpng from its default flush, which would treat the string pointer as
// a FILE.
void flushNothing(png_structp) {}

// libpng requires that an error handler not return; this one jumps back to the setjmp in encode.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Frees both libpng structures however renderPng is left. Creation can fail and leave a null, so
// callers must test info() before use; it is also null when png() is.
class PngWriteStruct {
 public:
  PngWriteStruct()
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {}
  ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  // Must stay declared before info_, whose initialiser reads it.
  png_structp png_;
  png_infop info_;
};

// libpng leaves this function by longjmp on failure, so it holds nothing with a destructor.
bool encode(png_structp png, png_infop info, const Canvas& canvas, const png_color* colours, png_byte* row,
            std::string* out) {
  // Returns 0 when first passed. After a libpng error control comes back here with 1, and out may
  // then hold part of a picture, which renderPng discards.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendData, flushNothing);
  png_set_IHDR(png, info, png_uint_32(canvas.width()), png_uint_32(canvas.height()), 4, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, colours, kShades);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);  // the usual choice for palette images
  png_set_compression_strategy(png, Z_RLE);                    // fast, and runs are what these pictures hold
  png_write_info(png, info);
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); x += 2) {
      // Two pixels share a byte, the left one in the high four bits: shades 15 and 3 give 0xF3.
      // With an odd width the last low half is filled with 0.
      const unsigned right = x + 1 < canvas.width() ? canvas.shade(x + 1, y) : 0;
      row[x / 2] = png_byte(canvas.shade(x, y) << 4 | right);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

// Gives an empty string when a size is not positive or libpng fails. Digits, noise and palette
// draw from one generator in turn, so reordering the calls changes the picture a given seed would
// produce.
std::string renderPng(const Digits& digits, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  FastRandom random;
  Canvas canvas(width, height);
  // Stroke thickness follows the height: at 80 pixels the radius lies between 1.76 and 2.4.
  const double radius = height * random.uniform(0.022, 0.03);
  drawDigits(canvas, digits, random, radius);
  drawNoise(canvas, random, radius);
  const auto colours = palette(random);

  PngWriteStruct writer;
  if (writer.info() == nullptr) return {};
  // Half a byte per pixel, rounded up: five pixels need three bytes. The buffer is owned here,
  // outside encode, so it is still freed after a long jump.
  std::vector<png_byte> row(std::size_t(width + 1) / 2);
  std::string out;
  out.reserve(std::size_t(width) * height / 4);
  if (!encode(writer.png(), writer.info(), canvas, colours.data(), row.data(), &out)) return {};
  return out;
}

}  // namespace captcha
