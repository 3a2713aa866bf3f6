// The publisher: aside names of each program's form, a file published whole
// or not at all, what dead runs left aside, and interrupts while writing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/interrupts.h"
#include "platform/publish.h"
#include "platform/workers.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// A process that has ended: its number names no process any more.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::vector<std::string> hidden_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : test_support::entries(dir))
        if (name[0] == '.') names.push_back(name);
    return names;
}

TEST(PlatformAsideNames, EachNamingReadsBackWhatItMakes) {
    const std::string me = std::to_string(getpid());
    const struct {
        platform::AsideNaming naming;
        std::string path, made;
    } cases[] = {
        {platform::NEW_RANDOM, "result.txt", ".result.txt.new-" + me + "-XXXXXX"},
        {platform::NEW_RANDOM, "out/d.csv", "out/.d.csv.new-" + me + "-XXXXXX"},
        {platform::NEW_COUNTED, "sum", ".sum.new-" + me},
        {platform::PART, "/x/r.html", "/x/.r.html.part-" + me + "-XXXXXX"},
        {platform::MEASUREMENT_PART, "s/det1/a.spc", "s/det1/._a.spc.part-" + me + "-XXXXXX"},
    };
    for (const auto& c : cases) {
        const std::string made = platform::aside_template(c.path, c.naming);
        EXPECT_EQ(made, c.made);
        std::string output;
        pid_t process = 0;
        const std::string name = fs::path(made).filename().string();
        ASSERT_TRUE(platform::parse_aside_name(name, c.naming, &output, &process)) << name;
        EXPECT_EQ(output, fs::path(c.path).filename().string());
        EXPECT_EQ(process, getpid());
    }
    // The longest output name leaves room for the rest within 255 bytes.
    const std::string longest = platform::aside_template(std::string(255, 'n'), platform::MEASUREMENT_PART);
    EXPECT_LE(longest.size(), 255u);
}

TEST(PlatformAsideNames, OnlyWholeNamesOfTheirFormAreRecognised) {
    const struct {
        platform::AsideNaming naming;
        const char* name;
        bool recognised;
        const char* output;
        pid_t process;
    } cases[] = {
        {platform::NEW_RANDOM, ".result.txt.new-123-abcdef", true, "result.txt", 123},
        {platform::NEW_RANDOM, ".a.new-b.new-45-zzzzzz", true, "a.new-b", 45},
        {platform::NEW_RANDOM, ".result.txt.new-123-abc", false, "", 0},        // not six characters
        {platform::NEW_RANDOM, ".result.txt.new-x123-abcdef", false, "", 0},    // not a process number
        {platform::NEW_RANDOM, ".result.txt.new--abcdef", false, "", 0},        // no process
        {platform::NEW_RANDOM, ".result.txt.new-1234567890-abcdef", false, "", 0},  // too long a number
        {platform::NEW_RANDOM, ".new-123-abcdef", false, "", 0},                // no output's name
        {platform::NEW_RANDOM, "result.txt.new-123-abcdef", false, "", 0},      // not hidden
        {platform::NEW_RANDOM, ".r.part-123-abcdef", false, "", 0},             // another mark
        {platform::NEW_COUNTED, ".sum.new-77", true, "sum", 77},
        {platform::NEW_COUNTED, ".config.txt.new-77-3", true, "config.txt", 77},
        {platform::NEW_COUNTED, ".sum.old.new-9", true, "sum.old", 9},
        {platform::NEW_COUNTED, ".result.txt.new-77-abcdef", false, "", 0},     // corvane's, not counted
        {platform::NEW_COUNTED, ".sum.new-", false, "", 0},
        {platform::PART, "._a.spc.part-5-q1w2e3", true, "_a.spc", 5},            // "." also takes "._"
        {platform::MEASUREMENT_PART, ".a.spc.part-5-q1w2e3", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string output;
        pid_t process = 0;
        EXPECT_EQ(platform::parse_aside_name(c.name, c.naming, &output, &process), c.recognised) << c.name;
        if (!c.recognised) continue;
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_EQ(process, c.process) << c.name;
    }
}

// What a run that has gone left aside is found; a run going on, this one,
// another output and another naming keep theirs.
TEST(PlatformAsideNames, StaleAreThoseOfProcessesGone) {
    ScratchDir dir;
    const std::string gone = std::to_string(ended_process());
    const std::string alive = std::to_string(getppid()), me = std::to_string(getpid());
    const std::vector<std::string> stale = {".d.csv.new-" + gone + "-aaaaaa", ".result.txt.new-" + gone + "-bbbbbb"};
    const std::vector<std::string> kept = {
        ".result.txt.new-" + alive + "-cccccc", ".result.txt.new-" + me + "-dddddd", ".other.new-" + gone + "-eeeeee",
        ".result.txt.part-" + gone + "-ffffff", ".sum.new-" + gone};
    for (const std::string& name : stale) write_file(dir.file(name), "cut");
    for (const std::string& name : kept) write_file(dir.file(name), "kept");
    EXPECT_EQ(platform::stale_asides(dir.path(), platform::NEW_RANDOM, {"result.txt", "d.csv"}), stale);
    EXPECT_EQ(platform::stale_asides(dir.path(), platform::NEW_COUNTED, {"sum"}),
              std::vector<std::string>{".sum.new-" + gone});
    EXPECT_EQ(platform::stale_asides(dir.path() + "/absent", platform::NEW_RANDOM), std::vector<std::string>{});
}

// Published, the file stands whole under its name with a plain file's
// permissions, a planted link replaced and what it named untouched; nothing
// is left aside.
TEST(PlatformPublish, AFileIsPublishedWholeInPlaceOfALink) {
    ScratchDir dir;
    const std::string target = dir.file("kept"), path = dir.file("out.txt");
    write_file(target, "not to be written");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    platform::AsideFile file;
    ASSERT_TRUE(platform::open_aside(path, platform::NEW_RANDOM, &file).ok());
    EXPECT_EQ(hidden_names(dir.path()).size(), 1u);
    const std::string content(100000, 'x');
    ASSERT_TRUE(platform::write_aside(&file, content.data(), 60000));
    ASSERT_TRUE(platform::write_aside(&file, content.data() + 60000, content.size() - 60000));
    EXPECT_TRUE(fs::is_symlink(path));  // nothing changes before publishing
    ASSERT_TRUE(platform::publish(&file, true).ok());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(read_file(target), "not to be written");
    EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{});
    // The permissions fopen gives a new file.
    std::FILE* plain = std::fopen(dir.file("plain").c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    EXPECT_EQ(fs::status(path).permissions(), fs::status(dir.file("plain")).permissions());
}

// A file that cannot take its place, or one dropped unpublished, leaves what
// stood there and nothing aside; the status says which step failed.
TEST(PlatformPublish, AFailedOrDroppedFileLeavesWhatStoodThere) {
    ScratchDir dir;
    fs::create_directory(dir.file("folder"));
    write_file(dir.file("folder/inside"), "kept");
    const platform::PublishStatus onto_folder =
        platform::publish_file(dir.file("folder"), "new", platform::PART, true, false);
    EXPECT_EQ(onto_folder.step, platform::PublishStatus::Step::place);
    EXPECT_NE(onto_folder.error, 0);
    EXPECT_EQ(read_file(dir.file("folder/inside")), "kept");

    const platform::PublishStatus nowhere =
        platform::publish_file(dir.file("absent/out"), "new", platform::PART, true, true);
    EXPECT_EQ(nowhere.step, platform::PublishStatus::Step::create);
    EXPECT_EQ(nowhere.error, ENOENT);

    write_file(dir.file("out"), "earlier");
    {
        platform::AsideFile dropped;
        ASSERT_TRUE(platform::open_aside(dir.file("out"), platform::PART, &dropped).ok());
        platform::write_aside(&dropped, "cut", 3);
    }
    EXPECT_EQ(read_file(dir.file("out")), "earlier");
    EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{});

    ASSERT_TRUE(platform::publish_file(dir.file("out"), "", platform::PART, false, true).ok());
    EXPECT_EQ(read_file(dir.file("out")), "");
}

// A folder made aside takes the place of the old one in one step; the old
// one, with a link in it, is then removed on several threads without
// following the link.
TEST(PlatformPublish, AFolderIsExchangedAndTheOldOneRemoved) {
    ScratchDir dir;
    test_support::InFolder here(dir.path());
    ASSERT_TRUE(here.changed());
    fs::create_directory("sum");
    for (int i = 0; i < 1500; ++i) write_file("sum/old" + std::to_string(i), "old");
    fs::create_directory("sum/inner");
    write_file("outside", "kept");
    fs::create_symlink(dir.file("outside"), "sum/link");
    std::string aside;
    ASSERT_EQ(platform::make_aside_folder("sum", platform::NEW_COUNTED, &aside), 0);
    EXPECT_EQ(aside, ".sum.new-" + std::to_string(getpid()));
    write_file(aside + "/new", "new");
    ASSERT_EQ(platform::exchange_into_place(aside, "sum", platform::NEW_COUNTED), 0);
    EXPECT_EQ(test_support::entries("sum"), std::vector<std::string>{"new"});
    EXPECT_TRUE(fs::exists(aside + "/old1499"));
    platform::Workers workers(2);
    EXPECT_EQ(platform::remove_entry(aside, &workers), 0);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(read_file("outside"), "kept");
    EXPECT_EQ(platform::remove_entry(aside, nullptr), 0);  // nothing there
}

// A child that writes a file aside for `path` (over an earlier one) under
// an interrupt scope of `mode`, tells the pipe, then waits for a signal.
pid_t writing_child(const std::string& path, platform::OnInterrupt mode, int ready) {
    const pid_t child = fork();
    if (child != 0) return child;
    const platform::InterruptScope scope(mode);
    platform::AsideFile file;
    if (!platform::open_aside(path, platform::NEW_RANDOM, &file).ok()) _exit(120);
    platform::write_aside(&file, "cut", 3);
    if (write(ready, "r", 1) != 1) _exit(121);
    for (int i = 0; i < 20000 && platform::interrupt_signal() == 0; ++i) usleep(1000);
    // Only a noting scope comes here: the run stops, removes what it wrote
    // aside and says why.
    platform::discard(&file);
    _exit(platform::interrupt_signal() == SIGINT ? 50 : 51);
}

TEST(PlatformInterrupts, AnInterruptRemovesWhatIsAsideOrIsNoted) {
    const struct {
        platform::OnInterrupt mode;
        int signal_number;
        int exit_status;
    } cases[] = {
        {platform::OnInterrupt::exit_at_once, SIGINT, 130},
        {platform::OnInterrupt::exit_at_once, SIGTERM, 143},
        {platform::OnInterrupt::note, SIGINT, 50},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        write_file(dir.file("out"), "earlier");
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const pid_t child = writing_child(dir.file("out"), c.mode, pipe_ends[1]);
        close(pipe_ends[1]);
        char ready = 0;
        ASSERT_EQ(read(pipe_ends[0], &ready, 1), 1);
        close(pipe_ends[0]);
        kill(child, c.signal_number);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.signal_number;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{}) << c.signal_number;
        EXPECT_EQ(read_file(dir.file("out")), "earlier");
    }
}

// A signal the process ignores stays ignored; the dispositions come back
// when the last scope ends.
TEST(PlatformInterrupts, AnIgnoredSignalStaysIgnoredAndTheRestComeBack) {
    signal(SIGINT, SIG_IGN);
    struct sigaction during_int {}, during_term {}, nested_term {}, after_term {}, after_int {};
    {
        const platform::InterruptScope outer;
        {
            const platform::InterruptScope inner(platform::OnInterrupt::note);
            sigaction(SIGTERM, nullptr, &nested_term);
        }
        sigaction(SIGINT, nullptr, &during_int);
        sigaction(SIGTERM, nullptr, &during_term);
    }
    sigaction(SIGTERM, nullptr, &after_term);
    sigaction(SIGINT, nullptr, &after_int);
    signal(SIGINT, SIG_DFL);
    EXPECT_EQ(during_int.sa_handler, SIG_IGN);
    EXPECT_NE(during_term.sa_handler, SIG_DFL);
    EXPECT_EQ(nested_term.sa_handler, during_term.sa_handler);
    EXPECT_EQ(after_term.sa_handler, SIG_DFL);
    EXPECT_EQ(after_int.sa_handler, SIG_IGN);
}

}  // namespace
