// A line the method lacks, looked for in the counts of a point and its
// neighbours along the route summed: a weak source spread over some
// neighbouring points (a contaminated patch of ground) stands out of their
// pooled counts where no single point's does.
//
// Plain records and free functions; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "lsq/gain_profile.h"

namespace lsq {

// The pooled scan's score beyond which the flag may be set (p = 0.005, as
// each of the point's own scores), and the point's own line at the pooled
// line's energy beyond which it is: a one-sided p = 0.05 at a known energy.
// The second keeps the flag the point's: a clean point beside a source, or
// beside a neighbour's own strong misfit, has a high pooled score but no
// line of its own there.
inline constexpr double ROUTE_Z = MISFIT_Z;
inline constexpr double ROUTE_OWN_Z = 1.6448536269514722;

struct RouteLine {
    int points = 0;          // spans pooled, the point's own included; 0 when it has none
    double centre = -1.0;    // the pooled line's centre on the calibration's channel scale; -1 when none
    double local_z = 0.0;    // the pooled line's signed root of the likelihood ratio
    double z = std::numeric_limits<double>::quiet_NaN();      // its look-elsewhere chance as a normal score
    double own_z = std::numeric_limits<double>::quiet_NaN();  // the point's own line there (line_z_at)
};

// The line scan (peak_score) of spans[own] pooled with every other span of
// `spans` that covers the same fitted channels with the same components: the
// counts summed channel by channel (each on its own point's channel scale),
// the fixed means and each component's responses summed (each at its own
// point's gain), the components' coefficients and the line fitted again over
// the pooled counts; the line placed at the pooled points' mean gain (their
// gains differ by far less than the resolution). Then the point's own line
// at the pooled line's centre. Null spans, and spans without channels, are
// left out.
RouteLine route_line(const std::vector<const ProfileSpan*>& spans, std::size_t own);

// Puts the pooled score into the profile's record: route_z, route_own_z,
// route_points, and the fit-quality flag set when the pooled score passes
// ROUTE_Z and the point's own line there ROUTE_OWN_Z.
void apply_route_line(const RouteLine& line, ProfileFit* fit);

}  // namespace lsq
