// The live view of a survey: measurements taken as the logger writes them,
// every point evaluated at once with the neighbours received so far, and the
// values pushed to a page.
//
// A measurement is complete once both of its detector files are closed (or
// renamed into place) and read whole. A point's sum holds the measurements
// within the radius received so far, added as the convertor adds them, and
// is evaluated as corvane evaluates a sum file, so that once every
// neighbourhood is complete the live values are a batch run's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "records/records.h"

namespace live {

using Clock = std::chrono::steady_clock;

// Success, or the reason it failed: one line naming the file and the problem.
using Status = records::Status;

// ---- Following the detector folders ------------------------------------------

// One measurement as both detector files gave it.
struct Measurement {
    std::string name;
    double latitude = 0, longitude = 0, altitude = 0;  // of the det1 file
    uint32_t pair[records::SPECTRUM_CHANNELS] = {};    // det1 + det2, modulo 2^32
    double counts[2] = {0, 0};                         // each detector's counts
    double live_s[2] = {0, 0}, real_s[2] = {0, 0};     // as the files state them
    Clock::time_point arrived{};                       // when its last file was closed
};

// What follows det1/ and det2/ of a run folder.
struct Watch {
    std::string folder;
    int fd = -1;           // inotify
    int folder_watch = -1, det_watch[2] = {-1, -1};
    // Names with a closed file in det1 (bit 1) and det2 (bit 2).
    std::map<std::string, int> closed;
    // Names with a file closed since they were last read, and when.
    std::map<std::string, Clock::time_point> dirty;
    std::set<std::string> damaged;  // read but not whole: waits for another close
};

Status watch_open(const std::string& folder, Watch* watch);
void watch_close(Watch* watch);

// Waits up to `timeout_ms` for files to close, then reads every measurement
// whose two files are closed and whole (again when a file is written anew)
// into *ready. The first call also takes what the folders hold already.
Status watch_poll(Watch* watch, int timeout_ms, std::vector<Measurement>* ready, std::vector<std::string>* notes);

// Reads one measurement from det1/<name> and det2/<name>; false when either
// is missing or not whole.
bool read_measurement(const std::string& folder, const std::string& name, Measurement* m);

// ---- The survey so far ---------------------------------------------------------

struct Point {
    Measurement m;
    std::vector<int> neighbours;  // indices of accepted neighbours, ascending
};

struct Survey {
    double radius_km = 0;
    std::vector<Point> points;           // in order of arrival
    std::map<std::string, int> by_name;  // name -> index
};

// Adds (or, for a name already received, replaces) a measurement and gives
// the points whose sums changed: itself and its neighbours.
std::vector<int> add_measurement(Survey* survey, const Measurement& m);

// The sum of point i as the convertor writes it: det1 + det2 of it and of
// every neighbour, times two seconds per measurement.
void point_sum(const Survey& survey, int i, uint32_t* channel, int64_t* live_us, int64_t* real_us, int* count);

// ---- Evaluation --------------------------------------------------------------

// What the method of a run folder needs for every evaluation.
struct Evaluation;
struct EvaluationEnd {
    void operator()(Evaluation* evaluation) const;
};
using EvaluationHandle = std::unique_ptr<Evaluation, EvaluationEnd>;

struct PointValues {
    std::string name;
    bool ok = false;        // the fit gave values
    std::string line;       // its result.txt line, as corvane writes it
    std::vector<double> activity, sd;  // output units
    double qfit = 0, gain = 0, dose_rate = 0;
    std::vector<double> count_rate;
    std::vector<float> spectrum;       // the summed sample's channels
    int measurements = 0;
    // With the model: the gain-corrected counts and the fit's model on the
    // fitted channels (pairs of channels), and the fitted regions there.
    std::vector<double> observed, model;
    std::vector<int> regions;  // first, last, first, last, ...
};

// Reads conv_config.txt, the method file, dose.txt of `folder` (never
// written); the method file and the spectra it names are found there, as
// corvane finds them in its run folder. Labels and units of the components
// into the two lists.
Status open_evaluation(const std::string& folder, EvaluationHandle* evaluation, double* radius_km,
                       std::vector<std::string>* labels, std::vector<std::string>* units);

// Evaluates point i of the survey as corvane evaluates its sum file.
PointValues evaluate_point(Evaluation* evaluation, const Survey& survey, int i, bool with_model = false);

// ---- Events ------------------------------------------------------------------

// The events of a live run, numbered from 1, kept so that a page that
// reconnects gets what it missed (Server-Sent Events with their ids).
struct EventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;  // event i + 1, ready to send
    bool closing = false;
};

// Appends an event of type `type` with the data `json`; returns its id.
uint64_t publish(EventLog* log, const std::string& type, const std::string& json);

// The events after `after`, waiting up to `wait` for one; empty when none
// came or the log is closing.
std::string events_after(EventLog* log, uint64_t after, std::chrono::milliseconds wait, uint64_t* last);

void close_log(EventLog* log);

// ---- The page ----------------------------------------------------------------

// The whole page: markup, style and script in one text, nothing fetched.
std::string page_html(const std::string& title);

// ---- The run -----------------------------------------------------------------

struct Options {
    std::string folder;
    std::string bind = "127.0.0.1";
    int port = 8080;
    bool quiet = false;
    // Alert when a quantity passes a value: "U>5", "DRate>120".
    std::vector<std::string> thresholds;
    // Stop after this many measurements with complete neighbourhoods and no
    // file for `idle_s` (0: run until interrupted).
    double idle_exit_s = 0;
};

// Follows the folder and serves the page until interrupted. Returns the
// exit status.
int run_live(const Options& options);

// JSON text of a string, quoted and escaped.
std::string json_string(const std::string& text);

}  // namespace live
