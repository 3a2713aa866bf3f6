// The Poisson fit at some 650 counts a point (one one-second measurement of
// both detectors each, --rate-scale 0.44), with a slow gain drift and an
// error of the positions: with the gain profiled or tracked its pulls have
// unit spread, its coverage is that of a normal deviation, its bias is
// below 2 % and its gain error within the bounds; the fit-quality flag
// finds a Cs-137 disc the method lacks and stays off elsewhere. The truth is
// the generator's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/validate/test_support.h"
#include "validate/validate.h"

namespace {

using test_support::read_file;
using test_support::run_with_args;
using test_support::ScratchDir;
using validate_test::row;

constexpr int POINTS = 1500;
// The fit-quality flag's quantile (p = 0.005), as corvane applies it.
constexpr double MISFIT_Z = 2.5758293035489004;

// A low-count survey of POINTS points (validate_test::make_low_count_survey).
bool make_low_count_survey(const std::string& folder, int seed, const std::vector<std::string>& extra) {
    return validate_test::make_low_count_survey(folder, POINTS, seed, extra);
}

// Plain CSV fields (the details table's names and numbers hold no quotes).
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

std::vector<std::map<std::string, std::string>> read_csv(const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    const std::vector<std::string> lines = test_support::lines_of(read_file(path));
    if (lines.empty()) return rows;
    const std::vector<std::string> header = split(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = split(lines[i]);
        std::map<std::string, std::string> r;
        for (std::size_t c = 0; c < header.size() && c < f.size(); ++c) r[header[c]] = f[c];
        rows.push_back(r);
    }
    return rows;
}

// Each point's Cs-137 rate in the generator's truth, by point name.
std::map<std::string, double> cesium_of(const std::string& folder) {
    std::map<std::string, double> cesium;
    for (const auto& t : read_csv(folder + "/truth.csv")) cesium[t.at("name")] = std::stod(t.at("Cs137_cps"));
    return cesium;
}

// Whether a details row's point lies in the Cs-137 spot (the row names the
// point's sum file by its path).
bool in_cesium(const std::map<std::string, double>& cesium, const std::map<std::string, std::string>& row) {
    const std::string& name = row.at("name");
    return cesium.at(name.substr(name.rfind('/') + 1)) > 0;
}

TEST(LowCount, ProfiledAndTrackedGainGiveHonestDeviations) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 31, {}));
    const struct {
        const char* gain;
        double gain_rms;
    } modes[] = {{"profile", 0.01}, {"track", 0.004}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.gain);
        const test_support::RunResult r =
            run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", mode.gain});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        validate::Report report;
        std::string error;
        ASSERT_EQ(validate::validate_folder(folder, folder + "/truth.csv", "", &report, &error), validate::OK) << error;
        ASSERT_EQ(report.fits.size(), 2u);
        EXPECT_LE(report.failed[1], POINTS / 200);
        for (const char* quantity : {"K_pct", "U_ppm", "Th_ppm"}) {
            SCOPED_TRACE(quantity);
            const validate::Figures* f = row(report, "poisson", quantity);
            ASSERT_NE(f, nullptr);
            EXPECT_GE(f->pull_sd, 0.9);
            EXPECT_LE(f->pull_sd, 1.1);
            EXPECT_LT(std::fabs(f->bias_pct), 2.0);
            // Bounds of the many-seed targets widened by one seed's spread
            // over 1500 points (about 1.2 points at 1 sd, 0.6 at 2 sd).
            EXPECT_NEAR(f->coverage_1sd, 0.68, 0.04);
            EXPECT_NEAR(f->coverage_2sd, 0.95, 0.025);
        }
        const validate::Figures* gain = row(report, "poisson", "gain");
        ASSERT_NE(gain, nullptr);
        EXPECT_LE(gain->rms, mode.gain_rms);
    }
}

TEST(LowCount, FitQualityFlagFindsRadiationTheMethodLacks) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 32, {"--cs-spot", "60:150"}));
    const test_support::RunResult r =
        run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", "profile"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::map<std::string, double> cesium = cesium_of(folder);
    int spot = 0, spot_flagged = 0, elsewhere = 0, elsewhere_flagged = 0;
    for (const auto& d : read_csv(folder + "/details.csv")) {
        const bool flagged = d.at("ml_misfit") == "1";
        if (in_cesium(cesium, d)) {
            ++spot;
            spot_flagged += flagged ? 1 : 0;
        } else {
            ++elsewhere;
            elsewhere_flagged += flagged ? 1 : 0;
        }
    }
    ASSERT_GE(spot, 30);
    EXPECT_GE(spot_flagged, 0.9 * spot) << spot_flagged << " of " << spot;
    EXPECT_LE(elsewhere_flagged, 0.02 * elsewhere) << elsewhere_flagged << " of " << elsewhere;
    // survey-validate's figures of the flag count the same points (one
    // measurement a point: its truth is its own).
    validate::Report report;
    std::string error;
    ASSERT_EQ(validate::validate_folder(folder, folder + "/truth.csv", "", &report, &error), validate::OK) << error;
    EXPECT_EQ(report.misfit_fit, "poisson");
    const int unfitted = report.failed[1];
    EXPECT_EQ(report.misfit_source_points + report.misfit_clean_points + unfitted, spot + elsewhere);
    EXPECT_LE(report.misfit_source_points, spot);
    EXPECT_GE(report.misfit_source_points, spot - unfitted);
    EXPECT_LE(std::abs(report.misfit_source_flagged - spot_flagged), unfitted);
    EXPECT_LE(std::abs(report.misfit_clean_flagged - elsewhere_flagged), unfitted);
}

TEST(LowCount, LocalisedExcessFindsAWeakerLine) {
    // 50 counts a second of Cs-137 in the soil (eU +34 % in the disc over 10
    // seeds): the deviances summed over the span find some two thirds of the
    // disc, the localised excess nine in ten; off the disc the flag keeps
    // its rate.
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 34, {"--cs-spot", "50:200"}));
    const test_support::RunResult r =
        run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", "profile"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::map<std::string, double> cesium = cesium_of(folder);
    int spot = 0, excess = 0, flagged = 0, elsewhere = 0, elsewhere_flagged = 0;
    for (const auto& d : read_csv(folder + "/details.csv")) {
        if (d.at("ml_fit_failed") == "1") continue;
        const bool in_spot = in_cesium(cesium, d);
        const double z = std::stod(d.at("ml_excess_z"));
        const bool flag = d.at("ml_misfit") == "1";
        // The flag holds the excess score.
        if (z > MISFIT_Z) EXPECT_TRUE(flag) << d.at("name");
        if (in_spot) {
            ++spot;
            excess += z > MISFIT_Z ? 1 : 0;
            flagged += flag ? 1 : 0;
        } else {
            ++elsewhere;
            elsewhere_flagged += flag ? 1 : 0;
        }
    }
    ASSERT_GE(spot, 60);
    EXPECT_GE(excess, 0.9 * spot) << excess << " of " << spot;
    EXPECT_GE(flagged, excess);
    EXPECT_LE(elsewhere_flagged, 0.02 * elsewhere) << elsewhere_flagged << " of " << elsewhere;
}

TEST(LowCount, LineScanFindsCesiumAtFortyCountsASecond) {
    // 40 counts a second of Cs-137 (eU +27 % in the disc): the scan for an
    // added line, the activities refitted with it, finds more of the disc
    // than the localised excess (91 % against 85 % over 10 seeds of a disc of
    // 150 m; one seed's share spreads by some 4 points), and off the disc
    // the flag keeps below 2 %.
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 35, {"--cs-spot", "40:200"}));
    const test_support::RunResult r =
        run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", "profile"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::map<std::string, double> cesium = cesium_of(folder);
    int spot = 0, line = 0, excess = 0, flagged = 0, elsewhere = 0, elsewhere_flagged = 0, elsewhere_line = 0;
    for (const auto& d : read_csv(folder + "/details.csv")) {
        if (d.at("ml_fit_failed") == "1") continue;
        const bool in_spot = in_cesium(cesium, d);
        const bool peak = std::stod(d.at("ml_peak_z")) > MISFIT_Z;
        const bool flag = d.at("ml_misfit") == "1";
        if (peak) EXPECT_TRUE(flag) << d.at("name");
        if (in_spot) {
            ++spot;
            line += peak ? 1 : 0;
            excess += std::stod(d.at("ml_excess_z")) > MISFIT_Z ? 1 : 0;
            flagged += flag ? 1 : 0;
        } else {
            ++elsewhere;
            elsewhere_line += peak ? 1 : 0;
            elsewhere_flagged += flag ? 1 : 0;
        }
    }
    ASSERT_GE(spot, 50);
    EXPECT_GE(flagged, 0.85 * spot) << flagged << " of " << spot;
    EXPECT_GT(line, excess) << "the line scan " << line << ", the localised excess " << excess << " of " << spot;
    EXPECT_LE(elsewhere_flagged, 0.02 * elsewhere) << elsewhere_flagged << " of " << elsewhere;
    // The line scan alone at its nominal p = 0.005 (0.40 % over 10 seeds).
    EXPECT_LE(elsewhere_line, 0.01 * elsewhere) << elsewhere_line << " of " << elsewhere;
}

TEST(LowCount, PoolingAlongTheRouteFindsCesiumAtThirtyCountsASecond) {
    // 30 counts a second of Cs-137 (eU +20 % in the disc): a point's own
    // scores find some seven in ten of the disc, the line scan over it and
    // its neighbours along the route nine in ten or more (97 % over 10 seeds
    // of 3000 points), and off the disc the flag stays below 2 % (1.7 %).
    // The pooled columns are the same whether the gain is profiled or
    // tracked, on any number of threads, across the writer's chunks.
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 36, {"--cs-spot", "30:150"}));
    const std::map<std::string, double> cesium = cesium_of(folder);
    ASSERT_EQ(run_with_args(folder, CORVANE_BIN, {"-j", "2", "--details", "tracked.csv", "--fit", "poisson", "--gain", "track"})
                  .exit_status,
              0);
    const test_support::RunResult r = run_with_args(
        folder, CORVANE_BIN, {"-j", "4", "--details", "details.csv", "--fit", "poisson", "--gain", "profile"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto rows = read_csv(folder + "/details.csv");
    const auto tracked = read_csv(folder + "/tracked.csv");
    ASSERT_EQ(rows.size(), tracked.size());
    ASSERT_EQ(rows.size(), cesium.size());
    int spot = 0, flagged = 0, own = 0, elsewhere = 0, elsewhere_flagged = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& d = rows[i];
        SCOPED_TRACE(d.at("name"));
        for (const char* column : {"name", "ml_route_peak_z", "ml_route_line_z", "ml_route_points", "ml_misfit"})
            EXPECT_EQ(d.at(column), tracked[i].at(column)) << column;
        if (d.at("ml_fit_failed") == "1") continue;
        const int pooled = std::stoi(d.at("ml_route_points"));
        EXPECT_GE(pooled, 1);
        EXPECT_LE(pooled, 5);
        const bool own_scores = std::stod(d.at("ml_deviance_z")) > MISFIT_Z ||
                                std::stod(d.at("ml_span_deviance_z")) > MISFIT_Z ||
                                std::stod(d.at("ml_excess_z")) > MISFIT_Z || std::stod(d.at("ml_peak_z")) > MISFIT_Z;
        const bool route = std::stod(d.at("ml_route_peak_z")) > MISFIT_Z &&
                           !d.at("ml_route_line_z").empty() && std::stod(d.at("ml_route_line_z")) > 1.6448536269514722;
        const bool flag = d.at("ml_misfit") == "1";
        EXPECT_EQ(flag, own_scores || route);
        if (in_cesium(cesium, d)) {
            ++spot;
            flagged += flag ? 1 : 0;
            own += own_scores ? 1 : 0;
        } else {
            ++elsewhere;
            elsewhere_flagged += flag ? 1 : 0;
        }
    }
    ASSERT_GE(spot, 50);
    EXPECT_GE(flagged, 0.9 * spot) << flagged << " of " << spot << " (the point's own scores " << own << ")";
    EXPECT_LT(own, 0.9 * spot) << "the point's own scores alone reach the bound: the survey tests no pooling";
    EXPECT_LE(elsewhere_flagged, 0.02 * elsewhere) << elsewhere_flagged << " of " << elsewhere;
}

TEST(LowCount, PoolingAlongTheRouteStopsAtTheLinesTurns) {
    // Without position errors the route's steps along a line are 10 to 30 m
    // and a turn to the next line 50 m: every point pools itself and those of
    // the two either side in run order that lie on its own line (the
    // generator's line numbers), across the writer's chunks of points.
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_EQ(test_support::make_survey(folder, {"-n", "1100", "-s", "7", "-r", "0", "-j", "2"}).exit_status, 0);
    ASSERT_EQ(run_with_args(folder, CONVERTOR_BIN, {}).exit_status, 1);
    const test_support::RunResult r = run_with_args(
        folder, CORVANE_BIN, {"-j", "3", "--details", "details.csv", "--fit", "poisson", "--gain", "profile"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto truth = read_csv(folder + "/truth.csv");
    const auto rows = read_csv(folder + "/details.csv");
    ASSERT_EQ(rows.size(), truth.size());
    int checked = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].at("name"));
        // A neighbour whose fit failed is left out, and so is the row itself.
        bool failed_near = false;
        int expected = 1;
        for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i + 2 && j < rows.size(); ++j) {
            failed_near = failed_near || rows[j].at("ml_fit_failed") == "1";
            if (j != i && truth[j].at("line") == truth[i].at("line")) ++expected;
        }
        if (failed_near) continue;
        EXPECT_EQ(rows[i].at("ml_route_points"), std::to_string(expected));
        ++checked;
    }
    EXPECT_GE(checked, 1000);
}

TEST(LowCount, GainBeyondTheRangeIsFlaggedAndNotFitted) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    // A drift of up to 8 % takes the gain below 0.94 for a stretch.
    ASSERT_TRUE(make_low_count_survey(folder, 9, {"--drift", "0.08"}));
    ASSERT_EQ(run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", "profile"})
                  .exit_status,
              0);
    std::map<std::string, double> gain;
    for (const auto& t : read_csv(folder + "/truth.csv")) gain[t.at("name")] = std::stod(t.at("gain"));
    int beyond = 0, beyond_flagged = 0, inside = 0, inside_flagged = 0;
    for (const auto& d : read_csv(folder + "/details.csv")) {
        const double g = gain.at(d.at("name").substr(d.at("name").rfind('/') + 1));
        const bool flagged = d.at("ml_gain_outside") == "1";
        if (flagged) EXPECT_EQ(d.at("ml_fit_failed"), "1");
        // Clear of the range's ends by some two sd of a point's gain.
        if (g < 0.935 || g > 1.065) {
            ++beyond;
            beyond_flagged += flagged ? 1 : 0;
        } else if (g > 0.945 && g < 1.055) {
            ++inside;
            inside_flagged += flagged ? 1 : 0;
        }
    }
    ASSERT_GE(beyond, 30);
    EXPECT_GE(beyond_flagged, 0.85 * beyond) << beyond_flagged << " of " << beyond;
    EXPECT_LE(inside_flagged, 0.005 * inside) << inside_flagged << " of " << inside;
}

TEST(LowCount, GainModeNeedsThePoissonFitAndAKnownMode) {
    ScratchDir scratch;
    const struct {
        std::vector<std::string> args;
        const char* complaint;
    } cases[] = {
        {{"--details", "d.csv", "--gain", "profile"}, "--fit"},
        {{"--details", "d.csv", "--fit", "defined", "--gain", "track"}, "--fit poisson"},
        {{"--details", "d.csv", "--fit", "poisson", "--gain", "steady"}, "--gain"},
        {{"--details", "d.csv", "--fit", "poisson", "--gain", "track:0"}, "--gain"},
        {{"--details", "d.csv", "--fit", "poisson", "--gain", "track:x"}, "--gain"},
    };
    for (const auto& c : cases) {
        const test_support::RunResult r = run_with_args(scratch.path(), CORVANE_BIN, c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(LowCount, TruthOfAnotherGeneratorThroughAColumnMap) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(make_low_count_survey(folder, 33, {"-n", "300"}));
    ASSERT_EQ(run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson"}).exit_status, 0);
    // The same truth under other names, in another order.
    std::string other = "lat,id,lon,potassium,uranium,thorium\n";
    for (const auto& t : read_csv(folder + "/truth.csv"))
        other += t.at("latitude") + "," + t.at("name") + "," + t.at("longitude") + "," + t.at("K_pct") + "," +
                 t.at("U_ppm") + "," + t.at("Th_ppm") + "\n";
    test_support::write_file(scratch.file("other.csv"), other);
    validate::Report ours, theirs, averaged;
    std::string error;
    ASSERT_EQ(validate::validate_folder(folder, folder + "/truth.csv", "", &ours, &error), validate::OK) << error;
    validate::TruthOptions options;
    ASSERT_TRUE(validate::parse_column_map(
        "name=id,latitude=lat,longitude=lon,K_pct=potassium,U_ppm=uranium,Th_ppm=thorium", &options, &error));
    ASSERT_EQ(validate::validate_folder(folder, scratch.file("other.csv"), "", options, &theirs, &error),
              validate::OK)
        << error;
    // One measurement a point: averaged truth is the truth itself.
    options.averaged = true;
    ASSERT_EQ(validate::validate_folder(folder, scratch.file("other.csv"), "", options, &averaged, &error),
              validate::OK)
        << error;
    for (const validate::Report* r : {&theirs, &averaged}) {
        const validate::Figures* a = row(ours, "poisson", "U_ppm");
        const validate::Figures* b = row(*r, "poisson", "U_ppm");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->bias, b->bias);
        EXPECT_EQ(a->pull_sd, b->pull_sd);
    }

    const struct {
        const char* map;
        const char* complaint;
    } bad[] = {{"name", "not NAME=COLUMN"}, {"name=id,name=lat", "twice"}, {"=id", "not NAME=COLUMN"}};
    for (const auto& b : bad) {
        validate::TruthOptions o;
        EXPECT_FALSE(validate::parse_column_map(b.map, &o, &error)) << b.map;
        EXPECT_NE(error.find(b.complaint), std::string::npos) << error;
    }
    validate::TruthOptions missing;
    ASSERT_TRUE(validate::parse_column_map("name=ident", &missing, &error));
    EXPECT_EQ(validate::validate_folder(folder, scratch.file("other.csv"), "", missing, &theirs, &error),
              validate::ERROR_FORMAT);
    EXPECT_NE(error.find("'ident'"), std::string::npos) << error;
}

}  // namespace
