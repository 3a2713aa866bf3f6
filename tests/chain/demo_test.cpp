// The whole chain on a small generated survey: make_survey writes the raw
// two-detector spectra, Tesmoconvertor_v2 sums them, corvane fits them, and
// the results must follow the generator's truth.
//
// The bounds are about the survey as a whole and come from counting
// statistics: a summed spectrum holds 2 to 8 (4.5 on average) one-second
// measurements of two detectors, about 6 700 counts, of which some 580 fall
// into the K-40 window, 80 into the Bi-214 1764 keV window and 140 into the
// Tl-208 2614 keV window.
// The single-point scatter of the fit that this gives, and the spread of the
// survey-wide figures over repeated seeds, are listed with each bound.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_in;
using test_support::ScratchDir;
using test_support::split;

constexpr int POINTS = 160;
constexpr int COMPONENTS = 3;
const char* const NAMES[COMPONENTS] = {"K", "U", "Th"};

struct Truth {
    double ground[COMPONENTS];
    double gain;
};

struct Fitted {
    std::string name;
    double activity[COMPONENTS];
    double sd[COMPONENTS];
    double gain;
    double dose_rate;
};

std::map<std::string, Truth> read_truth(const std::string& path) {
    std::map<std::string, Truth> truth;
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, ',');
        if (f.size() < 9) continue;
        Truth t{};
        for (int j = 0; j < COMPONENTS; ++j) t.ground[j] = std::stod(f[5 + j]);
        t.gain = std::stod(f[8]);
        truth[f[0]] = t;
    }
    return truth;
}

// result.txt with three components: name, 3 activities, 3 deviations, qfit,
// gain, longitude, latitude, altitude, weightF, dose rate, 3 count rates.
std::vector<Fitted> read_results(const std::string& path) {
    std::vector<Fitted> results;
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);  // header, then two empty lines
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() != 17) {
            ADD_FAILURE() << "result line with " << f.size() << " columns: " << line;
            continue;
        }
        Fitted r{};
        r.name = f[0];
        for (int j = 0; j < COMPONENTS; ++j) {
            r.activity[j] = std::strtod(f[1 + j].c_str(), nullptr);
            r.sd[j] = std::strtod(f[4 + j].c_str(), nullptr);
        }
        r.gain = std::strtod(f[8].c_str(), nullptr);
        r.dose_rate = std::strtod(f[13].c_str(), nullptr);
        results.push_back(r);
    }
    return results;
}

double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    const double ma = mean(a), mb = mean(b);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// One generated, converted and evaluated survey, shared by the tests below.
class DemoChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir();
        folder_ = scratch_->path() + "/survey";
        generator_status_ =
            test_support::make_survey(folder_, {"-n", std::to_string(POINTS), "-s", "20240611", "-j", "2"}).exit_status;
        if (generator_status_ != 0) return;
        convertor_ = run_in(folder_, CONVERTOR_BIN);
        corvane_ = run_in(folder_, CORVANE_BIN);
        truth_ = read_truth(folder_ + "/truth.csv");
        results_ = read_results(folder_ + "/result.txt");
    }

    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(generator_status_, 0) << "make_survey failed";
        ASSERT_EQ(convertor_.exit_status, 1) << convertor_.err;
        ASSERT_EQ(corvane_.exit_status, 0) << corvane_.err;
        ASSERT_EQ(results_.size(), static_cast<std::size_t>(POINTS));
    }

    const Truth& truth_of(const Fitted& r) {
        const std::string name = r.name.substr(r.name.rfind('/') + 1);
        return truth_.at(name);
    }

    std::vector<double> fitted(int j) {
        std::vector<double> v;
        for (const Fitted& r : results_) v.push_back(r.activity[j]);
        return v;
    }

    std::vector<double> truth(int j) {
        std::vector<double> v;
        for (const Fitted& r : results_) v.push_back(truth_of(r).ground[j]);
        return v;
    }

    static ScratchDir* scratch_;
    static std::string folder_;
    static int generator_status_;
    static test_support::RunResult convertor_, corvane_;
    static std::map<std::string, Truth> truth_;
    static std::vector<Fitted> results_;
};

ScratchDir* DemoChain::scratch_ = nullptr;
std::string DemoChain::folder_;
int DemoChain::generator_status_ = -1;
test_support::RunResult DemoChain::convertor_, DemoChain::corvane_;
std::map<std::string, Truth> DemoChain::truth_;
std::vector<Fitted> DemoChain::results_;

TEST_F(DemoChain, EveryMeasurementGivesOneFittedLineInRouteOrder) {
    EXPECT_EQ(corvane_.err, "");
    for (std::size_t i = 0; i < results_.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "*sum/s%06zu.spc", i + 1);
        EXPECT_EQ(results_[i].name, name);
        for (int j = 0; j < COMPONENTS; ++j) {
            EXPECT_TRUE(std::isfinite(results_[i].activity[j])) << results_[i].name;
            EXPECT_GT(results_[i].sd[j], 0.0) << results_[i].name;
        }
        EXPECT_GT(results_[i].dose_rate, 0.0) << results_[i].name;
    }
}

// Measured over 200 seeds with this survey (160 points, 8 lines):
//
//   component  point scatter  correlation       mean offset (fitted - true)
//   K %        0.11           0.946 +- 0.011    -0.045 +- 0.016
//   U ppm      0.71           0.963 +- 0.009    -0.032 +- 0.050
//              (off the anomaly: 0.857 +- 0.033)
//   Th ppm     0.91           0.875 +- 0.028    -0.30  +- 0.14
//
// The spread of the mean offset is what the point scatter gives for about
// N/4 independent sums (each measurement enters 4.5 neighbouring sums on
// average): 0.11 / sqrt(40) = 0.018 for K, 0.91 / sqrt(40) = 0.14 for Th. The
// small negative offsets are those of the fit's weighting by the observed
// counts (weights 1 / sqrt(counts) favour channels that came out low); a
// bound is that offset plus five standard deviations. A correlation bound
// lies five or more standard deviations below the measured mean; fields that
// were swapped or mixed up give correlations near 0.
struct ComponentBound {
    int component;
    double min_correlation;              // all points
    double min_correlation_off_anomaly;  // points with true U below 5 ppm
    double max_mean_offset;
};

const ComponentBound COMPONENT_BOUNDS[] = {
    {0, 0.88, 0.88, 0.13},
    {1, 0.90, 0.68, 0.30},
    {2, 0.72, 0.72, 1.05},
};

TEST_F(DemoChain, EachComponentFollowsTheTrueGround) {
    std::vector<bool> off_anomaly;
    for (const Fitted& r : results_) off_anomaly.push_back(truth_of(r).ground[1] < 5.0);
    for (const ComponentBound& b : COMPONENT_BOUNDS) {
        SCOPED_TRACE(NAMES[b.component]);
        const std::vector<double> fit = fitted(b.component), real = truth(b.component);
        EXPECT_GE(correlation(fit, real), b.min_correlation);
        std::vector<double> fit_off, real_off;
        for (std::size_t i = 0; i < fit.size(); ++i) {
            if (!off_anomaly[i]) continue;
            fit_off.push_back(fit[i]);
            real_off.push_back(real[i]);
        }
        EXPECT_GE(correlation(fit_off, real_off), b.min_correlation_off_anomaly);
        EXPECT_NEAR(mean(fit), mean(real), b.max_mean_offset);
    }
}

// The anomaly (20 ppm eU at its centre, 30 m wide) covers two to six points
// at 12 ppm or more; their sums hold neighbours farther out, so the fit finds
// 15.1 +- 0.9 ppm on average over them where the truth averages 18.1. Away
// from it (true U below 5 ppm) the 99th percentile of the fitted U is
// 4.6 +- 0.4 ppm. The anomaly must clear that by 5 ppm (the measured margin
// is 10.5 +- 0.9), the highest fitted U of the survey must lie on it, and it
// must not show in K or Th: over the points at 8 ppm eU or more the fitted K
// is off by -0.05 +- 0.11 % and the fitted Th by -0.34 +- 0.96 ppm (a strong
// uranium spectrum puts many counts into the Th windows too).
TEST_F(DemoChain, TheUraniumAnomalyStandsOutInUraniumOnly) {
    std::vector<double> away;
    double hot_sum = 0.0, k_offset = 0.0, th_offset = 0.0;
    int hot = 0, rich = 0;
    const Fitted* top = &results_.front();
    for (const Fitted& r : results_) {
        const Truth& t = truth_of(r);
        if (t.ground[1] < 5.0) away.push_back(r.activity[1]);
        if (t.ground[1] >= 12.0) {
            ++hot;
            hot_sum += r.activity[1];
        }
        if (t.ground[1] >= 8.0) {
            ++rich;
            k_offset += r.activity[0] - t.ground[0];
            th_offset += r.activity[2] - t.ground[2];
        }
        if (r.activity[1] > top->activity[1]) top = &r;
    }
    ASSERT_GE(hot, 1) << "the generated route misses the anomaly";
    EXPECT_GT(hot_sum / hot, quantile(away, 0.99) + 5.0);
    EXPECT_GE(truth_of(*top).ground[1], 8.0) << top->name << " has the highest fitted U";
    EXPECT_LT(std::fabs(k_offset / rich), 0.6);
    EXPECT_LT(std::fabs(th_offset / rich), 5.0);
}

// The detector pair's gain drifts by about 4 % over the survey; the gain
// that lines a point's spectrum up with the standards is known for every
// point. Over 200 seeds: correlation 0.992 +- 0.002, root mean square error
// 0.0018 +- 0.0002, largest single error 0.0058 +- 0.0012 (two and a half
// steps of the coarse search; 0.0112 at most), and the drift from the first
// 20 points to the last 20 is found within 0.0008 (one standard deviation).
TEST_F(DemoChain, FittedGainFollowsTheDrift) {
    std::vector<double> fit, real;
    double square_sum = 0.0, worst = 0.0;
    for (const Fitted& r : results_) {
        fit.push_back(r.gain);
        real.push_back(truth_of(r).gain);
        const double error = r.gain - real.back();
        square_sum += error * error;
        worst = std::max(worst, std::fabs(error));
    }
    EXPECT_GE(correlation(fit, real), 0.98);
    EXPECT_LT(std::sqrt(square_sum / static_cast<double>(fit.size())), 0.004);
    EXPECT_LT(worst, 0.015);
    const auto drift = [](const std::vector<double>& g) {
        const std::vector<double> first(g.begin(), g.begin() + 20), last(g.end() - 20, g.end());
        return mean(last) - mean(first);
    };
    EXPECT_NEAR(drift(fit), drift(real), 0.004);
}

// The dose rate column against the terrestrial dose rate of the true ground
// (13.08 nGy/h per % K, 5.43 per ppm eU, 2.69 per ppm eTh), to which the
// generator's dose factor is calibrated over an average ground. The column
// also carries the cosmic and radon background, 5.6 to 7.4 % of it over 200
// seeds; the correlation is 0.96 +- 0.01 (0.93 at least).
TEST_F(DemoChain, DoseRateFollowsTheTrueGround) {
    std::vector<double> fit, real;
    for (const Fitted& r : results_) {
        const Truth& t = truth_of(r);
        fit.push_back(r.dose_rate);
        real.push_back(13.08 * t.ground[0] + 5.43 * t.ground[1] + 2.69 * t.ground[2]);
    }
    EXPECT_GE(correlation(fit, real), 0.85);
    const double ratio = mean(fit) / mean(real);
    EXPECT_GT(ratio, 1.03);
    EXPECT_LT(ratio, 1.10);
}

}  // namespace
