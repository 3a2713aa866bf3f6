// survey-live against a batch run and against its clients: the live values
// of every point equal corvane's once every neighbourhood is complete, a
// point reaches the event stream within a second of its file's close, fifty
// clients see every event, a reconnecting client gets what it missed, only
// the page and its events are served, and a browser sees the points appear.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ScratchDir;

const std::string BIN = TOOLS_BIN_DIR;
const std::string LIVE = BIN + "/survey-live";
using test_support::CHROMIUM;

// survey-live running as a child, with the port from its first line.
struct Server {
    // Stays -1 until start_server forks. The child must later be reaped through wait_server.
    pid_t pid = -1;
    int port = 0;
    std::string first_line;
};

// Forks, execs survey-live with its stdout on a pipe, and blocks until the first line is complete
// or the pipe closes. Returns false when no positive port can be read from that line, which also
// covers a child that could not be executed.
bool start_server(const std::vector<std::string>& args, Server* server) {
    int out[2];
    if (pipe(out) != 0) return false;
    server->pid = fork();
    if (server->pid == 0) {
        // Only stdout goes into the pipe and stdin comes from /dev/null. Stderr stays the test's
        // own, so the server's complaints show up in the test output.
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        close(out[0]);
        std::vector<char*> argv{const_cast<char*>(LIVE.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and the closing pipe ends the parent's read.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read below would never see end of
    // file if the child died before printing a newline.
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') server->first_line += c;
    close(out[0]);
    const std::size_t colon = server->first_line.rfind(':');
    if (colon == std::string::npos) return false;
    server->port = std::atoi(server->first_line.c_str() + colon + 1);
    return server->port > 0;
}

// Blocks until the server ends and reaps it. Nothing here signals the server, so callers rely on
// it ending by itself. Death by a signal is reported as 128 plus its number, as a shell does:
// signal 11 gives 139.
int wait_server(Server* server) {
    int status = 0;
    waitpid(server->pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request, the whole answer until the server closes.
std::string request(int port, const std::string& text) {
    // The read loop ends only when the server closes the connection, which is why the callers ask
    // with HTTP/1.0. A failed connection gives an empty answer.
    const int fd = connect_to(port);
    if (fd < 0) return "";
    (void)!write(fd, text.data(), text.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

// An event of the stream as it arrived.
struct Event {
    // 0 means that the block carried no id; read_events does not hand such a block on.
    uint64_t id = 0;
    std::string type, data;
    // Taken when the block is parsed, after the read returned, so a delay computed from it
    // includes the client's own reading time.
    Clock::time_point at;
};

// Reads the event stream (chunked) until the server ends it, handing on every
// event as it completes.
template <class OnEvent>
bool read_events(int port, uint64_t last_id, OnEvent on_event) {
    // Runs wholly on the calling thread, callbacks included, so a callback that shares data with
    // another thread must do its own locking. The result tells whether the end of the response
    // headers was seen, not whether events came.
    const int fd = connect_to(port);
    if (fd < 0) return false;
    std::string ask = "GET /events HTTP/1.1\r\nHost: localhost\r\n";
    // The header names the last event already received, so an id of 1 asks for event 2 onwards.
    // With 0 it is left out, as for a client that connects for the first time.
    if (last_id > 0) ask += "Last-Event-ID: " + std::to_string(last_id) + "\r\n";
    ask += "\r\n";
    (void)!write(fd, ask.data(), ask.size());
    // raw holds bytes still in chunked form, body the decoded stream. Chunks and events need not
    // end together, nor with a read, so both keep their unfinished tail for the next round.
    std::string raw, body;
    bool headers_done = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
        if (!headers_done) {
            const std::size_t end = raw.find("\r\n\r\n");
            // The header end may be split over two reads; nothing is decoded before it is found.
            // What follows it in the same read already belongs to the first chunk.
            if (end == std::string::npos) continue;
            raw.erase(0, end + 4);
            headers_done = true;
        }
        // De-chunk what is complete.
        for (;;) {
            const std::size_t line = raw.find("\r\n");
            if (line == std::string::npos) break;
            const std::size_t size = std::strtoul(raw.substr(0, line).c_str(), nullptr, 16);
            // A chunk is a hexadecimal size line, the data and a closing CRLF. For
            // "5\r\nhello\r\n" line is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there
            // before anything is taken. The closing chunk of size 0 adds nothing to body.
            if (raw.size() < line + 2 + size + 2) break;
            body += raw.substr(line + 2, size);
            raw.erase(0, line + 2 + size + 2);
        }
        // A blank line ends an event. One read can complete several, and each is stamped and
        // handed on in stream order.
        for (std::size_t end; (end = body.find("\n\n")) != std::string::npos;) {
            const std::string block = body.substr(0, end);
            body.erase(0, end + 2);
            Event e;
            e.at = Clock::now();
            for (const std::string& l : test_support::split(block, '\n')) {
                if (l.rfind("id: ", 0) == 0) e.id = std::strtoull(l.c_str() + 4, nullptr, 10);
                if (l.rfind("event: ", 0) == 0) e.type = l.substr(7);
                if (l.rfind("data: ", 0) == 0) e.data = l.substr(6);
            }
            if (e.id > 0) on_event(e);
        }
    }
    close(fd);
    return headers_done;
}

// A text search, not a parser: it takes the first place where the quoted key and a colon stand
// together, at any depth. Strings come back unescaped, other values as their raw text up to the
// next comma or brace: key "n" in {"name":"a","n":3} gives "3". A missing key gives an empty
// string.
std::string json_field(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = json.find(tag);
    if (at == std::string::npos) return "";
    std::size_t begin = at + tag.size(), end = begin;
    if (json[begin] == '"') {
        std::string out;
        for (end = begin + 1; end < json.size() && json[end] != '"'; ++end) {
            // Newline and tab are decoded because the "line" field is compared with text from
            // result.txt. Any other escaped character stands for itself, which covers quotes and
            // backslashes and keeps an escaped quote from ending the string.
            if (json[end] == '\\') {
                ++end;
                out += json[end] == 'n' ? '\n' : json[end] == 't' ? '\t' : json[end];
            } else {
                out += json[end];
            }
        }
        return out;
    }
    end = json.find_first_of(",}", begin);
    return json.substr(begin, end - begin);
}

// A run folder with the calibration of a generated survey and empty
// detector folders; the survey's own detector files are the logger's.
void make_run_folder(const std::string& survey, const std::string& run) {
    test_support::make_dir(run);
    for (const char* name : {"conv_config.txt", "survey.mtd", "dose.txt", "calib"})
        test_support::copy_tree(survey + "/" + name, run + "/" + name);
    test_support::make_dir(run + "/det1");
    test_support::make_dir(run + "/det2");
}

// Writes a detector file as a logger does: in place (it counts once closed)
// or aside and renamed into place.
void log_file(const std::string& text, const std::string& folder, const std::string& name, bool renamed) {
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // the final name appears with its whole content at once.
    const std::string path = renamed ? folder + "/._" + name + ".part" : folder + "/" + name;
    test_support::write_file(path, text);
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper; the
    // calling test runs on.
    if (renamed) ASSERT_EQ(rename(path.c_str(), (folder + "/" + name).c_str()), 0);
}

std::map<std::string, std::string> result_lines(const std::string& folder) {
    std::map<std::string, std::string> lines;
    const std::vector<std::string> all = test_support::lines_of(test_support::read_file(folder + "/result.txt"));
    // The first three lines are skipped. The key is the text from column 5 up to the first tab: a
    // tab at index 16 leaves the 11 characters of "s000001.spc". The newline lost in splitting is
    // put back, since the live lines carry one.
    for (std::size_t i = 3; i < all.size(); ++i) lines[all[i].substr(5, all[i].find('\t') - 5)] = all[i] + "\n";
    return lines;
}

TEST(LiveRun, PointsReachTheStreamWithinASecondAndEndAsABatchRunsValues) {
    ScratchDir dir;
    const std::string survey = dir.file("survey"), run = dir.file("run");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "40"}).exit_status, 0);
    make_run_folder(survey, run);
    Server server;
    // Port 0 lets the system choose a free port, which start_server learns from the first line.
    // The test never stops the server; it counts on --idle-exit to end it once the logger has
    // fallen silent.
    ASSERT_TRUE(start_server({run, "--port", "0", "--idle-exit", "2", "--quiet"}, &server)) << server.first_line;
    EXPECT_EQ(server.first_line.rfind("survey-live: http://127.0.0.1:", 0), 0u) << "the loopback by default";

    // Guards the two maps and ready, which the reader thread fills while this thread waits. They
    // are captured by reference and so must outlive the reader.
    std::mutex lock;
    std::map<std::string, Clock::time_point> first_seen;
    std::map<std::string, std::string> last_line;
    std::condition_variable connected;
    bool ready = false;
    std::thread reader([&] {
        read_events(server.port, 0, [&](const Event& e) {
            std::lock_guard<std::mutex> hold(lock);
            // Event 1 shows that the stream is open, whatever its type, so it is checked before
            // other types are dropped.
            if (e.id == 1) {
                ready = true;
                connected.notify_all();
            }
            if (e.type != "point") return;
            const std::string name = json_field(e.data, "name");
            // emplace keeps the first time a point was seen, while the assignment below keeps its
            // latest line. A point is sent again as its neighbours arrive, so the delay belongs to
            // the first event and the final value to the last.
            first_seen.emplace(name, e.at);
            last_line[name] = json_field(e.data, "line");
        });
    });
    {
        // The stream is open before the first measurement comes.
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(connected.wait_for(hold, std::chrono::seconds(60), [&] { return ready; }));
    }
    // The logger: ten measurements a second.
    std::map<std::string, Clock::time_point> closed;
    const std::vector<std::string> names = test_support::entries(survey + "/det1");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each deadline counts from the common start, so time spent writing files does not add up:
        // number 39 is due at 3.9 s however long the others took.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
        log_file(test_support::read_file(survey + "/det1/" + names[i]), run + "/det1", names[i], false);
        // Every second det2 file is renamed into place and the rest are written in place, so one
        // run covers both ways of logging. The clock is read after this file, the later half of
        // the pair.
        log_file(test_support::read_file(survey + "/det2/" + names[i]), run + "/det2", names[i], i % 2 == 1);
        closed[names[i]] = Clock::now();
    }
    // The server must end first: its exit closes the stream, which lets read_events return and the
    // join finish. After the join the maps are read without the lock.
    EXPECT_EQ(wait_server(&server), 0);
    reader.join();

    ASSERT_EQ(first_seen.size(), names.size());
    std::vector<double> delays;
    for (const auto& [name, at] : closed) delays.push_back(std::chrono::duration<double>(first_seen[name] - at).count());
    std::sort(delays.begin(), delays.end());
    // With 40 sorted delays the index is 40 * 95 / 100 = 38, the second largest, so a single slow
    // point does not fail the test.
    EXPECT_LT(delays[delays.size() * 95 / 100], 1.0) << "95th percentile of the delay from close to event, s";

    // Nothing was written into the run folder.
    EXPECT_EQ(test_support::entries(run),
              (std::vector<std::string>{"calib", "conv_config.txt", "det1", "det2", "dose.txt", "survey.mtd"}));
    // The batch programs run only after the folder listing was checked, because they leave
    // result.txt in the same folder. The converter is expected to exit with 1 here, corvane with
    // 0.
    ASSERT_EQ(test_support::run_with_args(run, BIN + "/Tesmoconvertor_v2", {}).exit_status, 1);
    ASSERT_EQ(test_support::run_with_args(run, BIN + "/corvane", {}).exit_status, 0);
    const std::map<std::string, std::string> batch = result_lines(run);
    ASSERT_EQ(batch.size(), names.size());
    // Whole lines are compared as text, so a difference in the last printed digit or in the
    // spacing fails too.
    for (const auto& [name, line] : batch) EXPECT_EQ(last_line[name], line) << name;
}

TEST(LiveServer, FiftyClientsSeeEveryEventAndAReconnectGetsWhatItMissed) {
    ScratchDir dir;
    const std::string survey = dir.file("survey"), run = dir.file("run");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "30"}).exit_status, 0);
    make_run_folder(survey, run);
    Server server;
    ASSERT_TRUE(start_server({run, "--port", "0", "--idle-exit", "2", "--quiet"}, &server));

    // Every client is connected (it has the first event) before the first
    // measurement comes.
    constexpr int CLIENTS = 50;
    // Sized before any thread starts and never resized, and each client appends only to its own
    // element, so the ids need no lock. Only the counter ready is shared between the clients.
    std::vector<std::vector<uint64_t>> ids(CLIENTS);
    std::mutex lock;
    std::condition_variable connected;
    int ready = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            read_events(server.port, 0, [&](const Event& e) {
                ids[c].push_back(e.id);
                if (e.id == 1) {
                    std::lock_guard<std::mutex> hold(lock);
                    ++ready;
                    connected.notify_all();
                }
            });
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        // Each client counts itself once, at event 1. The predicate also covers clients that were
        // ready before this wait began.
        ASSERT_TRUE(connected.wait_for(hold, std::chrono::seconds(60), [&] { return ready == CLIENTS; }));
    }
    std::vector<uint64_t> resumed;
    // Plays a client that had seen event 1 and lost its connection. resumed belongs to this thread
    // until the join.
    std::thread late([&] { read_events(server.port, 1, [&](const Event& e) { resumed.push_back(e.id); }); });
    // Only the page and its events are served.
    const std::string page = request(server.port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
    // conv_config.txt does exist in the run folder, so its 404 shows that the folder itself is not
    // served. request sends the path as written, so the "/../" reaches the server unnormalised.
    for (const char* ask : {"GET /conv_config.txt HTTP/1.0\r\n\r\n", "GET /../dose.txt HTTP/1.0\r\n\r\n",
                            "GET /det1/s000001.spc HTTP/1.0\r\n\r\n", "GET /events/x HTTP/1.0\r\n\r\n"})
        EXPECT_EQ(request(server.port, ask).rfind("HTTP/1.1 404", 0), 0u) << ask;
    EXPECT_NE(request(server.port, "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);

    // The logger: twenty measurements a second.
    const std::vector<std::string> names = test_support::entries(survey + "/det1");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * i));
        log_file(test_support::read_file(survey + "/det1/" + names[i]), run + "/det1", names[i], true);
        log_file(test_support::read_file(survey + "/det2/" + names[i]), run + "/det2", names[i], true);
    }
    EXPECT_EQ(wait_server(&server), 0);
    for (std::thread& t : clients) t.join();
    late.join();
    const std::vector<uint64_t>& all = ids[0];
    // Event 1 came before any measurement, so one event for each of the thirty points makes at
    // least 31.
    ASSERT_GT(all.size(), 30u);
    // Client 0 is checked against the numbers themselves; the others then need only equal it,
    // which rules out gaps, repeats and changes of order for them as well.
    for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], k + 1) << "ids run from 1 without a gap";
    for (int c = 1; c < CLIENTS; ++c) EXPECT_EQ(ids[c], all) << "client " << c;
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front(), 2u) << "after event 1 comes event 2";
    EXPECT_EQ(resumed.back(), all.back());
}

TEST(LivePage, ABrowserSeesThePointsAppear) {
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (" << CHROMIUM << "); skipped";
    ScratchDir dir;
    const std::string survey = dir.file("survey");
    // make_survey is itself the logger here: it runs beside the server and writes the survey while
    // the page is open.
    const pid_t logger = fork();
    if (logger == 0) {
        const std::string generator = BIN + "/make_survey";
        execl(generator.c_str(), generator.c_str(), "-n", "25", "--live", "10", "-o", survey.c_str(), nullptr);
        _exit(127);
    }
    // Waits up to 300 * 20 ms = 6 s for truth.csv, taken as the sign that the generator has laid
    // out the folder the server is to open.
    for (int k = 0; k < 300 && !test_support::file_exists(survey + "/truth.csv"); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Server server;
    ASSERT_TRUE(start_server({survey, "--port", "0", "--idle-exit", "2", "--quiet"}, &server));
    std::vector<std::string> args = test_support::chromium_args(dir.file("profile"));
    // The page's own server is the one address it may reach.
    for (std::string& a : args)
        if (a.rfind("--host-resolver-rules=", 0) == 0) a += ", EXCLUDE 127.0.0.1";
    // Virtual time waits while the event stream is open: the page is taken
    // once the run has ended it.
    args.insert(args.end(), {"--virtual-time-budget=20000", "--dump-dom",
                             "http://127.0.0.1:" + std::to_string(server.port) + "/"});
    // Blocks until the browser has printed the page and exited. Both other children are reaped
    // before the assertions, so a failed one leaves no process behind.
    const test_support::RunResult dom = test_support::run_argv(dir.path(), args);
    int status = 0;
    waitpid(logger, &status, 0);
    wait_server(&server);
    ASSERT_EQ(dom.exit_status, 0) << dom.err;
    // The count must match the generator's -n 25. The dump shows the page after its scripts have
    // run, so the number got there through the events.
    EXPECT_NE(dom.out.find("id=\"count\">25<"), std::string::npos) << dom.out.substr(0, 2000);
    EXPECT_NE(dom.out.find("gain"), std::string::npos);
}

// The watch, in process: a file that is not whole waits for its whole
// version, a logger's temporary name is no measurement, and a measurement
// written anew is taken again.
TEST(LiveWatch, TakesWholeMeasurementsOnlyAndAgainWhenWrittenAnew) {
    ScratchDir dir;
    const std::string survey = dir.file("survey"), run = dir.file("run");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "3"}).exit_status, 0);
    make_run_folder(survey, run);
    live::Watch watch;
    ASSERT_TRUE(live::watch_open(run, &watch).ok);
    const std::string det1 = test_support::read_file(survey + "/det1/s000001.spc");
    const std::string det2 = test_support::read_file(survey + "/det2/s000001.spc");
    // Only det1 is cut to half; det2 is whole, so the measurement is held back by one half of the
    // pair alone.
    test_support::write_file(run + "/det1/s000001.spc", det1.substr(0, det1.size() / 2));
    test_support::write_file(run + "/det2/s000001.spc", det2);
    // Both halves under the temporary name are complete, so nothing but the name can keep them
    // out. The single note expected below shows that they are passed over silently.
    test_support::write_file(run + "/det1/._s000002.spc", det1);
    test_support::write_file(run + "/det2/._s000002.spc", det2);
    std::vector<live::Measurement> ready;
    std::vector<std::string> notes;
    ASSERT_TRUE(live::watch_poll(&watch, 200, &ready, &notes).ok);
    EXPECT_TRUE(ready.empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("s000001.spc: not whole yet"), std::string::npos) << notes[0];
    // Only det1 is written again; the det2 file that was already there must still count towards
    // the pair.
    test_support::write_file(run + "/det1/s000001.spc", det1);
    ASSERT_TRUE(live::watch_poll(&watch, 200, &ready, &notes).ok);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].name, "s000001.spc");
    // Counts by hand: det1 + det2 of the file, channel 300.
    live::Measurement again;
    // Reads the same two files directly, apart from the watch, as the reference for the summed
    // channel.
    ASSERT_TRUE(live::read_measurement(run, "s000001.spc", &again));
    EXPECT_EQ(ready[0].pair[300], again.pair[300]);
    EXPECT_GT(ready[0].counts[0], 0);
    // Emptied so that the size checked below counts this poll's measurements only.
    ready.clear();
    // The bytes are the same as before: writing the file is what makes the measurement count
    // again, not a change in its content.
    test_support::write_file(run + "/det2/s000001.spc", det2);
    ASSERT_TRUE(live::watch_poll(&watch, 200, &ready, &notes).ok);
    EXPECT_EQ(ready.size(), 1u) << "written anew, taken again";
    live::watch_close(&watch);
}

TEST(LiveRun, RefusesWhatCannotRunWithOneLine) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The scratch folder is empty, so the first case fails for lack of conv_config.txt. The last
    // two use the same folder, yet their one line must name the option at fault. 70000 lies above
    // the highest port, 65535.
    const Case cases[] = {
        {{dir.path(), "--port", "0"}, "conv_config.txt"},
        {{dir.file("missing"), "--port", "0"}, "cannot be entered"},
        {{dir.path(), "--alert", "U=5"}, "--alert"},
        {{dir.path(), "--port", "70000"}, "--port"},
    };
    for (const Case& c : cases) {
        const test_support::RunResult r = test_support::run_with_args(dir.path(), LIVE, c.args);
        EXPECT_EQ(r.exit_status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Exactly one newline: the reason has to fit on one line, with no usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
