// Figures of the tunnel benchmark's tables: medians of the rounds' values and the cells they are printed in.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quirn::bench {

// The finite values, sorted.
inline std::vector<double> finite(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    std::sort(v.begin(), v.end());
    return v;
}

// The median of the finite values; NaN when there is none.
inline double median(const std::vector<double>& values) {
    const auto v = finite(values);
    if (v.empty()) return NAN;
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "-";
    char b[48];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

inline std::string ratio(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || b <= 0) return "-";
    return fixed(a / b, 2);
}

// "min / median / max" of the finite values; "-" when there is none.
inline std::string spread(const std::vector<double>& values, int decimals) {
    const auto v = finite(values);
    if (v.empty()) return "-";
    return fixed(v.front(), decimals) + " / " + fixed(median(v), decimals) + " / " + fixed(v.back(), decimals);
}

// The order of the columns in `round`: rotated by one each round. `names` gets their labels in that order.
template <class Column>
std::vector<std::size_t> round_order(const std::vector<Column>& columns, std::size_t round, std::string& names) {
    std::vector<std::size_t> order;
    names.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        order.push_back((i + round) % columns.size());
        names += (names.empty() ? "" : ", ") + columns[order.back()].label;
    }
    return order;
}

inline void print_row(const std::string& label, const std::vector<std::string>& cells, int label_width,
                      int cell_width) {
    std::printf("%-*s", label_width, label.c_str());
    for (const auto& c : cells) std::printf(" %*s", cell_width, c.c_str());
    std::printf("\n");
}

}  // namespace quirn::bench
