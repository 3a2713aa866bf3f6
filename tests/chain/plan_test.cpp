// The run plan on a generated survey: every summed spectrum evaluated per
// call and on a plan built once from the survey's method must leave the same
// bytes, in one pass as corvane runs and in two passes (which reach the plans
// of the smaller selections), and the fitted model must carry those results.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assay/assay.h"
#include "lsq/lsq.h"
#include "tests/support/test_support.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::Spectrum;

using test_support::InFolder;

// Each file is read once and evaluated twice on separate copies, once by evaluate_once and once on
// the plan, and then the whole structures are compared rather than chosen fields.
TEST(ChainRunPlan, PlannedEvaluationsOfAGeneratedSurveyAreThePerCallOnes) {
    test_support::ScratchDir scratch;
    const std::string folder = scratch.path() + "/survey";
    const test_support::RunResult made = test_support::make_survey(folder, {"-n", "40", "-s", "7", "-j", "2"});
    ASSERT_EQ(made.exit_status, 0) << "make_survey failed: " << made.err;
    ASSERT_EQ(test_support::run_in(folder, CONVERTOR_BIN).exit_status, 1);

    // The calibration text and the sum folder are named relative to the survey folder from here
    // on.
    InFolder in(folder);
    auto calibration = std::make_unique<Calibration>();
    auto labels = std::make_unique<records::LabelTable>();
    auto local_background = std::make_unique<Spectrum>();
    float unit_divisor[records::MAX_COMPONENTS] = {};
    std::string console, echo;
    assay::read_calibration_text("survey.mtd", calibration.get(), labels.get(), unit_divisor,
                                 local_background.get(), &console, &echo);
    ASSERT_EQ(calibration->component_count, 3);

    std::vector<std::string> files;
    // The directory order is unspecified, so which files the every-twentieth selection at the end
    // picks can differ between file systems.
    for (const auto& entry : std::filesystem::directory_iterator("sum")) files.push_back(entry.path().string());
    // Without a lower bound, a nearly empty folder would let the loops below pass with little
    // compared.
    ASSERT_GE(files.size(), 30u);

    constexpr int N = records::SPECTRUM_CHANNELS;
    // The limits become 0 for all three components in the first round and 2.5, 4.5 and 6.5 in the
    // second. The second set stays in the calibration after the loop, so the model check at the
    // end runs with it.
    for (int two_pass : {0, 1}) {
        SCOPED_TRACE(two_pass);
        // Detection limits that drop some components in the second pass.
        for (int k = 0; k < 3; ++k) calibration->detection_limit[k] = two_pass ? 2.5f + 2.0f * k : 0.0f;
        lsq::EvaluationOptions options;
        options.channel_count = N;
        options.two_pass = two_pass != 0;
        options.compression = lsq::COMPRESSION_PAIRS;
        lsq::Evaluator plan;
        // Copied only after the limits are set, so that both ways start from the same calibration;
        // separate copies keep a change made by one way from reaching the other.
        auto planned_calibration = std::make_unique<Calibration>(*calibration);
        auto planned_background = std::make_unique<Spectrum>(*local_background);
        ASSERT_TRUE(lsq::make_evaluator(planned_calibration.get(), planned_background.get(), options, &plan).ok);
        int dropped = 0;
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            auto sample = std::make_unique<AssaySample>();
            sample->weightF = 1.0f;
            ASSERT_EQ(assay::read_sample(file, sample.get()), 1);
            // The copy has to be taken before evaluate_once, which writes its results into the
            // sample it is given.
            auto planned = std::make_unique<AssaySample>(*sample);
            const int result =
                lsq::evaluate_once(sample.get(), calibration.get(), local_background.get(), options);
            ASSERT_EQ(lsq::evaluate(plan, planned.get()), result);
            // A byte comparison is stricter than ==: 0.0 and -0.0 count as different, while NaNs
            // with the same bits count as equal.
            ASSERT_EQ(0, std::memcmp(sample.get(), planned.get(), sizeof(AssaySample)));
            for (int k = 0; k < 3; ++k) dropped += sample->activity[k] == 0.0f ? 1 : 0;
        }
        // If no activity came out as exactly 0, the round would say nothing about the plans of
        // smaller selections.
        if (two_pass) {
            EXPECT_GT(dropped, 0) << "no second pass dropped a component";
        }
        // Checked after all files, so a change that any evaluation made to one calibration alone
        // would show here.
        EXPECT_EQ(0, std::memcmp(planned_calibration.get(), calibration.get(), sizeof(Calibration)));
    }

    // The model of a few points carries the evaluation's activities.
    for (std::size_t i = 0; i < files.size(); i += 20) {
        auto sample = std::make_unique<AssaySample>();
        sample->weightF = 1.0f;
        ASSERT_EQ(assay::read_sample(files[i], sample.get()), 1);
        auto model = std::make_unique<lsq::FittedModel>();
        lsq::EvaluationOptions options;
        options.two_pass = true;
        auto with_model = std::make_unique<AssaySample>(*sample);
        const int result = lsq::evaluate_once(with_model.get(), calibration.get(), local_background.get(), options,
                                              {nullptr, model.get()});
        ASSERT_EQ(lsq::evaluate_once(sample.get(), calibration.get(), local_background.get(), options), result);
        // The return values must agree even for a nonzero result, but the model is compared only
        // when the result is 0.
        if (result != 0) continue;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(model->activity[k], sample->activity[k]) << files[i] << " " << k;
        EXPECT_EQ(model->gain, sample->gain);
    }
}

}  // namespace
