// Loading an input: only regular files within their kind's limit are read,
// anything else is refused without being read; lack of memory ends the run
// with one line and status 2.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "scan/scan.h"
#include "tests/support/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::write_file;

// Extends an empty file to the given size without writing data, so a test gets a huge length at
// almost no disk cost. The helper returns void because the ASSERT macros need that; a failed one
// leaves only this function, and the calling test goes on with the failure recorded.
void make_sparse(const std::string& path, off_t size) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), size), 0);
    std::fclose(f);
}

TEST(ScanLoad, OnlyRegularFilesWithinTheLimit) {
    ScratchDir dir;
    // Seven bytes on disk load as six characters: the CR LF pair becomes one line feed, while the
    // lone CR at the end stays.
    write_file(dir.file("plain"), "1 2\r\n3\r");
    // With the limit of 100 used below, these two files pin the boundary: 100 bytes still load,
    // 101 are refused.
    write_file(dir.file("at_limit"), std::string(100, '7'));
    write_file(dir.file("over_limit"), std::string(101, '7'));
    // Nothing ever writes to this FIFO, so a loader that opened it with a plain blocking open
    // would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    test_support::make_dir(dir.file("folder"));
    // A relative link target is resolved from the link's own folder, so these links work whatever
    // the working folder is.
    ASSERT_EQ(symlink("plain", dir.file("link_to_plain").c_str()), 0);
    ASSERT_EQ(symlink("fifo", dir.file("link_to_fifo").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    make_sparse(dir.file("sparse"), off_t{100} << 30);  // 100 GB, no blocks
    // Binding creates the socket's entry in the folder; the descriptor is needed for nothing else
    // and is closed at the end.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("socket");
    // sun_path is a short fixed array. Without this check a long scratch path would be cut by
    // snprintf and the socket bound under another name.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::string path;
        std::uint64_t limit;
        int status;
        // Null skips the text comparison, which only a case that loads may do; a refused case
        // always compares its reason.
        const char* text;  // the loaded text, or the reason's text
    } cases[] = {
        {dir.file("plain"), 100, scan::LOAD_OK, "1 2\n3\r"},
        {dir.file("link_to_plain"), 100, scan::LOAD_OK, "1 2\n3\r"},
        {dir.file("at_limit"), 100, scan::LOAD_OK, nullptr},
        {dir.file("over_limit"), 100, scan::LOAD_TOO_LARGE, "is larger than 100 bytes, the limit for its kind"},
        {dir.file("sparse"), scan::SPECTRUM_FILE_LIMIT, scan::LOAD_TOO_LARGE,
         "is larger than 64 MB, the limit for its kind"},
        {dir.file("fifo"), 100, scan::LOAD_NOT_REGULAR, "is a FIFO, not a regular file"},
        {dir.file("link_to_fifo"), 100, scan::LOAD_NOT_REGULAR, "is a FIFO, not a regular file"},
        {dir.file("socket"), 100, scan::LOAD_NOT_REGULAR, "is a socket, not a regular file"},
        {dir.file("folder"), 100, scan::LOAD_NOT_REGULAR, "is a folder, not a regular file"},
        {"/dev/zero", scan::RUN_LIST_LIMIT, scan::LOAD_NOT_REGULAR, "is a character device, not a regular file"},
        {"/dev/null", 100, scan::LOAD_NOT_REGULAR, "is a character device, not a regular file"},
        {dir.file("dangling"), 100, scan::LOAD_CANNOT_OPEN, "cannot be read (No such file or directory)"},
        {dir.file("plain/below"), 100, scan::LOAD_CANNOT_OPEN, "cannot be read (Not a directory)"},
        {"", 100, scan::LOAD_CANNOT_OPEN, "cannot be read (No such file or directory)"},
        {dir.file(std::string(5000, 'n')), 100, scan::LOAD_CANNOT_OPEN, "cannot be read (File name too long)"},
    };
    for (const auto& c : cases) {
        scan::TextInput input;
        // Recognisable starting values show both outcomes: a successful load replaces the text and
        // sets the position to 0, a refused one must leave "before" and 3 untouched.
        input.text = "before";
        input.pos = 3;
        scan::LoadFailure failure;
        const bool loaded = scan::load_text_file(c.path, &input, c.limit, &failure);
        EXPECT_EQ(loaded, c.status == scan::LOAD_OK) << c.path;
        EXPECT_EQ(failure.status, c.status) << c.path;
        // The same reason is found without reading.
        EXPECT_EQ(scan::check_loadable(c.path, c.limit).status, c.status) << c.path;
        if (loaded) {
            EXPECT_EQ(input.pos, 0u);
            if (c.text != nullptr) {
                EXPECT_EQ(input.text, c.text) << c.path;
            }
        } else {
            EXPECT_EQ(input.text, "before") << c.path;
            EXPECT_EQ(input.pos, 3u) << c.path;
            EXPECT_EQ(scan::load_failure_text(failure), c.text) << c.path;
        }
    }
    close(sock);
}

TEST(ScanLoad, UnreadableFileIsRefused) {
    ScratchDir dir;
    write_file(dir.file("secret"), "1");
    ASSERT_EQ(chmod(dir.file("secret").c_str(), 0), 0);
    // Root reads any file: the check runs in a child without root's rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is given up first, since after setuid the process no longer has the right to
        // change it. Status 125 tells the parent to skip.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
        scan::TextInput input;
        scan::LoadFailure failure;
        const bool loaded = scan::load_text_file(dir.file("secret"), &input, 100, &failure);
        // The child reports through its exit status, as its own test failures would not reach the
        // parent. _exit also runs no destructors, so the child's copy of the scratch folder object
        // does not act on the folder still in use.
        _exit(!loaded && scan::load_failure_text(failure) == "cannot be read (Permission denied)" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "root's rights cannot be given up here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ScanLoad, LackOfMemoryStopsTheRunWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    ScratchDir dir;
    // 48 MB lies under the 64 MB limit for spectrum files, so the size check passes and the load
    // gets as far as needing the memory.
    make_sparse(dir.file("big"), 48 << 20);
    const std::string err_path = dir.file("err");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Redirected before the memory limit is set, so that the message lands in a file the
        // parent can read afterwards.
        if (!std::freopen(err_path.c_str(), "w", stderr)) _exit(127);
        // Room for what is mapped now and 16 MB more: the 48 MB text does
        // not fit.
        long pages = 0;
        // The first field of statm is the process's total mapped size, counted in pages.
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        // For example, 5000 pages of 4096 bytes give 20480000 + 16777216 = 37257216 bytes of
        // address space.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
        const rlimit space{limit, limit};
        if (setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
        scan::TextInput input;
        scan::load_text_file(dir.file("big"), &input, scan::SPECTRUM_FILE_LIMIT);
        // Reached only if the load returns, so status 0 means the run was not stopped; 126 and 127
        // mark a failed setup.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = test_support::read_file(err_path);
    EXPECT_EQ(err, "scan_tests: " + dir.file("big") + ": not enough memory to read it; the run stops\n");
#endif
}

}  // namespace
