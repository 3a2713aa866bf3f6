// survey-tiles against one run over the whole survey: the merged files must
// be the same bytes, for radii that reach across tiles, more tiles than
// measurements, a measurement the convertor leaves out, a tile that fails and
// is run again, and tiles run as a job array of a one-node batch engine.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/workers.h"
#include "tests/support/test_support.h"

namespace {

using test_support::RunResult;
using test_support::ScratchDir;

const std::string BIN = TOOLS_BIN_DIR;
const std::string TILES = BIN + "/survey-tiles";
const std::string SLURM_HELPER = TILES_TEST_DIR "/one_node_slurm.sh";

RunResult tiles(const std::string& dir, const std::vector<std::string>& args) {
    return test_support::run_with_args(dir, TILES, args);
}

// The survey and a copy of it run once as a whole, with the details table.
struct Survey {
    ScratchDir dir;
    std::string survey, single;
};

// Gives every group of three measurements in name order the det1 position of
// its first: equal positions are never neighbours, wherever the tiles cut.
void share_positions(const std::string& survey) {
    const std::vector<std::string> names = test_support::entries(survey + "/det1");
    std::string position;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = survey + "/det1/" + names[i];
        std::string text = test_support::read_file(path);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const std::size_t at = text.rfind('\n') + 1;
        if (i % 3 == 0) position = text.substr(at);
        test_support::write_file(path, text.substr(0, at) + position + "\n");
    }
}

void make_survey(Survey* s, const std::vector<std::string>& generator_args, const char* drop_det2 = nullptr,
                 bool shared_positions = false) {
    s->survey = s->dir.file("survey");
    s->single = s->dir.file("single");
    ASSERT_EQ(test_support::make_survey(s->survey, generator_args).exit_status, 0);
    if (drop_det2 != nullptr) ASSERT_EQ(unlink((s->survey + "/det2/" + drop_det2).c_str()), 0);
    if (shared_positions) share_positions(s->survey);
    test_support::copy_tree(s->survey, s->single);
    ASSERT_EQ(test_support::run_with_args(s->single, BIN + "/Tesmoconvertor_v2", {"-j", "2"}).exit_status, 1);
    ASSERT_EQ(test_support::run_with_args(s->single, BIN + "/corvane",
                                          {"-j", "2", "--details", "details.csv", "--fit", "poisson"})
                  .exit_status,
              0);
}

// Every output of one run, and every sum file, the same bytes in both folders.
void expect_same_run(const std::string& expected, const std::string& actual) {
    for (const char* name : {"config.txt", "det1_tot.spc", "det2_tot.spc", "result.txt", "method.txt", "details.csv",
                             "details.csvt"}) {
        ASSERT_TRUE(test_support::file_exists(actual + "/" + name)) << name;
        EXPECT_EQ(test_support::read_file(expected + "/" + name), test_support::read_file(actual + "/" + name))
            << name;
    }
    const std::vector<std::string> sums = test_support::entries(expected + "/sum");
    ASSERT_EQ(sums, test_support::entries(actual + "/sum"));
    for (const std::string& name : sums)
        ASSERT_EQ(test_support::read_file(expected + "/sum/" + name), test_support::read_file(actual + "/sum/" + name))
            << name;
}

struct MergeCase {
    const char* what;
    std::vector<std::string> generator_args;
    const char* tiles;
    const char* drop_det2;  // a measurement whose det2 file is missing, or null
    bool shared_positions = false;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.what; }

class TilesMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(TilesMerge, GivesTheBytesOfOneRun) {
    const MergeCase& c = GetParam();
    Survey s;
    make_survey(&s, c.generator_args, c.drop_det2, c.shared_positions);
    const std::string plan = s.dir.file("plan"), out = s.dir.file("out");
    RunResult r = tiles(s.dir.path(), {"plan", s.survey, "-o", plan, "--tiles", c.tiles});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = tiles(s.dir.path(), {"run", plan, "-j", "2", "--details", "details.csv", "--fit", "poisson"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = tiles(s.dir.path(), {"merge", plan, "-o", out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    expect_same_run(s.single, out);
    // The plan made links, not copies.
    struct stat info;
    ASSERT_EQ(lstat((plan + "/tile_0000/det1").c_str(), &info), 0);
    const std::vector<std::string> linked = test_support::entries(plan + "/tile_0000/det1");
    if (!linked.empty()) {
        ASSERT_EQ(lstat((plan + "/tile_0000/det1/" + linked[0]).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Surveys, TilesMerge,
    ::testing::Values(MergeCase{"demo_radius", {"-n", "400"}, "16", nullptr},
                      // 150 m reaches over several tiles of a 300-point survey.
                      MergeCase{"wide_radius", {"-n", "300", "-r", "150"}, "9", nullptr},
                      MergeCase{"no_neighbours", {"-n", "120", "-r", "0"}, "4", nullptr},
                      // Tiles with no measurement of their own.
                      MergeCase{"more_tiles_than_points", {"-n", "12"}, "20", nullptr},
                      // The convertor leaves out a measurement without det2: so must the tiles.
                      MergeCase{"a_measurement_left_out", {"-n", "200"}, "5", "s000050.spc"},
                      // Groups of equal positions, some cut by tile edges.
                      MergeCase{"equal_positions", {"-n", "300", "-r", "120"}, "12", nullptr, true}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.what); });

TEST(TilesRun, AFailedTileIsRunAgainAloneAndTheMergeIsWhole) {
    Survey s;
    make_survey(&s, {"-n", "200"});
    const std::string plan = s.dir.file("plan"), out = s.dir.file("out");
    ASSERT_EQ(tiles(s.dir.path(), {"plan", s.survey, "-o", plan, "--tiles", "6"}).exit_status, 0);
    // Tile 4 loses its dose calibration: corvane refuses to run there.
    const std::string dose = plan + "/tile_0004/dose.txt";
    ASSERT_EQ(unlink(dose.c_str()), 0);
    RunResult r = tiles(s.dir.path(), {"run", plan, "-j", "2", "--details", "details.csv", "--fit", "poisson"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("1 of 6 tiles failed, the first tile_0004"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    r = tiles(s.dir.path(), {"merge", plan, "-o", out});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("tile_0004"), std::string::npos) << r.err;
    EXPECT_FALSE(test_support::file_exists(out + "/config.txt"));

    ASSERT_EQ(symlink((s.survey + "/dose.txt").c_str(), dose.c_str()), 0);
    r = tiles(s.dir.path(), {"run", plan, "-j", "2", "--details", "details.csv", "--fit", "poisson"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "1 tiles run, 6 in the plan\n");
    ASSERT_EQ(tiles(s.dir.path(), {"merge", plan, "-o", out}).exit_status, 0);
    expect_same_run(s.single, out);
}

TEST(TilesPlan, RefusesWhatItCannotPlanWithOneLine) {
    ScratchDir dir;
    const std::string survey = dir.file("survey");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "10"}).exit_status, 0);
    test_support::make_dir(dir.file("full"));
    test_support::write_file(dir.file("full/x"), "x");
    test_support::make_dir(dir.file("empty"));
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"plan", survey, "-o", dir.file("full")}, "is not empty"},
        {{"plan", dir.path(), "-o", dir.file("p1")}, "det1: no such folder"},
        {{"plan", survey, "-o", dir.file("p2"), "--tiles", "0"}, "--tiles"},
        {{"run", dir.file("empty")}, "plan.txt"},
        {{"merge", survey}, "plan.txt"},
        {{"run", survey, "--engine", "cloud"}, "--engine"},
    };
    for (const Case& c : cases) {
        const RunResult r = tiles(dir.path(), c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args[0] << " " << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(test_support::read_file(dir.file("full/x")), "x");
}

// A tile's files damaged after its run: the merge stops with one line naming
// the file, writes nothing, and merges whole once the tile is as it was.
TEST(TilesMergeInput, LinesNoProgramWroteStopTheMergeWithOneLine) {
    ScratchDir dir;
    const std::string survey = dir.file("survey"), plan = dir.file("plan");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "30"}).exit_status, 0);
    ASSERT_EQ(tiles(dir.path(), {"plan", survey, "-o", plan, "--tiles", "2"}).exit_status, 0);
    ASSERT_EQ(tiles(dir.path(), {"run", plan, "-j", "1"}).exit_status, 0);
    const std::string tile = plan + "/tile_0001";
    const struct {
        const char* what;
        std::string file;
        std::size_t line;  // the damaged line's index, counted from 0
        const char* says;
    } cases[] = {
        {"a short run-list entry", "config.txt", 1, "tile_0001/config.txt: an entry the convertor does not write"},
        {"a later run-list entry", "config.txt", 3, "tile_0001/config.txt: an entry the convertor does not write"},
        {"a short result line", "result.txt", 3, "tile_0001/result.txt: a line corvane does not write"},
    };
    for (const auto& c : cases) {
        const std::string path = tile + "/" + c.file, kept = test_support::read_file(path);
        std::vector<std::string> lines = test_support::split(kept, '\n');
        ASSERT_GT(lines.size(), c.line + 1) << c.what;
        lines[c.line] = "x";
        std::string damaged;
        for (const std::string& line : lines) damaged += line + "\n";
        test_support::write_file(path, damaged);
        const std::string out = dir.file(std::string("out_") + std::to_string(&c - cases));
        const RunResult r = tiles(dir.path(), {"merge", plan, "-o", out});
        EXPECT_EQ(r.exit_status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(test_support::line_count(r.err), 1) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(test_support::entries(out), std::vector<std::string>{}) << c.what;
        test_support::write_file(path, kept);
    }
    const RunResult whole = tiles(dir.path(), {"merge", plan, "-o", dir.file("whole")});
    EXPECT_EQ(whole.exit_status, 0) << whole.err;
}

// A process limit that lets fewer threads start: the plan goes on with those
// it has, says so in the line every program says it in, and is the plan of
// all threads; a run whose tiles' programs start fewer says it once for them
// (their own lines are in the tiles' logs), and gives the same tiles.
TEST(TilesPlan, AProcessLimitLeavesFewerThreadsWithOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the run needs a user of its own, which only root can take";
    const unsigned cpus = platform::thread_count(0);
    if (cpus < 2) GTEST_SKIP() << "this process may use one CPU: no thread is refused";
    ScratchDir dir;
    const std::string survey = dir.file("survey");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "40"}).exit_status, 0);
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(survey)) fs::permissions(entry.path(), fs::perms::all);
    fs::permissions(survey, fs::perms::all);
    const std::vector<std::string> plan = {"plan", survey, "--tiles", "4", "-j", std::to_string(cpus), "-o"};
    auto with_output = [&](const std::string& folder) {
        std::vector<std::string> args = plan;
        args.push_back(folder);
        return args;
    };
    const RunResult all = tiles(dir.path(), with_output(dir.file("all")));
    ASSERT_EQ(all.exit_status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    test_support::RunOptions limited;
    // A user no other process has, so the limit counts this run alone.
    limited.user = 45000 + static_cast<unsigned>(getpid() % 5000);
    limited.processes = 1;
    const RunResult one = test_support::run_with_args(dir.path(), TILES, with_output(dir.file("one")), limited);
    ASSERT_NE(one.exit_status, test_support::CANNOT_SET_LIMITS) << "the limits could not be set";
    EXPECT_EQ(one.exit_status, 0) << one.err;
    EXPECT_EQ(one.err, "survey-tiles: threads: only 1 of " + std::to_string(cpus) +
                           " threads could be started (Resource temporarily unavailable); the run goes on with 1, "
                           "and a higher process limit (ulimit -u) gives more\n");
    EXPECT_EQ(one.out, all.out);
    for (const char* file : {"plan.txt", "tile_0000.core", "tile_0003.core"})
        EXPECT_EQ(test_support::read_file(dir.file(std::string("one/") + file)),
                  test_support::read_file(dir.file(std::string("all/") + file)))
            << file;

    // The user of its own may not reach the build folder: the tiles'
    // programs from a folder open to all. Two processes: survey-tiles and
    // the program it runs, which then has no thread beside its own.
    const std::string programs = dir.file("programs");
    test_support::make_dir(programs);
    fs::permissions(programs, fs::perms::all);
    for (const char* program : {"Tesmoconvertor_v2", "corvane"}) {
        fs::copy_file(BIN + "/" + program, programs + "/" + program);
        fs::permissions(programs + "/" + program, fs::perms::all);
    }
    const std::vector<std::string> run = {"run", dir.file("one"), "-j", std::to_string(cpus), "--bin", programs};
    limited.processes = 2;
    const RunResult run_one = test_support::run_with_args(dir.path(), TILES, run, limited);
    EXPECT_EQ(run_one.exit_status, 0) << run_one.err;
    EXPECT_EQ(run_one.err, "survey-tiles: threads: only 1 of " + std::to_string(cpus) +
                               " threads could be started (Resource temporarily unavailable); the run goes on with "
                               "1, and a higher process limit (ulimit -u) gives more\n");
    EXPECT_EQ(run_one.out, "4 tiles run, 4 in the plan\n");
    const RunResult run_all = tiles(dir.path(), {"run", dir.file("all"), "-j", std::to_string(cpus)});
    ASSERT_EQ(run_all.exit_status, 0) << run_all.err;
    EXPECT_EQ(run_all.err, "");
    for (const char* file : {"tile_0000/result.txt", "tile_0002/config.txt", "tile_0003.tot1"})
        EXPECT_EQ(test_support::read_file(dir.file(std::string("one/") + file)),
                  test_support::read_file(dir.file(std::string("all/") + file)))
            << file;
}

// A one-node engine on this machine; the test is skipped, saying why, where
// the engine's programs are not installed (scripts/setup.sh installs them).
TEST(TilesSlurm, SixteenTilesAsAJobArrayGiveTheBytesOfOneRun) {
    for (const char* program : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged", "/usr/bin/sbatch"})
        if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    if (geteuid() != 0) GTEST_SKIP() << "the one-node engine runs its daemons as root";
    Survey s;
    make_survey(&s, {"-n", "300"});
    const std::string engine = s.dir.file("engine");
    const RunResult started = test_support::run_argv(s.dir.path(), {"/bin/bash", SLURM_HELPER, "start", engine});
    struct Stop {
        std::string dir, engine;
        ~Stop() { test_support::run_argv(dir, {"/bin/bash", SLURM_HELPER, "stop", engine}); }
    } stop{s.dir.path(), engine};
    ASSERT_EQ(started.exit_status, 0) << started.err;
    setenv("SLURM_CONF", (engine + "/slurm.conf").c_str(), 1);

    const std::string plan = s.dir.file("plan"), out = s.dir.file("out");
    ASSERT_EQ(tiles(s.dir.path(), {"plan", s.survey, "-o", plan, "--tiles", "16"}).exit_status, 0);
    RunResult r = tiles(s.dir.path(), {"run", plan, "--engine", "slurm", "-j", "1", "--timeout", "240", "--details",
                                       "details.csv", "--fit", "poisson"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "16 tiles run, 16 in the plan\n");
    r = tiles(s.dir.path(), {"merge", plan, "-o", out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    expect_same_run(s.single, out);
    unsetenv("SLURM_CONF");
}

}  // namespace
