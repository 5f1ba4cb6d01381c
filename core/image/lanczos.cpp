/*
 * Resizes a raster one axis at a time: each axis gets a table of normalised weights for its output
 * coordinates, rows are resampled into a buffer of doubles, and columns are then resampled from
 * that buffer into the result. Because the intermediate stays in floating point, rounding and
 * clamping happen once, when a final sample is stored. Samples are read and written through
 * helpers that hide the 8-bit and 16-bit layouts, so both passes count in samples, not bytes.
 */
#include "core/image/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace dravik::core::image {

namespace {

constexpr int kLobes = 3;

// The contributions of source samples to one output sample.
struct Taps {
  // Source index that weights[0] applies to; weights[k] belongs to sample first + k.
  std::size_t first = 0;
  std::vector<double> weights;
};

// One Taps per output coordinate along an axis of `source_size` samples.
std::vector<Taps> taps_for(std::uint32_t source_size, std::uint32_t target_size) {
  const double scale = static_cast<double>(source_size) / target_size;
  // Shrinking 200 samples to 100 gives scale 2, so the support grows from 3 to 6 source samples;
  // when enlarging, stretch stays 1 and the kernel keeps its own width.
  const double stretch = std::max(scale, 1.0);
  const double support = kLobes * stretch;
  std::vector<Taps> all(target_size);
  for (std::uint32_t out = 0; out < target_size; ++out) {
    // Sample centres lie at half coordinates: at scale 2, output 0 is centred on 1.0, the border
    // between source samples 0 and 1.
    const double center = (out + 0.5) * scale;
    const auto low = static_cast<std::int64_t>(std::floor(center - support));
    const auto high = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::max<std::int64_t>(low, 0);
    const std::int64_t last = std::min<std::int64_t>(high, static_cast<std::int64_t>(source_size) - 1);
    Taps& taps = all[out];
    taps.first = static_cast<std::size_t>(first);
    double sum = 0;
    for (std::int64_t at = first; at <= last; ++at) {
      const double weight = lanczos_kernel((at + 0.5 - center) / stretch, kLobes);
      taps.weights.push_back(weight);
      sum += weight;
    }
    // Makes the weights add up to 1, so a flat area keeps its level even where the window was cut
    // off at an image edge.
    if (sum != 0) {
      for (double& weight : taps.weights) weight /= sum;
    }
  }
  return all;
}

double sample_at(const Raster& raster, std::size_t index) {
  if (raster.bit_depth == 16) {
    return (raster.samples[2 * index] << 8) | raster.samples[2 * index + 1];
  }
  return raster.samples[index];
}

void store_at(Raster& raster, std::size_t index, double value) {
  const double top = raster.bit_depth == 16 ? 65535.0 : 255.0;
  // The kernel has negative lobes, so values beside a sharp edge can fall below 0 or above the
  // top; they are clamped before the cast to unsigned.
  const auto level = static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, top));
  if (raster.bit_depth == 16) {
    raster.samples[2 * index] = static_cast<std::uint8_t>(level >> 8);
    raster.samples[2 * index + 1] = static_cast<std::uint8_t>(level & 0xff);
  } else {
    raster.samples[index] = static_cast<std::uint8_t>(level);
  }
}

}  // namespace

double lanczos_kernel(double x, int lobes) {
  // The limit at 0, where the formula below would divide 0 by 0.
  if (x == 0) return 1;
  if (x <= -lobes || x >= lobes) return 0;
  const double px = std::numbers::pi * x;
  return lobes * std::sin(px) * std::sin(px / lobes) / (px * px);
}

Raster resize_lanczos3(const Raster& source, std::uint32_t width, std::uint32_t height) {
  if (source.width == width && source.height == height) return source;
  const std::size_t channels = source.channels;
  // Horizontal pass into floating point, then the vertical pass into the result.
  const auto across = taps_for(source.width, width);
  // Already at the target width but still at the source height, so the vertical pass steps through
  // it by `width`.
  std::vector<double> wide(std::size_t{width} * source.height * channels);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& taps = across[x];
      for (std::size_t c = 0; c < channels; ++c) {
        double value = 0;
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
          value += taps.weights[k] * sample_at(source, (std::size_t{y} * source.width + taps.first + k) * channels + c);
        }
        wide[(std::size_t{y} * width + x) * channels + c] = value;
      }
    }
  }
  Raster result;
  result.width = width;
  result.height = height;
  result.channels = source.channels;
  result.bit_depth = source.bit_depth;
  result.samples.resize(result.row_bytes() * height);
  const auto down = taps_for(source.height, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& taps = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        double value = 0;
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
          value += taps.weights[k] * wide[((taps.first + k) * width + x) * channels + c];
        }
        store_at(result, (std::size_t{y} * width + x) * channels + c, value);
      }
    }
  }
  return result;
}

}  // namespace dravik::core::image
