// The route's geometry: the line spacing the default cell comes from, and
// the distance from each cell to the nearest point for blanking.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "grid/grid.h"

namespace grid {

namespace {

constexpr double PI = 3.14159265358979323846;

double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    double m = values[mid];
    if (values.size() % 2 == 0) m = (m + *std::max_element(values.begin(), values.begin() + mid)) / 2;
    return m;
}

// Points binned into square cells of `size` metres.
struct Bins {
    double size = 1, x0 = 0, y0 = 0;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;

    static std::uint64_t key(std::int64_t i, std::int64_t j) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
               static_cast<std::uint32_t>(j);
    }
    std::int64_t col(double x) const { return static_cast<std::int64_t>(std::floor((x - x0) / size)); }
    std::int64_t row(double y) const { return static_cast<std::int64_t>(std::floor((y - y0) / size)); }
    const std::vector<std::uint32_t>* at(std::int64_t i, std::int64_t j) const {
        const auto it = cells.find(key(i, j));
        return it == cells.end() ? nullptr : &it->second;
    }
};

Bins make_bins(const std::vector<double>& x, const std::vector<double>& y, double size) {
    Bins bins;
    bins.size = size;
    bins.x0 = *std::min_element(x.begin(), x.end());
    bins.y0 = *std::min_element(y.begin(), y.end());
    for (std::size_t i = 0; i < x.size(); ++i)
        bins.cells[Bins::key(bins.col(x[i]), bins.row(y[i]))].push_back(static_cast<std::uint32_t>(i));
    return bins;
}

}  // namespace

double median_step(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double d = std::hypot(x[i] - x[i - 1], y[i] - y[i - 1]);
        if (d > 0) steps.push_back(d);
    }
    return median_of(std::move(steps));
}

double estimate_line_spacing(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    if (n < 3) return 0;
    const double step = median_step(x, y);
    if (!(step > 0)) return 0;
    // Lines: cut where the heading turns by more than 45 degrees from the
    // last step's, or where a step is ten times the usual one.
    std::vector<std::uint32_t> line(n, 0);
    std::vector<double> heading(n, 0);
    std::uint32_t current = 0;
    double last = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 1; i < n; ++i) {
        const double dx = x[i] - x[i - 1], dy = y[i] - y[i - 1];
        const double d = std::hypot(dx, dy);
        if (d > 10 * step) {
            ++current;
            last = std::numeric_limits<double>::quiet_NaN();
        } else if (d > 0) {
            const double h = std::atan2(dy, dx);
            if (std::isfinite(last)) {
                double turn = std::fabs(h - last);
                if (turn > PI) turn = 2 * PI - turn;
                if (turn > PI / 4) ++current;
            }
            last = h;
        }
        line[i] = current;
    }
    if (current == 0) return 0;
    // The local direction at each point, from its neighbours on the route.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i > 0 ? i - 1 : i, b = i + 1 < n ? i + 1 : i;
        heading[i] = std::atan2(y[b] - y[a], x[b] - x[a]);
    }
    // The nearest point of another line across the route (more than 45
    // degrees from its direction, so that a line cut by a gap does not count
    // as its own neighbour), searched ring by ring of bins.
    const double bin = 4 * step;
    const Bins bins = make_bins(x, y, bin);
    double x_lo = x[0], x_hi = x[0], y_lo = y[0], y_hi = y[0];
    for (std::size_t i = 1; i < n; ++i) {
        x_lo = std::min(x_lo, x[i]), x_hi = std::max(x_hi, x[i]);
        y_lo = std::min(y_lo, y[i]), y_hi = std::max(y_hi, y[i]);
    }
    const std::int64_t max_ring =
        std::min<std::int64_t>(static_cast<std::int64_t>(std::max(x_hi - x_lo, y_hi - y_lo) / bin) + 1, 256);
    std::vector<double> nearest;
    nearest.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t ci = bins.col(x[i]), cj = bins.row(y[i]);
        const double hx = std::cos(heading[i]), hy = std::sin(heading[i]);
        double best = std::numeric_limits<double>::infinity();
        for (std::int64_t r = 0; r <= max_ring; ++r) {
            if (best <= (r - 1) * bin) break;  // nothing in this ring can be nearer
            for (std::int64_t di = -r; di <= r; ++di) {
                for (std::int64_t dj = -r; dj <= r; ++dj) {
                    if (std::max(std::llabs(di), std::llabs(dj)) != r) continue;
                    const auto* cell = bins.at(ci + di, cj + dj);
                    if (cell == nullptr) continue;
                    for (const std::uint32_t j : *cell) {
                        if (line[j] == line[i]) continue;
                        const double dx = x[j] - x[i], dy = y[j] - y[i];
                        const double d = std::hypot(dx, dy);
                        if (!(d > 0) || d >= best) continue;
                        // cos of the angle to the own direction below cos 45.
                        if (std::fabs(dx * hx + dy * hy) > d * std::sqrt(0.5)) continue;
                        best = d;
                    }
                }
            }
        }
        if (std::isfinite(best)) nearest.push_back(best);
    }
    // Too few points see another line across them: one line after all.
    if (nearest.size() < n / 10) return 0;
    return median_of(std::move(nearest));
}

std::vector<float> distance_to_points(const std::vector<double>& x, const std::vector<double>& y,
                                      const Raster& geometry, double limit) {
    const std::size_t cells = static_cast<std::size_t>(geometry.width) * geometry.height;
    const float beyond = static_cast<float>(limit * 2 + 1);
    std::vector<float> out(cells, beyond);
    if (x.empty() || !(limit > 0)) return out;
    const Bins bins = make_bins(x, y, limit);
    for (int r = 0; r < geometry.height; ++r) {
        const double cy = geometry.y0 - (r + 0.5) * geometry.cell;
        const std::int64_t bj = bins.row(cy);
        for (int c = 0; c < geometry.width; ++c) {
            const double cx = geometry.x0 + (c + 0.5) * geometry.cell;
            const std::int64_t bi = bins.col(cx);
            double best = limit * 2 + 1;
            for (std::int64_t di = -1; di <= 1; ++di)
                for (std::int64_t dj = -1; dj <= 1; ++dj) {
                    const auto* cell = bins.at(bi + di, bj + dj);
                    if (cell == nullptr) continue;
                    for (const std::uint32_t j : *cell) best = std::min(best, std::hypot(x[j] - cx, y[j] - cy));
                }
            out[static_cast<std::size_t>(r) * geometry.width + c] = static_cast<float>(best);
        }
    }
    return out;
}

}  // namespace grid
