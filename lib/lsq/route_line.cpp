// The line scan over a point's counts pooled with its neighbours'.
#include "lsq/route_line.h"

#include <algorithm>

#include "lsq/excess.h"
#include "lsq/likelihood.h"

namespace lsq {

namespace {

// The sizes of `b`'s vectors are checked, not `a`'s, so route_line first compares the reference
// with itself and then each span against it; after that the summing loops can index every vector
// by the reference's sizes.
bool same_layout(const ProfileSpan& a, const ProfileSpan& b) {
    return a.channels == b.channels && a.first == b.first && a.components == b.components &&
           std::equal(a.slot, a.slot + a.components, b.slot) &&
           b.counts.size() == static_cast<std::size_t>(b.channels) && b.fixed.size() == b.counts.size() &&
           b.response.size() == b.counts.size() * static_cast<std::size_t>(b.components);
}

// The scan only borrows these arrays, so they must outlive the call it is passed to.
PeakScan scan_of(const double* counts, const double* fixed, const double* response, int n, int components,
                 const double* start, double first, double gain) {
    PeakScan scan;
    scan.n = n;
    scan.counts = counts;
    scan.fixed = fixed;
    scan.response = response;
    scan.components = components;
    scan.start = start;
    // Channel numbers times gain give the calibration's scale: with first = 20 and gain = 1.01 the
    // scan starts at 20.2 in steps of 1.01.
    scan.first = first * gain;
    scan.width = gain;
    scan.fwhm = LINE_FWHM;
    scan.at = LINE_FWHM_AT;
    scan.mean_floor = ml::MEAN_FLOOR;
    return scan;
}

}  // namespace

RouteLine route_line(const std::vector<const ProfileSpan*>& spans, std::size_t own) {
    RouteLine out;
    // An early return leaves points at 0 and both scores NaN.
    if (own >= spans.size() || spans[own] == nullptr || spans[own]->channels < 2) return out;
    const ProfileSpan& ref = *spans[own];
    if (!same_layout(ref, ref) || ref.components < 1 || ref.components > records::MAX_COMPONENTS) return out;
    const std::size_t n = static_cast<std::size_t>(ref.channels);
    const int C = ref.components;
    std::vector<double> counts(n, 0.0), fixed(n, 0.0), response(n * static_cast<std::size_t>(C), 0.0);
    double start[records::MAX_COMPONENTS] = {};
    double gain = 0.0;
    for (const ProfileSpan* s : spans) {
        // The point's own span passes this test too, so points is at least 1 and the means below
        // never divide by zero.
        if (s == nullptr || s->channels < 2 || !same_layout(ref, *s)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            counts[i] += s->counts[i];
            fixed[i] += s->fixed[i];
        }
        for (std::size_t i = 0; i < response.size(); ++i) response[i] += s->response[i];
        for (int j = 0; j < C; ++j) start[j] += s->coefficient[j];
        gain += s->gain;
        ++out.points;
    }
    // The summed responses take the mean coefficient: their model starts
    // at about the sum of the points' own.
    for (int j = 0; j < C; ++j) start[j] /= out.points;
    gain /= out.points;
    const PeakScore pooled = peak_score(scan_of(counts.data(), fixed.data(), response.data(), static_cast<int>(n), C,
                                                start, ref.first, gain));
    out.centre = pooled.centre;
    out.local_z = pooled.local_z;
    out.z = pooled.z;
    // Without a pooled centre own_z stays NaN. Otherwise the point's own counts, coefficients and
    // gain are used, not the pooled ones.
    if (pooled.centre >= 0.0)
        out.own_z = line_z_at(scan_of(ref.counts.data(), ref.fixed.data(), ref.response.data(), static_cast<int>(n), C,
                                      ref.coefficient, ref.first, ref.gain),
                              pooled.centre);
    return out;
}

void apply_route_line(const RouteLine& line, ProfileFit* fit) {
    fit->route_points = line.points;
    fit->route_z = line.z;
    fit->route_own_z = line.own_z;
    // A NaN score fails its comparison, so a missing line sets no flag. The flag is only ever
    // raised here: a misfit set earlier stays.
    if (line.z > ROUTE_Z && line.own_z > ROUTE_OWN_Z) fit->misfit = 1;
}

}  // namespace lsq
