// Great-circle distances and the neighbour search of the summation: which
// measurements lie within the radius of each, found without testing all pairs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>

#include "convertor/convertor.h"

namespace convertor {

double deg2rad(double x) { return x * PI / 180; }

double rad2deg(double x) { return x * 180 / PI; }

double distance(double lat1, double lon1, double lat2, double lon2, char unit) {
    if (lat1 == lat2 && lon1 == lon2) return 0;
    // Each angle is multiplied by PI first and then divided by 180; the
    // products are taken left to right as written.
    const double phi1 = lat1 * PI / 180;
    const double phi2 = lat2 * PI / 180;
    const double delta = (lon1 - lon2) * PI / 180;
    const double c = std::cos(phi2) * std::cos(phi1) * std::cos(delta) + std::sin(phi2) * std::sin(phi1);
    const double arc_degrees = std::acos(c) * 180 / PI;
    // 60 * 1.1515 = 69.09 statute miles per degree of arc
    const double miles = arc_degrees * 60 * 1.1515;
    if (unit == 'K') return miles * 1.609344;
    if (unit == 'N') return miles * 0.8684;
    return miles;
}

bool accepts_neighbour(double own_lat, double own_lon, double lat, double lon, double radius,
                       double* d) {
    if (lat == own_lat && lon == own_lon) return false;
    *d = distance(own_lat, own_lon, lat, lon, 'K');
    // written so that a distance that is not a number fails
    return *d <= radius && *d > 0;
}

namespace {

// Kilometres per radian of arc as `distance` scales them.
constexpr double KM_PER_RADIAN = 180 / PI * 60 * 1.1515 * 1.609344;

// Allowance on the unit-vector distance, in radians of arc. The law of
// cosines computes the cosine to some 1e-15; near 1 the arc cosine turns
// that into an arc error of the order of its square root. Longitudes are
// placed modulo 360 while `distance` rounds their difference: up to
// GRID_LONGITUDE_LIMIT that differs from the placed geometry by below 4e-13
// rad, which moves a chord by below 1e-6. 4e-6 (about 25 m) leaves a wide
// margin over both.
constexpr double ARC_MARGIN = 4e-6;

uint64_t bits(double x) {
    uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

bool cell_less(const NeighbourIndex::Cell& a, const NeighbourIndex::Cell& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
}

bool band_less(const NeighbourIndex::Banded& a, const NeighbourIndex::Banded& b) {
    return a.latitude < b.latitude || (a.latitude == b.latitude && a.group < b.group);
}

}  // namespace

void build_neighbour_index(const std::vector<double>& latitude, const std::vector<double>& longitude,
                           double radius, NeighbourIndex* index) {
    *index = NeighbourIndex{};
    index->radius = radius;
    // A neighbour needs 0 < d <= radius: a radius that is not above 0 (or not
    // a number) admits none.
    index->admits_none = !(radius > 0);
    const int32_t n = static_cast<int32_t>(latitude.size());

    // Groups of bitwise equal positions; members in ascending index order.
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return std::make_tuple(bits(latitude[a]), bits(longitude[a]), a) <
               std::make_tuple(bits(latitude[b]), bits(longitude[b]), b);
    });
    index->group_of.assign(n, 0);
    index->member.reserve(n);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t m = order[k];
        const bool same = k > 0 && bits(latitude[m]) == bits(latitude[order[k - 1]]) &&
                          bits(longitude[m]) == bits(longitude[order[k - 1]]);
        if (!same) {
            index->member_begin.push_back(k);
            index->group_latitude.push_back(latitude[m]);
            index->group_longitude.push_back(longitude[m]);
        }
        index->group_of[m] = static_cast<int32_t>(index->member_begin.size()) - 1;
        index->member.push_back(m);
    }
    std::vector<int32_t>().swap(order);
    const int32_t groups = static_cast<int32_t>(index->member_begin.size());
    index->member_begin.push_back(n);

    // The law of cosines is the dot product of the two positions' unit
    // vectors, for any angles. Two positions whose arc is at most the radius
    // lie within that arc (chord <= arc) of each other in every coordinate,
    // so with cubes of edge above it a neighbour is in one of the 27 cubes
    // around a position's own cube.
    const double arc = radius / KM_PER_RADIAN * (1 + 1e-6) + ARC_MARGIN;
    double cell = arc;
    if (!(cell < 4)) cell = 4;  // every unit vector then lies in adjacent cubes
    index->cell = cell;
    // The cosine of the law is at most that of the two latitudes' difference
    // on the sphere, whatever the longitudes.
    index->band = arc < 4 ? arc : 4;

    struct Placed {
        NeighbourIndex::Cell cell;
        int32_t group;
    };
    std::vector<Placed> placed;
    placed.reserve(groups);
    index->group_cell.assign(groups, NeighbourIndex::NO_DISTANCE);
    index->group_band.assign(groups, 0);
    for (int32_t g = 0; g < groups; ++g) {
        const double lat = index->group_latitude[g], lon = index->group_longitude[g];
        // the latitude's cosine and sine exactly as `distance` computes them
        const double phi = lat * PI / 180;
        const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
        if (!std::isfinite(lon) || !std::isfinite(cos_phi) || !std::isfinite(sin_phi)) continue;
        index->group_band[g] = std::atan2(sin_phi, std::fabs(cos_phi));
        index->all_by_band.push_back({index->group_band[g], g});
        if (!(std::fabs(lon) <= GRID_LONGITUDE_LIMIT)) {
            index->group_cell[g] = NeighbourIndex::FAR_GROUP;
            index->far_by_band.push_back({index->group_band[g], g});
            continue;
        }
        const double lambda = std::fmod(lon, 360.0) * PI / 180;  // fmod is exact
        const double v[3] = {cos_phi * std::cos(lambda), cos_phi * std::sin(lambda), sin_phi};
        int32_t c[3];
        for (int a = 0; a < 3; ++a) c[a] = static_cast<int32_t>(std::floor(v[a] / cell));
        placed.push_back({{c[0], c[1], c[2], 0, 0}, g});
    }
    if (index->far_by_band.empty()) {
        // no far group: no band is ever searched
        std::vector<NeighbourIndex::Banded>().swap(index->all_by_band);
        std::vector<double>().swap(index->group_band);
    }
    std::sort(index->all_by_band.begin(), index->all_by_band.end(), band_less);
    std::sort(index->far_by_band.begin(), index->far_by_band.end(), band_less);
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (cell_less(a.cell, b.cell)) return true;
        if (cell_less(b.cell, a.cell)) return false;
        return a.group < b.group;
    });
    index->cell_group.reserve(placed.size());
    for (std::size_t k = 0; k < placed.size(); ++k) {
        const int32_t at = static_cast<int32_t>(k);
        if (index->cells.empty() || cell_less(index->cells.back(), placed[k].cell)) {
            NeighbourIndex::Cell c = placed[k].cell;
            c.begin = at;
            index->cells.push_back(c);
        }
        index->cells.back().end = at + 1;
        index->cell_group.push_back(placed[k].group);
        index->group_cell[placed[k].group] = static_cast<int32_t>(index->cells.size()) - 1;
    }
}

void find_neighbours(const NeighbourIndex& index, int i, std::vector<Neighbour>* out, std::size_t* tested) {
    out->clear();
    if (tested != nullptr) *tested = 0;
    if (index.admits_none) return;
    const int32_t g = index.group_of[i];
    const int32_t own_cell = index.group_cell[g];
    if (own_cell == NeighbourIndex::NO_DISTANCE) return;
    const double own_lat = index.group_latitude[g], own_lon = index.group_longitude[g];
    std::size_t tests = 0;

    auto test_group = [&](int32_t h) {
        // The own group holds the own position: never a neighbour.
        if (h == g) return;
        ++tests;
        double d = 0;
        if (!accepts_neighbour(own_lat, own_lon, index.group_latitude[h], index.group_longitude[h],
                               index.radius, &d))
            return;
        for (int32_t k = index.member_begin[h]; k < index.member_begin[h + 1]; ++k)
            out->push_back({index.member[k], d});
    };
    // The groups of `list` within the band around the own latitude.
    auto test_band = [&](const std::vector<NeighbourIndex::Banded>& list, bool skip_placed) {
        if (list.empty()) return;
        const double own_band = index.group_band[g];
        const NeighbourIndex::Banded low{own_band - index.band, INT32_MIN};
        for (auto it = std::lower_bound(list.begin(), list.end(), low, band_less);
             it != list.end() && it->latitude <= own_band + index.band; ++it) {
            // a placed group near a placed one is found on the grid
            if (skip_placed && index.group_cell[it->group] >= 0) continue;
            test_group(it->group);
        }
    };

    if (own_cell == NeighbourIndex::FAR_GROUP) {
        test_band(index.all_by_band, false);
    } else {
        const NeighbourIndex::Cell& at = index.cells[own_cell];
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const NeighbourIndex::Cell key{at.x + dx, at.y + dy, at.z + dz, 0, 0};
                    const auto found =
                        std::lower_bound(index.cells.begin(), index.cells.end(), key, cell_less);
                    if (found == index.cells.end() || cell_less(key, *found)) continue;
                    for (int32_t k = found->begin; k < found->end; ++k) test_group(index.cell_group[k]);
                }
        test_band(index.far_by_band, true);
    }
    std::sort(out->begin(), out->end(),
              [](const Neighbour& a, const Neighbour& b) { return a.index < b.index; });
    if (tested != nullptr) *tested = tests;
}

void add_measurement(Survey* survey, const std::string& name, double latitude, double longitude,
                     double altitude, const uint32_t* pair_channel) {
    survey->name.push_back(name);
    survey->latitude.push_back(latitude);
    survey->longitude.push_back(longitude);
    survey->altitude.push_back(altitude);
    std::vector<uint8_t> packed;
    pack_channels(pair_channel, &packed);
    survey->pair_storage.push_back(std::move(packed));
    survey->pair.push_back(survey->pair_storage.back().data());
}

int sum_neighbours(const Survey& survey, const NeighbourIndex& index, int i, uint32_t* channel, int64_t* t1,
                   int64_t* t2, std::string* console, std::vector<Neighbour>* found) {
    find_neighbours(index, i, found);
    char line[64];
    for (const Neighbour& n : *found) {
        std::snprintf(line, sizeof line, " P %d D %f\n", n.index, n.distance);
        console->append(survey.name[n.index]).append(line);
        // det1 + det2 of the neighbour: their measured times, or one second each
        const bool measured = !survey.live_time.empty();
        const uint64_t live = measured ? static_cast<uint64_t>(survey.live_time[n.index]) : 2 * SPECTRUM_TIME;
        const uint64_t real = measured ? static_cast<uint64_t>(survey.real_time[n.index]) : 2 * SPECTRUM_TIME;
        *t1 = static_cast<int64_t>(static_cast<uint64_t>(*t1) + live);
        *t2 = static_cast<int64_t>(static_cast<uint64_t>(*t2) + real);
        add_packed(survey.pair[n.index], channel);
    }
    return 1 + static_cast<int>(found->size());
}

}  // namespace convertor
