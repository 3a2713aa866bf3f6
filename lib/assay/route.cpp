// Pooling along the route: every point's fit-quality flag also looks at the
// line scan over its counts summed with those of its neighbours in run order
// (lsq::route_line). A point waits in the writer until the neighbours it
// pools are evaluated; the run is read in chunks (run_points) so that the
// pooled scans of a chunk run on all the threads, and the points are then
// written in order as before.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "assay/run_steps.h"
#include "lsq/route_line.h"
#include "platform/workers.h"

namespace assay {

namespace {

// Points pooled either side of a point in run order. Two: a point of a patch
// some ten points across then sums five spectra (its line's significance
// grows by some √5), and a point at the patch's edge still three of the
// patch's; more would dilute the edge's points with clean neighbours' counts.
constexpr std::size_t ROUTE_NEIGHBOURS = 2;
// Neighbours are pooled while each step between them is at most this many
// times the run's median step: a line's turn, a gap in the route or a jump
// in position ends the pooling there.
constexpr double ROUTE_STEP_FACTOR = 2.0;
constexpr double EARTH_RADIUS_M = 6371000.0;
constexpr double DEGREE = 3.14159265358979323846 / 180.0;

double distance_m(const PointWriter::RouteEntry& a, const PointWriter::RouteEntry& b) {
    const double dy = (b.latitude - a.latitude) * DEGREE * EARTH_RADIUS_M;
    const double dx = (b.longitude - a.longitude) * DEGREE * EARTH_RADIUS_M *
                      std::cos(0.5 * (a.latitude + b.latitude) * DEGREE);
    return std::sqrt(dx * dx + dy * dy);
}

// The median of the steps between neighbouring held points, times the
// factor; infinite when no step can be measured (a route without positions
// pools by run order alone).
double step_limit(const std::deque<PointWriter::RouteEntry>& route) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < route.size(); ++i) {
        const double d = distance_m(route[i - 1], route[i]);
        if (std::isfinite(d)) steps.push_back(d);
    }
    if (steps.empty()) return std::numeric_limits<double>::infinity();
    const std::size_t middle = steps.size() / 2;
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(middle), steps.end());
    return ROUTE_STEP_FACTOR * steps[middle];
}

lsq::RouteLine pooled_at(const PointWriter& w, std::size_t i) {
    const std::deque<PointWriter::RouteEntry>& route = w.route;
    std::vector<const lsq::ProfileSpan*> spans{route[i].span.get()};
    const auto near = [&](std::size_t a, std::size_t b) { return distance_m(route[a], route[b]) <= w.route_step_limit; };
    for (std::size_t j = i; j > 0 && i - (j - 1) <= ROUTE_NEIGHBOURS && near(j - 1, j); --j)
        spans.push_back(route[j - 1].span.get());
    for (std::size_t j = i + 1; j < route.size() && j - i <= ROUTE_NEIGHBOURS && near(j - 1, j); ++j)
        spans.push_back(route[j].span.get());
    return lsq::route_line(spans, 0);
}

// The point's Poisson columns (and the smoothed ones' place) once pooled.
void release(PointWriter* w, PointWriter::RouteEntry* e, const lsq::RouteLine& line, EvaluationJob* job) {
    if (e->span) lsq::apply_route_line(line, &e->fit->profile);
    if (w->context->gain == GainMode::track) {
        w->held_rows.push_back(std::move(e->prefix));
        w->held_fits.push_back(std::move(e->fit));
        return;
    }
    const std::size_t end = w->context->smooth ? w->smooth_from : w->columns.size();
    const std::vector<DetailsColumn> poisson(w->columns.begin() + static_cast<std::ptrdiff_t>(w->track_from),
                                             w->columns.begin() + static_cast<std::ptrdiff_t>(end));
    job->result = e->fit->result;
    job->poisson = e->fit->poisson;
    job->profile = e->fit->profile;
    std::string rest = details_row(poisson, *job);
    if (w->context->smooth) {
        rest.back() = ',';
        w->held_rows.push_back(e->prefix + rest);
        w->held_smooth.push_back(e->fit->smooth);
    } else {
        w->details_text += e->prefix;
        w->details_text += rest;
        if (w->details_text.size() >= (1u << 16)) {
            if (!write_output(w->details, w->details_text.data(), w->details_text.size()) && !w->write_failed) {
                w->write_errno = errno;
                w->write_failed = true;
            }
            w->details_text.clear();
        }
    }
    e->fit.reset();
    e->prefix.clear();
}

}  // namespace

void hold_route_point(PointWriter* w, PointJob* point) {
    const EvaluationJob& job = point->job;
    PointWriter::RouteEntry e;
    e.prefix = row_before(point->details_line, w->track_from);
    e.fit = std::make_unique<PointWriter::HeldFit>(PointWriter::HeldFit{job.result, job.poisson, job.profile, job.smooth});
    if (job.result == 0 && job.profile.result == 0 && point->span && point->span->channels > 0)
        e.span = std::move(point->span);
    e.latitude = job.latitude;
    e.longitude = job.longitude;
    w->route.push_back(std::move(e));
}

void pool_route(PointWriter* w, platform::Workers* workers, bool last) {
    // The run's step from its first chunk, the same for any number of threads.
    if (w->route_step_limit < 0.0) w->route_step_limit = step_limit(w->route);
    const std::size_t size = w->route.size();
    const std::size_t end = last ? size : (size > ROUTE_NEIGHBOURS ? size - ROUTE_NEIGHBOURS : 0);
    if (end > w->route_next) {
        const std::size_t first = w->route_next;
        std::vector<lsq::RouteLine> lines(end - first);
        platform::for_each_index(*workers, lines.size(), [&](std::size_t k) {
            if (w->route[first + k].span) lines[k] = pooled_at(*w, first + k);
        });
        auto job = std::make_unique<EvaluationJob>();
        for (std::size_t k = 0; k < lines.size(); ++k) release(w, &w->route[first + k], lines[k], job.get());
        w->route_next = end;
    }
    // A released point stays while a later one may pool it.
    while (w->route_next > ROUTE_NEIGHBOURS) {
        w->route.pop_front();
        --w->route_next;
    }
    if (last) {
        w->route.clear();
        w->route_next = 0;
    }
}

}  // namespace assay
