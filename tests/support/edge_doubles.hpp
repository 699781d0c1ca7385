#pragma once
// Doubles where a shortest-digit formatter is most likely to slip: the
// extremes, and every power of two and of ten with its three nearest
// neighbours on each side (the subnormals among them).

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace velmora::testing {

inline std::vector<double> edge_doubles() {
    std::vector<double> values = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()};
    auto with_neighbours = [&](double v) {
        double below = v, above = v;
        for (int i = 0; i < 3; ++i) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, INFINITY);
            values.insert(values.end(), {below, above});
        }
        values.push_back(v);
    };
    for (int k = -1074; k <= 1023; ++k) with_neighbours(std::ldexp(1.0, k));
    for (int k = -323; k <= 308; ++k) with_neighbours(std::strtod(("1e" + std::to_string(k)).c_str(), nullptr));
    return values;
}

}  // namespace velmora::testing
