// CAPTCHA pictures: our own stroke glyphs, each digit scaled, turned and moved at random,
// the whole warped, with dots and a curve through the digits in one dark colour.

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "captcha/media.hpp"
#include "random.hpp"
#include "run_deflate.hpp"

namespace captcha {
namespace {

// Coordinates are glyph-box units in the glyph table and pixels once drawDigits has placed them.
struct Point {
  double x, y;
};

using Polyline = std::vector<Point>;
using Glyph = std::vector<Polyline>;

constexpr double kGlyphWidth = 0.6;  // glyph boxes are 0.6 wide and 1 high, y downwards
constexpr int kShades = 16;          // palette entries, background to ink
// The compressed scanlines' room, in percent of their size: at 240 x 90, one 4-digit picture in
// some thousands needs more from the run coder (and gets the general compressor).
constexpr std::size_t kBudgetShare = 42;
constexpr int kGeneralLevel = 6;
constexpr int kDrawings = 4;
constexpr double kWarpStep = 5.0;  // the longest straight piece the warp leaves unbent, in pixels
// Ancillary, private, safe to copy: decoders skip it.
constexpr char kFillChunk[] = "fiLl";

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

// A round brush's coverage as palette shades, for every radius step and sub-pixel position of
// its centre: a stroke is the brush stamped along its path, each pixel keeping its darkest
// shade, so drawing costs a table copy and a byte maximum per pixel, no square root.
class Brushes {
 public:
  static constexpr int kSide = 8;       // stamp rows and columns: reach up to 3.25 from any position
  static constexpr int kReachBack = 3;  // a stamp's first row and column lie this far before its centre's pixel
  static constexpr int kPositionBits = 3, kPositions = 1 << kPositionBits;  // sub-pixel positions per axis
  static constexpr double kLargest = 2.75, kRadiusStep = 1.0 / 8;
  using Stamp = std::array<std::array<unsigned char, kSide>, kSide>;

  static const Brushes& get() {
    static const Brushes brushes;
    return brushes;
  }

  // The radius step a radius is drawn with: strokes wider than the table are drawn at its widest.
  static int step(double radius) { return int(std::lround(std::clamp(radius, kRadiusStep, kLargest) / kRadiusStep)); }

  // The stamp for a centre at sub-pixel position (x, y), each in [0, kPositions).
  const Stamp& stamp(int step, int x, int y) const {
    return stamps_[(std::size_t(step) * kPositions + std::size_t(y)) * kPositions + std::size_t(x)];
  }

 private:
  static constexpr int kSteps = int(kLargest / kRadiusStep) + 1;

  Brushes() : stamps_(std::size_t(kSteps) * kPositions * kPositions) {
    for (int step = 0; step < kSteps; ++step)
      for (int py = 0; py < kPositions; ++py)
        for (int px = 0; px < kPositions; ++px) {
          Stamp& stamp = stamps_[(std::size_t(step) * kPositions + py) * kPositions + px];
          // Anti-aliased: full inside the radius, fading over the half pixel either side of its edge.
          const double reach = step * kRadiusStep + 0.5;
          const double cx = kReachBack + (px + 0.5) / kPositions, cy = kReachBack + (py + 0.5) / kPositions;
          for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
              const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
              const double cover = std::clamp(reach - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
              stamp[y][x] = static_cast<unsigned char>((unsigned(cover * 255) * (kShades - 1) + 127) / 255);
            }
        }
  }

  std::vector<Stamp> stamps_;
};

// Palette shades per pixel, 0 background to kShades - 1 full ink, with a border that stamps
// reaching over the edge may draw into. Brush centres are kept in fixed point, in units of a
// sub-pixel position.
class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width),
        height_(height),
        stride_(width + 2 * kBorder),
        shades_(std::size_t(stride_) * (height + 2 * kBorder)),
        brushes_(Brushes::get()) {}

  void dab(Point p, int step) { dab(int(fixed(p.x, 0)), int(fixed(p.y, 0)), step); }

  // Round-capped strokes along the points: dabs close enough that their overlap leaves no
  // ripple on the edges (a spacing s leaves s * s / (8 * radius) pixel: 0.05 at most).
  void polyline(std::span<const Point> points, double radius) {
    if (points.empty()) return;
    const int step = Brushes::step(radius);
    const double spacing = std::clamp(0.4 * radius, 0.35, 1.0);
    for (std::size_t i = 1; i < points.size(); ++i) {
      const Point a = points[i - 1], b = points[i];
      const double dx = b.x - a.x, dy = b.y - a.y;
      const int dabs = int(std::sqrt(dx * dx + dy * dy) / spacing) + 1;
      // Fixed point with 16 more bits, stepped without a division per dab.
      const long x0 = fixed(a.x, 16), y0 = fixed(a.y, 16), sx = fixed(dx / dabs, 16), sy = fixed(dy / dabs, 16);
      for (int k = 0; k < dabs; ++k) dab(int((x0 + sx * k) >> 16), int((y0 + sy * k) >> 16), step);
    }
    dab(points.back(), step);
  }

  int width() const { return width_; }
  int height() const { return height_; }
  const unsigned char* row(int y) const { return &shades_[std::size_t(y + kBorder) * stride_ + kBorder]; }

 private:
  // A stamp's row as one vector, so that its maximum with the canvas is one instruction.
  using Row = unsigned char __attribute__((vector_size(Brushes::kSide)));
  static constexpr int kBorder = Brushes::kSide;
  static constexpr int kUnitBits = Brushes::kPositionBits, kUnit = Brushes::kPositions;
  static constexpr int kOutside = Brushes::kSide / 2 * kUnit;  // a centre this far out reaches no pixel

  // v in sub-pixel units with extra fraction bits, rounded down; far outside the picture is as good as 1e6 out.
  static long fixed(double v, int extra) {
    return long(std::floor(std::clamp(v, -1e6, 1e6) * kUnit * double(1L << extra)));
  }

  // A stamp centred at (x, y) in fixed point; one wholly outside the picture draws nothing.
  void dab(int x, int y, int step) {
    if (x <= -kOutside || y <= -kOutside || x >= width_ * kUnit + kOutside || y >= height_ * kUnit + kOutside) return;
    const Brushes::Stamp& stamp = brushes_.stamp(step, x & (kUnit - 1), y & (kUnit - 1));
    const std::size_t stride = std::size_t(stride_);
    unsigned char* row = &shades_[std::size_t((y >> kUnitBits) - Brushes::kReachBack + kBorder) * stride +
                                  std::size_t((x >> kUnitBits) - Brushes::kReachBack + kBorder)];
    for (const auto& line : stamp) {
      Row ink, was;
      std::memcpy(&ink, line.data(), sizeof ink);
      std::memcpy(&was, row, sizeof was);
      was = was > ink ? was : ink;
      std::memcpy(row, &was, sizeof was);
      row += stride;
    }
  }

  int width_, height_, stride_;
  std::vector<unsigned char> shades_;
  const Brushes& brushes_;
};

// The sine to about 1e-5, plenty for bending a picture and much cheaper than the library's.
double roughSin(double x) {
  x -= 2 * std::numbers::pi * std::nearbyint(x / (2 * std::numbers::pi));  // into [-pi, pi]
  if (x > std::numbers::pi / 2) x = std::numbers::pi - x;
  if (x < -std::numbers::pi / 2) x = -std::numbers::pi - x;
  const double x2 = x * x;  // Taylor to x^11 on [-pi/2, pi/2]
  return x * (1 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 * (1.0 / 362880 - x2 / 39916800)))));
}

// A gentle sine warp of the whole picture, so that no glyph keeps straight strokes.
struct Warp {
  double ampX, freqX, phaseX, ampY, freqY, phaseY;
  Point operator()(Point p) const {
    return {p.x + ampX * roughSin(p.y * freqX + phaseX), p.y + ampY * roughSin(p.x * freqY + phaseY)};
  }
};

// Splits every segment into pieces of at most maxStep pixels so that the warp bends them.
void subdivide(std::span<const Point> points, double maxStep, Polyline& out) {
  out.clear();
  if (points.empty()) return;
  out.push_back(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) {
    const Point a = points[i - 1], b = points[i];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const int pieces = std::max(1, int(std::ceil(std::sqrt(dx * dx + dy * dy) / maxStep)));
    for (int k = 1; k <= pieces; ++k) out.push_back({a.x + dx * k / pieces, a.y + dy * k / pieces});
  }
}

void drawDigits(Canvas& canvas, const Digits& digits, FastRandom& random, double radius) {
  if (digits.empty()) return;
  const double w = canvas.width(), h = canvas.height();
  const double cell = w * 0.8 / double(digits.size());
  const double size = std::min(h * 0.58, cell / kGlyphWidth * 0.85);  // glyph height
  const Warp warp{h * 0.03, random.uniform(0.05, 0.09), random.uniform(0, 6.3),
                  h * 0.04, random.uniform(0.03, 0.06), random.uniform(0, 6.3)};
  Polyline placed, bent;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const double scale = size * random.uniform(0.85, 1.12);
    const double angle = random.uniform(-0.32, 0.32);
    const double shear = random.uniform(-0.2, 0.2);
    const double cx = w * 0.1 + cell * (i + 0.5) + random.uniform(-0.08, 0.08) * cell;
    const double cy = h * 0.5 + random.uniform(-0.1, 0.1) * h;
    const double c = std::cos(angle), s = std::sin(angle);
    for (const Polyline& stroke : glyphs()[digits[i] % 10]) {
      placed.clear();
      for (Point p : stroke) {
        const double x = (p.x - kGlyphWidth / 2 + shear * (p.y - 0.5)) * scale;
        const double y = (p.y - 0.5) * scale;
        placed.push_back({cx + c * x - s * y, cy + s * x + c * y});
      }
      subdivide(placed, kWarpStep, bent);
      for (Point& p : bent) p = warp(p);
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
  for (double x = 0; x <= w; x += 5)
    curve.push_back({x, h * 0.5 + tilt * (x / w - 0.5) + amp * roughSin(x * freq + phase)});
  canvas.polyline(curve, radius * random.uniform(0.45, 0.6));
  // Dots all over.
  const int dots = int(w * h / 160);
  for (int i = 0; i < dots; ++i) {
    const Point p{random.uniform(0, w), random.uniform(0, h)};
    canvas.dab(p, Brushes::step(random.uniform(0.5, 1.3)));
  }
}

// One random dark ink colour; the palette runs from a light background to it.
struct Rgb {
  unsigned char r, g, b;
};
static_assert(sizeof(Rgb) == 3, "PLTE holds three bytes an entry");

std::array<Rgb, kShades> palette(FastRandom& random) {
  const double hue = random.uniform(0, 6), sat = random.uniform(0.5, 1.0), val = random.uniform(0.25, 0.45);
  const double f = hue - std::floor(hue);
  const double p = val * (1 - sat), q = val * (1 - sat * f), t = val * (1 - sat * (1 - f));
  const std::array<std::array<double, 3>, 6> sextants = {
      {{val, t, p}, {q, val, p}, {p, val, t}, {p, q, val}, {t, p, val}, {val, p, q}}};
  const auto& ink = sextants[std::size_t(hue) % 6];
  std::array<double, 3> paper;
  for (double& channel : paper) channel = random.uniform(0.92, 1.0);
  std::array<Rgb, kShades> colours;
  for (int i = 0; i < kShades; ++i) {
    const double k = double(i) / (kShades - 1);
    auto mix = [&](int c) {
      return static_cast<unsigned char>(std::lround(255 * (paper[c] + (ink[c] - paper[c]) * k)));
    };
    colours[i] = {mix(0), mix(1), mix(2)};
  }
  return colours;
}

// The scanlines as PNG filters them: a filter byte (0, none: the usual choice for palette
// pictures) and two 4-bit shades a byte.
std::size_t scanlinesSize(int width, int height) { return (std::size_t(width + 1) / 2 + 1) * std::size_t(height); }

void scanlines(const Canvas& canvas, unsigned char* out) {
  static_assert(std::endian::native == std::endian::little, "the packing reads words low byte first");
  const std::size_t pairs = std::size_t(canvas.width()) / 2;
  for (int y = 0; y < canvas.height(); ++y) {
    const unsigned char* shades = canvas.row(y);
    *out++ = 0;
    std::size_t i = 0;
    // Eight shades at a time: each 16-bit lane's two shades into its low byte, then those bytes side by side.
    for (; i + 4 <= pairs; i += 4) {
      std::uint64_t word;
      std::memcpy(&word, shades + 2 * i, 8);
      constexpr std::uint64_t kLow = 0x00FF00FF00FF00FF;
      word = ((word & kLow) << 4 | (word >> 8 & kLow));
      word = (word | word >> 8) & 0x0000FFFF0000FFFF;
      const auto four = std::uint32_t(word | word >> 16);
      std::memcpy(out + i, &four, 4);
    }
    for (; i < pairs; ++i) out[i] = static_cast<unsigned char>(shades[2 * i] << 4 | shades[2 * i + 1]);
    out += pairs;
    if (canvas.width() % 2) *out++ = static_cast<unsigned char>(shades[canvas.width() - 1] << 4);
  }
}

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// The scanlines' zlib stream in at most capacity bytes, or 0: the run coder first, and for the
// rare picture it leaves too long, a general compressor, which costs more than drawing it.
std::size_t compress(std::span<const unsigned char> lines, unsigned char* out, std::size_t capacity) {
  if (const std::size_t size = runDeflate(lines, out, capacity)) return size;
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> general(libdeflate_alloc_compressor(kGeneralLevel));
  return general ? libdeflate_zlib_compress(general.get(), lines.data(), lines.size(), out, capacity) : 0;
}

void putBigEndian(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (24 - 8 * i) & 0xFF);
}

// A chunk whose data (size bytes) already sits at out[at + 8]: its length, type and CRC around it.
void closeChunk(std::string& out, std::size_t at, const char* type, std::size_t size) {
  putBigEndian(&out[at], std::uint32_t(size));
  std::memcpy(&out[at + 4], type, 4);
  putBigEndian(&out[at + 8 + size], libdeflate_crc32(0, &out[at + 4], 4 + size));
}

void putChunk(std::string& out, const char* type, const void* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 12 + size);
  if (size > 0) std::memcpy(&out[at + 8], data, size);
  closeChunk(out, at, type, size);
}

// Every picture of one size has one length, whatever it shows: the compressed scanlines get a
// fixed budget and a private ancillary chunk, which decoders skip, fills what they leave.
std::size_t compressedBudget(int width, int height) { return scanlinesSize(width, height) * kBudgetShare / 100 + 256; }

// The picture drawn once, or nothing when its compressed scanlines overrun the budget.
std::optional<std::string> draw(const Digits& digits, int width, int height, unsigned char* lines) {
  FastRandom random;
  Canvas canvas(width, height);
  const double radius = height * random.uniform(0.022, 0.03);
  drawDigits(canvas, digits, random, radius);
  drawNoise(canvas, random, radius);
  const auto colours = palette(random);
  scanlines(canvas, lines);

  const std::size_t budget = compressedBudget(width, height);
  std::string out;
  out.reserve(8 + 25 + 12 + sizeof colours + 12 + budget + 12 + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);
  char header[13];
  putBigEndian(header, std::uint32_t(width));
  putBigEndian(header + 4, std::uint32_t(height));
  const char depthAndKinds[5] = {4, 3, 0, 0, 0};  // 4-bit palette indices; deflate; filters of method 0; not interlaced
  std::memcpy(header + 8, depthAndKinds, 5);
  putChunk(out, "IHDR", header, sizeof header);
  putChunk(out, "PLTE", colours.data(), sizeof colours);
  const std::size_t at = out.size();
  out.resize(at + 8 + budget + 4);
  const std::size_t size =
      compress({lines, scanlinesSize(width, height)}, reinterpret_cast<unsigned char*>(&out[at + 8]), budget);
  if (size == 0) return std::nullopt;
  out.resize(at + 8 + size + 4);
  closeChunk(out, at, "IDAT", size);
  const std::size_t fill = out.size();
  out.resize(fill + 12 + budget - size);  // zeros
  closeChunk(out, fill, kFillChunk, budget - size);
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace

std::string renderPng(const Digits& digits, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  const auto lines = std::make_unique_for_overwrite<unsigned char[]>(scanlinesSize(width, height));
  // A picture that fits in no way is drawn again; none of 100,000 of up to 8 digits needed it at 240 x 90.
  for (int attempt = 0; attempt < kDrawings; ++attempt)
    if (auto png = draw(digits, width, height, lines.get())) return std::move(*png);
  return {};
}

}  // namespace captcha
