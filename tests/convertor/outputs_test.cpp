// The convertor run in this process: the same outputs on any number of
// threads, sums that match the plain all-pairs rule on hard geometry, links
// planted at output names replaced, and stop signals that leave the earlier
// outputs as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "convertor/convertor.h"
#include "tests/convertor/spectra.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::make_dir;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// What one run left behind, in a form that two runs can be compared by with plain ==.
struct RunOutput {
    // A completed run gives 1, not 0; run_here also gives -1 when the folder could not be entered.
    int status = -1;
    std::string console, messages;
    std::map<std::string, std::string> files;  // every file below the folder but det1, det2
};

// Takes over the stream: it is closed here and must not be used afterwards. The rewind is needed
// because the run leaves the position at the end of what it wrote.
std::string stream_text(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
    return text;
}

// Maps each path relative to dir to the file's content, or to the word "link" or "folder". A file
// left aside by a run therefore shows up as an additional key.
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Without a slash, find gives npos and substr keeps the whole name, so the entry "det1"
        // itself is left out as well as "det1/a".
        const std::string top = rel.substr(0, rel.find('/'));
        if (top == "det1" || top == "det2") continue;
        // The link test has to come first: is_regular_file follows links, so a link to a file
        // would otherwise be recorded with its target's content.
        files[rel] = e.is_symlink() ? "link" : e.is_regular_file() ? read_file(e.path().string()) : "folder";
    }
    return files;
}

// Runs the convertor in `dir` with the given options.
RunOutput run_here(const std::string& dir, convertor::ConvertorOptions options) {
    RunOutput r;
    // Both streams are temporary files outside dir, so files_below does not count them among the
    // outputs.
    std::FILE* console = std::tmpfile();
    std::FILE* messages = std::tmpfile();
    options.console = console;
    options.messages = messages;
    {
        // The run works in the current folder, so the change must succeed before run_convertor is
        // called; otherwise it would read and write wherever the test was started.
        const test_support::InFolder in(dir);
        r.status = in.changed() ? convertor::run_convertor(options) : -1;
    }
    // Console texts are compared exactly, between runs and with a text built by a test, so the
    // line that without_time_line takes out has to go here.
    r.console = test_support::without_time_line(stream_text(console));
    r.messages = stream_text(messages);
    r.files = files_below(dir);
    return r;
}

// Options with only the thread count set; 0 asks for all threads.
convertor::ConvertorOptions threads(unsigned n) {
    convertor::ConvertorOptions o;
    o.threads = n;
    return o;
}

// Uses the single-threaded run as the reference for the other two. Each run gets a fresh copy of
// the survey, because a run writes its outputs into its own folder and the next one would start
// from them.
void expect_same_on_one_two_and_all_threads(const std::string& survey) {
    std::vector<RunOutput> runs;
    for (const unsigned n : {1u, 2u, 0u}) {
        ScratchDir copy;
        test_support::copy_tree(survey, copy.path());
        runs.push_back(run_here(copy.path(), threads(n)));
    }
    // A failed ASSERT returns only from this helper, so the calling test goes on and has to check
    // the status of its own runs.
    ASSERT_EQ(runs[0].status, 1);
    for (std::size_t k = 1; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].status, runs[0].status);
        EXPECT_EQ(runs[k].console, runs[0].console);
        EXPECT_EQ(runs[k].messages, runs[0].messages);
        EXPECT_EQ(runs[k].files.size(), runs[0].files.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print every file's content; the
        // size check before it already tells whether files are missing or added.
        EXPECT_TRUE(runs[k].files == runs[0].files) << "run " << k;
    }
}

TEST(ConvertorThreads, GeneratedSurveyGivesTheSameOutputsOnOneTwoAndAllThreads) {
    ScratchDir dir;
    const std::string survey = dir.file("survey");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "700", "-s", "3", "-j", "2"}).exit_status, 0);
    expect_same_on_one_two_and_all_threads(survey);
    // one-second spectra with their dead time: nothing to say
    ScratchDir copy;
    test_support::copy_tree(survey, copy.path());
    EXPECT_EQ(run_here(copy.path(), threads(0)).messages, "");
}

// Channel k of detector d of measurement m: small counts that differ.
uint32_t count_of(int d, int m, int k) { return static_cast<uint32_t>(d == 1 ? (m * 7 + k) % 50 : (m + 3 * k) % 20); }

// A survey on hard geometry: repeated positions, the antimeridian, a pole,
// latitudes beyond 90 and longitudes beyond 180, huge and not-finite
// coordinates; with the plain all-pairs sums to compare.
struct HardSurvey {
    // Parallel vectors: index m is the measurement's number, its file name through name(m) and the
    // seed of its counts.
    std::vector<double> lat, lon;
    void write(const std::string& dir, double radius_m) const {
        make_dir(dir + "/det1");
        make_dir(dir + "/det2");
        char conv[64];
        // 17 significant digits bring a double back exactly, so the convertor computes with the
        // same radius and positions as the test.
        std::snprintf(conv, sizeof conv, "m.mtd %.17g\n", radius_m);
        write_file(dir + "/conv_config.txt", conv);
        for (std::size_t m = 0; m < lat.size(); ++m) {
            for (const int d : {1, 2}) {
                std::vector<long long> c(1024);
                for (int k = 0; k < 1024; ++k) c[k] = count_of(d, static_cast<int>(m), k);
                char position[96];
                std::snprintf(position, sizeof position, "%.17g %.17g 100", lat[m], lon[m]);
                // Only the det1 file carries a position line; the det2 file of the same
                // measurement ends without one.
                write_file(dir + "/det" + std::to_string(d) + "/" + name(m),
                           convertor_test::spectrum_text(c, d == 1 ? position : ""));
            }
        }
    }
    // Padding to three digits makes the order of names the order of indexes: h002 sorts before
    // h010, while h2 would sort after h10. The expected console text relies on this for up to 1000
    // measurements.
    static std::string name(std::size_t m) {
        char n[32];
        std::snprintf(n, sizeof n, "h%03zu", m);
        return n;
    }
};

HardSurvey hard_survey() {
    HardSurvey h;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal and nearly equal are mixed on purpose. 180 and -180 are one place with unequal
    // numbers, so only d > 0 can drop that pair, while 0 and -0.0 compare equal and are skipped as
    // the same position. Near 1e17 neighbouring doubles lie 16 apart, so 1e17 + 16 is the very
    // next longitude. A nan equals nothing, not even itself.
    const double points[][2] = {
        {10, 20},       {10, 20},       {10, 20.0005},  {10, 20.001},   {0, 179.9996},  {0, -179.9996},
        {0, 180},       {0, -180},      {0.0005, 180},  {90, 0},        {90, 120},      {89.9995, 45},
        {89.9995, 225}, {-90, 3},       {90.0005, 0},   {89.9995, 180}, {0, 540.0004},  {0, 900},
        {0, 360},       {0, 0},         {-0.0, 0},      {0, 1e6},       {0, 1e6 + 360}, {0.0004, 1e6},
        {-33, 1e17},    {-33, 1e17 + 16}, {-33.0001, 1e17}, {nan, 0},     {5, nan},       {nan, nan},
        {1e5, 3},       {1e5 + 0.0003, 3}, {45, -1e300}, {45, -1e300},
    };
    for (const auto& p : points) {
        h.lat.push_back(p[0]);
        h.lon.push_back(p[1]);
    }
    return h;
}

TEST(ConvertorThreads, HardGeometryMatchesAllPairsOnOneTwoAndAllThreads) {
    const HardSurvey h = hard_survey();
    // With 0 no pair can satisfy 0 < d <= 0, so each sum holds its own measurement alone. 120 m
    // takes in close neighbours such as longitudes 20 and 20.001 at latitude 10, about 110 m
    // apart. 1e8 m is longer than the way round the earth.
    for (const double radius_m : {0.0, 120.0, 2e5, 1e8}) {
        ScratchDir dir;
        h.write(dir.path(), radius_m);
        expect_same_on_one_two_and_all_threads(dir.path());

        // The helper ran only in copies, so this folder still holds nothing but the input.
        const RunOutput r = run_here(dir.path(), threads(0));
        ASSERT_EQ(r.status, 1);
        // The rule as written: every other measurement, equal positions
        // skipped, 0 < d <= radius.
        const int n = static_cast<int>(h.lat.size());
        std::string console = "Tesmoconvertor_v2 ver. C0.3 \n";
        for (int i = 0; i < n; ++i) {
            std::vector<uint32_t> sum(1024);
            // A sum starts from the measurement's own counts in both detectors, which is why count
            // starts at 1.
            for (int k = 0; k < 1024; ++k) sum[k] = count_of(1, i, k) + count_of(2, i, k);
            int count = 1;
            for (int m = 0; m < n; ++m) {
                if (m == i || (h.lat[m] == h.lat[i] && h.lon[m] == h.lon[i])) continue;
                const double d = convertor::distance(h.lat[i], h.lon[i], h.lat[m], h.lon[m], 'K');
                // Distances are in kilometres, so 120 m is compared as 0.12. The negated form
                // matters for nan: each comparison with it is false, so the pair is skipped,
                // whereas testing d > radius || d <= 0 would let it in.
                if (!(d <= radius_m / 1000 && d > 0)) continue;
                char line[96];
                std::snprintf(line, sizeof line, "%s P %d D %f\n", HardSurvey::name(m).c_str(), m, d);
                console += line;
                for (int k = 0; k < 1024; ++k) sum[k] += count_of(1, m, k) + count_of(2, m, k);
                ++count;
            }
            console += HardSurvey::name(i) + " " + std::to_string(count) + "\n" + std::string(84, '-') + "\n";
            // Each measurement adds one second, 1000000, from each of the two detectors: with two
            // neighbours in range count is 3 and both times are 6000000.
            EXPECT_EQ(r.files.at("sum/" + HardSurvey::name(i)), test_support::spectrum_text(2000000LL * count, 2000000LL * count, sum))
                << "radius " << radius_m << " m, " << HardSurvey::name(i);
        }
        // One comparison covers the whole text, so the order of the measurements and of the
        // neighbours within each is checked too, however the threads shared the work.
        EXPECT_EQ(r.console, console) << "radius " << radius_m;
    }
}

// Counts run 0, 1, 2, 0 and so on, at latitude 1, longitude 2, altitude 3. The three differ so
// that a swapped coordinate shows in config.txt.
std::string one_spectrum() {
    return convertor_test::spectrum_text(test_support::channels_of([](int k) { return k % 3; }), "1 2 3");
}

TEST(ConvertorOutputs, PlantedLinksAreReplacedNotWrittenThrough) {
    // Two layouts: sum itself links to an outside folder, or sum is a real folder with a link at
    // the name of the file to be written.
    for (const bool sum_is_link : {false, true}) {
        ScratchDir dir, outside;
        make_dir(dir.file("det1"));
        make_dir(dir.file("det2"));
        write_file(dir.file("conv_config.txt"), "m.mtd 1\n");
        write_file(dir.file("det1/a"), one_spectrum());
        write_file(dir.file("det2/a"), one_spectrum());
        make_dir(outside.file("target"));
        // target/a has the name of the output sum/a, so writing through the linked folder would
        // overwrite it; target/b has no counterpart in the survey.
        for (const char* f : {"victim", "target/a", "target/b"}) write_file(outside.file(f), "outside");
        for (const char* f : {"config.txt", "det1_tot.spc", "det2_tot.spc"})
            fs::create_symlink(outside.file("victim"), dir.file(f));
        if (sum_is_link) {
            fs::create_symlink(outside.file("target"), dir.file("sum"));
        } else {
            make_dir(dir.file("sum"));
            fs::create_symlink(outside.file("victim"), dir.file("sum/a"));
        }
        const RunOutput r = run_here(dir.path(), threads(2));
        ASSERT_EQ(r.status, 1) << r.messages;
        EXPECT_EQ(read_file(outside.file("victim")), "outside");
        EXPECT_EQ(read_file(outside.file("target/a")), "outside");
        EXPECT_EQ(read_file(outside.file("target/b")), "outside");
        EXPECT_FALSE(fs::is_symlink(dir.file("sum")));
        // The line gives longitude before latitude, the reverse of the spectrum's position line "1
        // 2 3".
        EXPECT_EQ(r.files.at("config.txt"), "m.mtd\n*sum/a  2.0000000  1.0000000  3.0000000\n");
        // Both detectors hold 0 and 1 in the first two channels, so the sum has 0 and 2 and twice
        // the time. The det1 total below comes from a single spectrum and keeps 1000000 and 1.
        EXPECT_EQ(r.files.at("sum/a").substr(0, 20), "2000000\n2000000\n0\n2\n");
        EXPECT_EQ(r.files.at("det1_tot.spc").substr(0, 20), "1000000\n1000000\n0\n1\n");
        // a linked-in sum folder is not ours to keep files from
        EXPECT_EQ(r.files.count("sum/b"), 0u);
    }
}

// A run killed outright (SIGKILL, a power cut) cannot clean up: the next run
// removes what it left aside, and only that.
TEST(ConvertorOutputs, WhatAKilledRunLeftAsideIsRemoved) {
    // Yields a process number that no longer belongs to anyone. The child must be waited for,
    // since an ended child keeps its number until then, and it leaves by _exit so that it does not
    // flush the test's buffers a second time.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // The parent of the test process serves as a number that is still in use.
    const std::string dead = std::to_string(child), alive = std::to_string(getppid());

    ScratchDir dir;
    make_dir(dir.file("det1"));
    make_dir(dir.file("det2"));
    write_file(dir.file("conv_config.txt"), "m.mtd 1\n");
    write_file(dir.file("det1/a"), one_spectrum());
    write_file(dir.file("det2/a"), one_spectrum());
    const std::vector<std::string> removed = {".config.txt.new-" + dead, ".det1_tot.spc.new-" + dead + "-2",
                                              ".sum.new-" + dead, ".sum.old.new-" + dead};
    // Each name misses one condition for removal: its process is alive, "notes" is no output,
    // something follows the number, or the leading dot is absent.
    const std::vector<std::string> kept = {".sum.new-" + alive, ".notes.new-" + dead, ".sum.new-" + dead + "x",
                                           "sum.new-" + dead};
    for (const std::string& name : removed) write_file(dir.file(name), "left");
    // The loop above made this one a file. It becomes a folder with a file in it, so that removal
    // has to cope with a folder that is not empty.
    fs::remove(dir.file(".sum.new-" + dead));
    make_dir(dir.file(".sum.new-" + dead));
    write_file(dir.file(".sum.new-" + dead + "/a"), "left");
    for (const std::string& name : kept) write_file(dir.file(name), "kept");

    const RunOutput r = run_here(dir.path(), threads(2));
    ASSERT_EQ(r.status, 1) << r.messages;
    std::string expected_messages;
    for (const std::string& name : removed) {
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
        // The messages are expected in the order of the list, which is alphabetical. The exact
        // comparison below also shows that nothing is said about the kept names.
        expected_messages += "Tesmoconvertor_v2: " + name + ": left by an interrupted run; removed\n";
    }
    for (const std::string& name : kept) EXPECT_EQ(read_file(dir.file(name)), "kept") << name;
    EXPECT_EQ(r.messages, expected_messages);
    EXPECT_EQ(r.files.at("config.txt"), "m.mtd\n*sum/a  2.0000000  1.0000000  3.0000000\n");
}

TEST(ConvertorOutputs, StopSignalsLeaveTheEarlierOutputs) {
    const struct {
        int signal;
        bool in_sum_step;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
    for (const auto& c : cases) {
        ScratchDir dir;
        make_dir(dir.file("det1"));
        make_dir(dir.file("det2"));
        write_file(dir.file("conv_config.txt"), "m.mtd 1\n");
        for (int m = 0; m < 600; ++m) {
            write_file(dir.file("det1/m" + std::to_string(m)), one_spectrum());
            write_file(dir.file("det2/m" + std::to_string(m)), one_spectrum());
        }
        make_dir(dir.file("sum"));
        // sum/m5 is a name this run would write and sum/old one it would not; both have to survive
        // a stopped run.
        for (const char* f : {"config.txt", "det1_tot.spc", "det2_tot.spc", "sum/m5", "sum/old"})
            write_file(dir.file(f), "earlier");
        const auto earlier = files_below(dir.path());

        convertor::ConvertorOptions options = threads(3);
        std::size_t calls = 0;
        options.progress = [&](std::size_t done, std::size_t) {
            ++calls;
            // With 600 measurements, done goes above 600 only in the sum step, so this picks the
            // step in which the signal arrives. It is raised again on each further matching call.
            // The plain counter above relies on progress calls not overlapping.
            if (c.in_sum_step == (done > 600)) raise(c.signal);
        };
        const RunOutput r = run_here(dir.path(), options);
        // The shell's convention for an end by signal: 130 for SIGINT, 143 for SIGTERM.
        EXPECT_EQ(r.status, 128 + c.signal);
        EXPECT_GT(calls, 0u);
        // The maps must be equal in both directions, so a file left aside fails this as surely as
        // a changed output.
        EXPECT_TRUE(r.files == earlier) << "signal " << c.signal << (c.in_sum_step ? " in the sum step" : "");
        // the signals are the process's own again
        struct sigaction now {};
        // A null new action only reads the current one.
        sigaction(c.signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// A signal the process ignores (as a background job ignores SIGINT) does
// not stop the run and stays ignored.
TEST(ConvertorOutputs, IgnoredSignalStaysIgnored) {
    ScratchDir dir;
    make_dir(dir.file("det1"));
    make_dir(dir.file("det2"));
    write_file(dir.file("conv_config.txt"), "m.mtd 1\n");
    write_file(dir.file("det1/a"), one_spectrum());
    write_file(dir.file("det2/a"), one_spectrum());
    // Set before the run, so that the run finds the signal already ignored; had it put its own
    // handler in place, the raise below would end it with status 130.
    signal(SIGINT, SIG_IGN);
    convertor::ConvertorOptions options = threads(2);
    options.progress = [](std::size_t, std::size_t) { raise(SIGINT); };
    const RunOutput r = run_here(dir.path(), options);
    struct sigaction now {};
    // Read before the next line restores the default, which in turn comes before the checks so
    // that later tests start with SIGINT as usual.
    sigaction(SIGINT, nullptr, &now);
    signal(SIGINT, SIG_DFL);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(r.files.count("sum/a"), 1u);
}

// What a failed run must leave as it was: every file but those below det1,
// det2 and sum, the names in sum and one sum file; and nothing aside.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == "det1" || name == "det2" || name == "sum") continue;
        // Hidden names are recorded too, so a file written aside in this folder changes the
        // snapshot.
        seen[name] = e.is_regular_file() ? read_file(e.path().string()) : "folder";
    }
    std::string names;
    for (const auto& e : fs::directory_iterator(dir + "/sum")) names += e.path().filename().string() + "\n";
    seen["sum names"] = names;
    seen["sum/s000001.spc"] = read_file(dir + "/sum/s000001.spc");
    return seen;
}

// Whatever allocation or thread fails for lack of memory, the run stops with
// one line and status 2 or completes on fewer threads, and a stopped run
// leaves neither a file written aside nor a changed output.
TEST(ConvertorOutputs, LackOfMemoryStopsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limits allow";
#else
    ScratchDir dir;
    const std::string survey = dir.file("survey");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "1500", "-s", "5", "-j", "4"}).exit_status, 0);
    make_dir(survey + "/sum");
    for (const char* f : {"config.txt", "det1_tot.spc", "sum/s000001.spc"}) write_file(survey + "/" + f, "earlier");
    int stopped = 0, completed = 0;
    // Seventeen limits, from 8 MB where a run is expected to stop to 40 MB where it is expected to
    // complete.
    for (unsigned long long megabytes = 8; megabytes <= 40; megabytes += 2) {
        // Taken anew for each limit, because a completed run replaces the outputs that the next
        // one must leave alone.
        const auto before = snapshot(survey);
        test_support::RunOptions limited;
        limited.address_space = megabytes << 20;
        const test_support::RunResult run = test_support::run_with_args(survey, CONVERTOR_BIN, {"-j", "4"}, limited);
        ASSERT_NE(run.exit_status, -1) << megabytes << " MB";
        const std::string& err = run.err;
        const int exit_status = run.exit_status;
        const auto after = snapshot(survey);
        // Stands before the status is looked at, so it holds for completed runs as well as stopped
        // ones.
        for (const auto& [name, content] : after) EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
        // Threads the system cannot give are done without: enough memory for
        // fewer threads may follow too little for more.
        if (exit_status == 1) {
            ++completed;
            continue;
        }
        ASSERT_EQ(exit_status, 2) << megabytes << " MB: " << err;
        ++stopped;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << megabytes << " MB: " << err;
        EXPECT_NE(err.find("not enough memory"), std::string::npos) << megabytes << " MB: " << err;
        EXPECT_TRUE(after == before) << megabytes << " MB";
    }
    // Both ends must occur, or the range of limits would no longer test what it is for.
    EXPECT_GT(stopped, 0);
    EXPECT_GT(completed, 0);
#endif
}

}  // namespace
