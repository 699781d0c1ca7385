#pragma once
// Decimal texts of doubles that read back as the very same double.

#include <cstddef>
#include <string>

namespace velmora {

// The shortest decimal digits that read back as `v` (as std::to_chars picks
// them), laid out in plain notation without an exponent: 1e23 gives a 1 and
// 23 zeros, 1e-7 gives 0.0000001, negative zero gives -0. Above 2^53 this is
// not the exact decimal value of `v` (99999999999999991611392 for 1e23), but
// the short text a reader turns back into `v`. `v` must be finite.
std::string shortest_plain_decimal(double v);

// The same text into a buffer of at least kShortestPlainMax bytes; returns
// the end. The longest is the smallest subnormal's: 323 zeros after the point.
inline constexpr std::size_t kShortestPlainMax = 352;
char* write_shortest_plain_decimal(char* out, double v);

}  // namespace velmora
