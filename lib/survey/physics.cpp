// Detector response: emission lines of the natural series seen by a large
// NaI(Tl) crystal a metre above an infinite flat ground.
//
// Every gamma line contributes
//   - photons that reach the crystal unscattered: a photopeak and a Compton
//     continuum (Klein-Nishina electron energies up to the Compton edge, plus
//     multiple scattering filling the gap up to the peak) and a small
//     backscatter peak from material behind the crystal;
//   - photons scattered in the ground and the air before they arrive: a broad
//     hump around 90 keV and a tail falling as 1/E up to the line energy.
// The sum is smeared with the crystal's resolution (7 % FWHM at 662 keV for
// the generator's crystal, scaling as 1/sqrt(E)) and cut by the analyser's
// threshold near 40 keV. Absolute rates are scaled so that an average ground
// (2 % K, 2.5 ppm eU, 10 ppm eTh) gives the crystal's ground rate (620
// counts per second in one of the generator's detectors).
#include "survey/physics.h"

#include <cmath>

namespace survey {

namespace {

struct Line {
    double energy;  // keV
    double yield;   // photons per decay of the series' parent
};

// Potassium: K-40, 1 % K = 313 Bq/kg.
const Line k_lines[] = {{1460.8, 0.1066}};

// Uranium series from Ra-226 down (Pb-214, Bi-214), 1 ppm eU = 12.35 Bq/kg.
const Line u_lines[] = {
    {186.2, 0.062},   {242.0, 0.0727}, {295.2, 0.184},   {351.9, 0.356},  {609.3, 0.455},
    {768.4, 0.0489},  {934.1, 0.0310}, {1001.0, 0.0084}, {1120.3, 0.149}, {1238.1, 0.0583},
    {1377.7, 0.0398}, {1729.6, 0.0288}, {1764.5, 0.153}, {1847.4, 0.0203}, {2204.2, 0.0491},
    {2447.9, 0.0155},
};

// Thorium series (Pb-212, Ac-228, Bi-212, Tl-208 with its 35.94 % branch),
// 1 ppm eTh = 4.06 Bq/kg.
const Line th_lines[] = {
    {238.6, 0.436},  {300.1, 0.033},  {338.3, 0.113},  {463.0, 0.044},  {510.8, 0.0812},
    {583.2, 0.3055}, {727.3, 0.0667}, {794.9, 0.0425}, {860.6, 0.0449}, {911.2, 0.258},
    {964.8, 0.0499}, {969.0, 0.158},  {1588.2, 0.0322}, {1620.5, 0.0147}, {2614.5, 0.3587},
};

constexpr double K_BQ_PER_UNIT = 313.0;
constexpr double U_BQ_PER_UNIT = 12.35;
constexpr double TH_BQ_PER_UNIT = 4.06;

// One detector over an average ground.
constexpr double AVERAGE_K = 2.0, AVERAGE_U = 2.5, AVERAGE_TH = 10.0;
constexpr double COSMIC_RATE = 40.0;           // of the generator's crystal, instrument K-40 included
constexpr double INSTRUMENT_K_RATE = 2.5;      // of which the instrument's own K-40

double bin_energy(int b) { return b + 0.5; }

// Full-width at half maximum in keV.
double fwhm(const Crystal& crystal, double e) { return crystal.resolution_662 * std::sqrt(662.0 * e); }

// Fraction of photons, of those that reach the crystal unscattered, whose whole
// energy is absorbed.
double photopeak_fraction(const Crystal& crystal, double e) {
    const double f = crystal.photopeak_662 * det_pow(662.0 / e, crystal.photopeak_exponent);
    return f > 0.9 ? 0.9 : f;
}

// Probability that a photon entering the crystal interacts in it.
double interaction_probability(double e) { return 0.95 * det_pow(1.0 + e / 300.0, -0.25); }

// Relative number of photons escaping the ground per decay: the mean free
// path in soil grows about as E^0.45 over the range of interest.
double escape_factor(double e) { return det_pow(e / 1000.0, 0.45); }

// Fraction of arriving photons that are unscattered.
double direct_fraction(double e) { return 0.28 + 0.1 * std::sqrt(e / 1000.0); }

void add_normalised(std::vector<double>* density, const std::vector<double>& shape, double weight) {
    double sum = 0.0;
    for (double v : shape) sum += v;
    if (sum <= 0.0) return;
    for (std::size_t b = 0; b < shape.size(); ++b) (*density)[b] += weight * shape[b] / sum;
}

// Electron energies of single Compton scatters (Klein-Nishina), and the
// multiple-scatter plateau between the edge and the peak.
std::vector<double> compton_shape(double e0) {
    std::vector<double> shape(GRID_KEV, 0.0);
    const double alpha = e0 / 511.0;
    const double edge = e0 * 2.0 * alpha / (1.0 + 2.0 * alpha);
    double single = 0.0;
    for (int b = 0; b < GRID_KEV; ++b) {
        const double t = bin_energy(b);
        if (t >= edge) break;
        const double s = t / e0;
        const double v = 2.0 + s * s / (alpha * alpha * (1.0 - s) * (1.0 - s)) + s / (1.0 - s) * (s - 2.0 / alpha);
        shape[b] = v;
        single += v;
    }
    double gap_bins = 0.0;
    for (int b = 0; b < GRID_KEV; ++b)
        if (bin_energy(b) >= edge && bin_energy(b) < e0) gap_bins += 1.0;
    if (gap_bins > 0.0)
        for (int b = 0; b < GRID_KEV; ++b)
            if (bin_energy(b) >= edge && bin_energy(b) < e0) shape[b] += 0.08 * single / gap_bins;
    return shape;
}

// Photons scattered in the ground and the air.
std::vector<double> scatter_shape(double e0) {
    std::vector<double> hump(GRID_KEV, 0.0);
    std::vector<double> tail(GRID_KEV, 0.0);
    for (int b = 0; b < GRID_KEV; ++b) {
        const double e = bin_energy(b);
        if (e >= e0) break;
        hump[b] = e * e * det_exp(-e / 45.0);
        tail[b] = 1.0 / (e + 80.0);
    }
    std::vector<double> shape(GRID_KEV, 0.0);
    add_normalised(&shape, hump, 0.5);
    add_normalised(&shape, tail, 0.5);
    return shape;
}

// Unsmeared density of one line per photon arriving at the crystal.
void add_line(const Crystal& crystal, std::vector<double>* density, double e0, double photons, double direct) {
    const int peak_bin = static_cast<int>(e0);
    const double pf = photopeak_fraction(crystal, e0);
    const double backscatter_energy = e0 / (1.0 + 2.0 * e0 / 511.0);
    (*density)[peak_bin] += photons * direct * pf * 0.97;
    (*density)[static_cast<int>(backscatter_energy)] += photons * direct * pf * 0.03;
    add_normalised(density, compton_shape(e0), photons * direct * (1.0 - pf));
    if (direct < 1.0) add_normalised(density, scatter_shape(e0), photons * (1.0 - direct));
}

// Smears a density with the energy resolution: the content of every bin is
// spread as a discrete Gaussian of its energy's width, normalised to keep it.
std::vector<double> smear(const Crystal& crystal, const std::vector<double>& density) {
    std::vector<double> out(GRID_KEV, 0.0);
    std::vector<double> kernel;
    for (int b = 0; b < GRID_KEV; ++b) {
        if (density[b] == 0.0) continue;
        const double e = bin_energy(b);
        const double sigma = fwhm(crystal, e) / 2.3548200450309493;
        const int reach = static_cast<int>(4.0 * sigma) + 1;
        const int lo = b - reach < 0 ? 0 : b - reach;
        const int hi = b + reach >= GRID_KEV ? GRID_KEV - 1 : b + reach;
        kernel.assign(hi - lo + 1, 0.0);
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k) {
            const double z = (k - b) / sigma;
            kernel[k - lo] = det_exp(-0.5 * z * z);
            sum += kernel[k - lo];
        }
        for (int k = lo; k <= hi; ++k) out[k] += density[b] * kernel[k - lo] / sum;
    }
    return out;
}

// The analyser discards pulses below about 40 keV.
void apply_threshold(std::vector<double>* density) {
    for (int b = 0; b < GRID_KEV; ++b) {
        const double e = bin_energy(b);
        (*density)[b] *= 1.0 / (1.0 + det_exp(-(e - 40.0) / 5.0));
    }
}

template <std::size_t N>
std::vector<double> ground_series(const Crystal& crystal, const Line (&lines)[N], double bq_per_unit) {
    std::vector<double> density(GRID_KEV, 0.0);
    for (const Line& line : lines) {
        const double photons =
            bq_per_unit * line.yield * escape_factor(line.energy) * interaction_probability(line.energy);
        add_line(crystal, &density, line.energy, photons, direct_fraction(line.energy));
    }
    std::vector<double> out = smear(crystal, density);
    apply_threshold(&out);
    return out;
}

// Radon daughters in the air: the uranium lines from Pb-214 and Bi-214 seen
// from all around, with less scattering than from the ground.
std::vector<double> radon_series(const Crystal& crystal) {
    std::vector<double> density(GRID_KEV, 0.0);
    for (const Line& line : u_lines) {
        if (line.energy < 200.0) continue;  // Ra-226 stays in the ground
        add_line(crystal, &density, line.energy, line.yield * interaction_probability(line.energy), 0.6);
    }
    std::vector<double> out = smear(crystal, density);
    apply_threshold(&out);
    return out;
}

// Cs-137 fallout that has migrated a few centimetres into the soil: of the
// photons reaching the crystal 45 % arrive unscattered (a source spread
// through the ground: 36 %, the natural series' share at 662 keV), the rest
// scattered in the soil and the air into a continuum below the line. With
// the crystal's own Compton continuum the photopeak holds some 27 % of the
// counts, as a buried source gives from a metre above the ground.
constexpr double CESIUM_DIRECT = 0.45;

std::vector<double> cesium_in_soil(const Crystal& crystal) {
    std::vector<double> density(GRID_KEV, 0.0);
    add_line(crystal, &density, 661.66, 0.851 * interaction_probability(661.66), CESIUM_DIRECT);
    std::vector<double> out = smear(crystal, density);
    apply_threshold(&out);
    return out;
}

// Cosmic rays and the instrument: a continuum rising steeply towards low
// energy with a flat cosmic tail past the last channel, and the K-40 of the
// crystal's surroundings seen directly.
std::vector<double> cosmic_background(const Crystal& crystal) {
    std::vector<double> continuum(GRID_KEV, 0.0);
    for (int b = 0; b < GRID_KEV; ++b) {
        const double e = bin_energy(b);
        continuum[b] = det_pow((e + 30.0) / 100.0, -1.7) + 0.006;
    }
    std::vector<double> line(GRID_KEV, 0.0);
    add_line(crystal, &line, 1460.8, 1.0, 1.0);
    line = smear(crystal, line);
    apply_threshold(&continuum);
    apply_threshold(&line);
    std::vector<double> density(GRID_KEV, 0.0);
    // The instrument's own K-40 is the same share of the cosmic rate in any crystal.
    const double instrument_k = crystal.cosmic_rate * (INSTRUMENT_K_RATE / COSMIC_RATE);
    add_normalised(&density, continuum, crystal.cosmic_rate - instrument_k);
    add_normalised(&density, line, instrument_k);
    return density;
}

void scale(std::vector<double>* density, double factor) {
    for (double& v : *density) v *= factor;
}

double total(const std::vector<double>& density) {
    double sum = 0.0;
    for (double v : density) sum += v;
    return sum;
}

// Vose's method. Bins are classified in ascending order, so the table is the
// same wherever it is built.
AliasTable build_alias(const std::vector<double>& density) {
    const std::size_t n = density.size();
    AliasTable table;
    table.accept.assign(n, 1.0);
    table.alias.resize(n);
    const double sum = total(density);
    std::vector<double> scaled(n);
    std::vector<uint32_t> small, large;
    for (std::size_t i = 0; i < n; ++i) {
        table.alias[i] = static_cast<uint32_t>(i);
        scaled[i] = density[i] * static_cast<double>(n) / sum;
        if (scaled[i] < 1.0)
            small.push_back(static_cast<uint32_t>(i));
        else
            large.push_back(static_cast<uint32_t>(i));
    }
    while (!small.empty() && !large.empty()) {
        const uint32_t s = small.back();
        small.pop_back();
        const uint32_t l = large.back();
        table.accept[s] = scaled[s];
        table.alias[s] = l;
        scaled[l] = (scaled[l] + scaled[s]) - 1.0;
        if (scaled[l] < 1.0) {
            large.pop_back();
            small.push_back(l);
        }
    }
    return table;
}

}  // namespace

void build_detector_model(DetectorModel* model) { build_detector_model(LARGE_CRYSTAL, model); }

void build_detector_model(const Crystal& crystal, DetectorModel* model) {
    std::vector<double> k = ground_series(crystal, k_lines, K_BQ_PER_UNIT);
    std::vector<double> u = ground_series(crystal, u_lines, U_BQ_PER_UNIT);
    std::vector<double> th = ground_series(crystal, th_lines, TH_BQ_PER_UNIT);
    const double average = AVERAGE_K * total(k) + AVERAGE_U * total(u) + AVERAGE_TH * total(th);
    const double factor = crystal.ground_rate / average;
    scale(&k, factor);
    scale(&u, factor);
    scale(&th, factor);
    std::vector<double> radon = radon_series(crystal);
    scale(&radon, 1.0 / total(radon));  // per count per second
    model->source[SRC_K].density = k;
    model->source[SRC_U].density = u;
    model->source[SRC_TH].density = th;
    model->source[SRC_COSMIC].density = cosmic_background(crystal);
    model->source[SRC_RADON].density = radon;
    std::vector<double> cesium = cesium_in_soil(crystal);
    scale(&cesium, 1.0 / total(cesium));  // per count per second
    model->source[SRC_CS].density = cesium;
    for (SourceModel& source : model->source) {
        source.rate = total(source.density);
        source.table = build_alias(source.density);
    }
}

std::vector<double> expected_channels(const DetectorModel& model, int source, double stretch) {
    // A bin's content is spread evenly over its keV, as the draw does.
    std::vector<double> out(CHANNELS, 0.0);
    const std::vector<double>& density = model.source[source].density;
    const int steps = 16;
    for (int b = 0; b < GRID_KEV; ++b) {
        for (int s = 0; s < steps; ++s) {
            const double e = b + (s + 0.5) / steps;
            const double c = e * stretch / KEV_PER_CHANNEL;
            if (c < CHANNELS) out[static_cast<int>(c)] += density[b] / steps;
        }
    }
    return out;
}

std::vector<double> expected_channels_on_scale(const DetectorModel& model, int source, double offset_kev,
                                               double kev_per_channel) {
    // A bin's content is spread evenly over its keV, as the draw does.
    std::vector<double> out(CHANNELS, 0.0);
    const std::vector<double>& density = model.source[source].density;
    const int steps = 16;
    for (int b = 0; b < GRID_KEV; ++b) {
        for (int s = 0; s < steps; ++s) {
            const double e = b + (s + 0.5) / steps;
            const double c = (e - offset_kev) / kev_per_channel;
            if (c >= 0.0 && c < CHANNELS) out[static_cast<int>(c)] += density[b] / steps;
        }
    }
    return out;
}

void add_events(const DetectorModel& model, int source, uint64_t events, double stretch, Rng* rng,
                uint32_t* channel) {
    const AliasTable& table = model.source[source].table;
    const uint32_t n = static_cast<uint32_t>(table.accept.size());
    const double per_kev = stretch / KEV_PER_CHANNEL;
    for (uint64_t i = 0; i < events; ++i) {
        uint32_t bin = rng->below(n);
        if (rng->uniform() >= table.accept[bin]) bin = table.alias[bin];
        const double e = bin + rng->uniform();
        const double c = e * per_kev;
        if (c < CHANNELS) ++channel[static_cast<int>(c)];
    }
}

}  // namespace survey
