#include "core/json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace dravik::core::json {
namespace {

// ryu writes plain decimals while the number has at most this many digits
// before the point.
constexpr int kMaxPlainDigits = 16;
// ...and plain "0.000ddd" down to this many zeros after the point.
constexpr int kMaxLeadingZeros = 4;

struct Decimal {
  std::string digits;  // significant digits, no leading or trailing zeros
  int exponent = 0;    // value = 0.digits * 10^exponent (ryu's "kk")
};

Decimal shortest_digits(double magnitude) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr);  // like "1.2345e+29"
  const auto e = text.find('e');
  Decimal decimal;
  for (char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
  decimal.exponent = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return decimal;
}

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";

  const Decimal d = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  if (length <= kk && kk <= kMaxPlainDigits) {  // 1234e7 -> 12340000000.0
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= kMaxPlainDigits) {  // 1234e-2 -> 12.34
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (-kMaxLeadingZeros - 1 < kk && kk <= 0) {  // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {  // 1e30, 1.234e33, 1.5e-7
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace dravik::core::json
