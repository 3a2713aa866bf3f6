// The live run: the folders followed on the calling thread, every changed
// point evaluated there and published as an event, the page and its event
// stream served by the HTTP library on threads of its own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include <httplib.h>

#include "assay/assay.h"
#include "live/live.h"
#include "lsq/lsq.h"
#include "platform/interrupts.h"

namespace live {

namespace {

// The gain search's range: 50 trials from 0.94 in steps of 0.0024.
constexpr double GAIN_LOW = 0.94, GAIN_HIGH = 0.94 + 49 * 0.0024;
// A gain this close to an edge is drifting out of the search.
constexpr double GAIN_MARGIN = 0.006;
// Count rates and qfit are judged against the median of this many recent points.
constexpr std::size_t RECENT = 30;

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

template <class V>
std::string array(const V& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += number(values[i]);
    }
    return out + "]";
}

double median(std::deque<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "U>5": the quantity (a label, DRate, qfit or gain), the sense and the value.
struct Threshold {
    std::string quantity;
    bool above = true;
    double value = 0;
    bool on = false;  // alerted, until it falls back
};

bool parse_threshold(const std::string& text, Threshold* t) {
    const std::size_t at = text.find_first_of("<>");
    if (at == std::string::npos || at == 0) return false;
    t->quantity = text.substr(0, at);
    t->above = text[at] == '>';
    char* end = nullptr;
    t->value = std::strtod(text.c_str() + at + 1, &end);
    return end != text.c_str() + at + 1 && *end == '\0';
}

// What the run keeps beyond the survey: recent figures for the alerts and
// the rates for the status line.
struct Monitor {
    std::deque<double> rate[2], qfit;
    std::deque<Clock::time_point> arrivals;
    std::deque<double> delays_ms;
    bool gain_alert = false, rate_alert[2] = {false, false}, qfit_alert = false;
    std::vector<Threshold> thresholds;
};

void alert(EventLog* log, const std::string& kind, const std::string& point, const std::string& text) {
    publish(log, "alert",
            "{\"kind\":" + json_string(kind) + ",\"point\":" + json_string(point) + ",\"text\":" + json_string(text) +
                "}");
}

double quantity_of(const PointValues& v, const std::vector<std::string>& labels, const std::string& q) {
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (labels[k] == q) return v.activity[k];
    if (q == "DRate") return v.dose_rate;
    if (q == "qfit") return v.qfit;
    if (q == "gain") return v.gain;
    return NAN;
}

// Alerts on the newest measurement's own point.
void check_alerts(EventLog* log, Monitor* mon, const Measurement& m, const PointValues& v,
                  const std::vector<std::string>& labels) {
    const bool near_edge = !v.ok || v.gain < GAIN_LOW + GAIN_MARGIN || v.gain > GAIN_HIGH - GAIN_MARGIN;
    if (near_edge && !mon->gain_alert)
        alert(log, "gain", m.name,
              v.ok ? "gain " + number(v.gain) + " is near the edge of the search (" + number(GAIN_LOW) + " to " +
                         number(GAIN_HIGH) + "): the detector is drifting"
                   : "the fit failed: the gain may have left the search");
    mon->gain_alert = near_edge;
    for (int d = 0; d < 2; ++d) {
        const double rate = m.live_s[d] > 0 ? m.counts[d] / m.live_s[d] : m.counts[d];
        const double usual = median(mon->rate[d]);
        const bool low = mon->rate[d].size() >= 5 && rate < 0.5 * usual;
        if (low && !mon->rate_alert[d])
            alert(log, "count_rate", m.name,
                  std::string(d == 0 ? "det1" : "det2") + " count rate " + number(rate) + "/s is below half its recent " +
                      number(usual) + "/s: a detector silent or lost?");
        mon->rate_alert[d] = low;
        if (!low) {
            mon->rate[d].push_back(rate);
            if (mon->rate[d].size() > RECENT) mon->rate[d].pop_front();
        }
    }
    if (v.ok) {
        const double usual = median(mon->qfit);
        const bool bad = mon->qfit.size() >= 5 && v.qfit > 3 * usual;
        if (bad && !mon->qfit_alert)
            alert(log, "qfit", m.name,
                  "qfit " + number(v.qfit) + " is over three times the recent " + number(usual) +
                      ": radiation the method does not model?");
        mon->qfit_alert = bad;
        mon->qfit.push_back(v.qfit);
        if (mon->qfit.size() > RECENT) mon->qfit.pop_front();
    }
    for (Threshold& t : mon->thresholds) {
        const double value = quantity_of(v, labels, t.quantity);
        const bool over = std::isfinite(value) && (t.above ? value > t.value : value < t.value);
        if (over && !t.on)
            alert(log, "threshold", m.name,
                  t.quantity + " " + number(value) + (t.above ? " above " : " below ") + number(t.value));
        t.on = over;
    }
}

std::string point_json(const Survey& survey, int i, const PointValues& v, bool provisional, double delay_ms) {
    const Measurement& m = survey.points[i].m;
    const double live = m.live_s[0] + m.live_s[1], real = m.real_s[0] + m.real_s[1];
    const double dead = real > 0 ? (real - live) / real * 100 : 0;
    const double rate = (m.live_s[0] > 0 ? m.counts[0] / m.live_s[0] : m.counts[0]) +
                        (m.live_s[1] > 0 ? m.counts[1] / m.live_s[1] : m.counts[1]);
    return "{\"i\":" + std::to_string(i) + ",\"name\":" + json_string(m.name) + ",\"lat\":" + number(m.latitude) +
           ",\"lon\":" + number(m.longitude) + ",\"ok\":" + (v.ok ? "true" : "false") +
           ",\"values\":" + array(v.activity) + ",\"sd\":" + array(v.sd) + ",\"qfit\":" + number(v.qfit) +
           ",\"gain\":" + number(v.gain) + ",\"dose\":" + number(v.dose_rate) + ",\"cpm\":" + array(v.count_rate) +
           ",\"rate\":" + number(rate) + ",\"dead\":" + number(dead) + ",\"n\":" + std::to_string(v.measurements) +
           ",\"provisional\":" + (provisional ? "true" : "false") + ",\"delay_ms\":" + number(delay_ms) +
           ",\"line\":" + json_string(v.line) + "}";
}

// The newest point's spectrum with the fit's model, on the fitted channels.
std::string spectrum_json(const PointValues& v);

// The page and its event stream, all that the server answers; a page that
// reconnects says what it saw last and gets the rest.
void serve(httplib::Server* server, EventLog* log, const std::string& page) {
    server->new_task_queue = [] { return new httplib::ThreadPool(256); };
    server->Get("/", [&page](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    });
    server->Get("/events", [log](const httplib::Request& req, httplib::Response& res) {
        uint64_t after = 0;
        const std::string last = req.get_header_value("Last-Event-ID");
        if (!last.empty()) after = std::strtoull(last.c_str(), nullptr, 10);
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider("text/event-stream", [log, after](std::size_t, httplib::DataSink& sink) mutable {
            uint64_t seen = after;
            std::string text = events_after(log, after, std::chrono::milliseconds(10000), &seen);
            if (text.empty()) {
                std::lock_guard<std::mutex> hold(log->lock);
                if (log->closing) {
                    sink.done();
                    return true;
                }
                text = ": still here\n\n";
            }
            after = seen;
            return sink.write(text.data(), text.size());
        });
    });
}

// The run folder must be a folder one could enter (it is not entered:
// every file is named with it); false with errno telling why not.
bool folder_usable(const std::string& folder) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(folder.c_str(), X_OK) == 0;
}

// --alert values; false with the line said when one is not a threshold.
bool read_thresholds(const std::vector<std::string>& texts, std::vector<Threshold>* thresholds) {
    for (const std::string& text : texts) {
        Threshold t;
        if (!parse_threshold(text, &t)) {
            std::fprintf(stderr, "survey-live: --alert %s: give QUANTITY>VALUE or QUANTITY<VALUE (U>5, DRate>120)\n",
                         text.c_str());
            return false;
        }
        thresholds->push_back(t);
    }
    return true;
}

// The first event: what every page needs before the points.
std::string survey_json(const std::string& title, const std::vector<std::string>& labels,
                        const std::vector<std::string>& units, double radius_km) {
    std::string units_json = "[", labels_json = "[";
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k > 0) labels_json += ',', units_json += ',';
        labels_json += json_string(labels[k]);
        units_json += json_string(units[k]);
    }
    std::string json = "{\"title\":";
    json += json_string(title);
    json += ",\"labels\":" + labels_json + "],\"units\":" + units_json + "],\"radius_m\":";
    json += number(radius_km * 1000);
    return json + "}";
}

// Binds the server as the options ask; the port it serves on, or -1 with the
// line said.
int bind_server(httplib::Server* server, const Options& options) {
    const int port = options.port == 0 ? server->bind_to_any_port(options.bind) : options.port;
    if (options.port != 0 && !server->bind_to_port(options.bind, options.port)) {
        std::fprintf(stderr, "survey-live: %s:%d: cannot be served (in use, or not an address of this machine)\n",
                     options.bind.c_str(), options.port);
        return -1;
    }
    if (port < 0) {
        std::fprintf(stderr, "survey-live: %s: no port can be served\n", options.bind.c_str());
        return -1;
    }
    return port;
}

// What the loop carries from one round to the next.
struct LiveState {
    Survey survey;
    Monitor monitor;
    std::vector<std::string> labels;
    Clock::time_point last_file{}, last_status{};  // set as the following starts
    std::size_t evaluated = 0;
    std::vector<int> provisional;
    std::set<int> stale;  // points whose sums changed, waiting for their evaluation
};

void take_measurement(LiveState* st, Evaluation* evaluation, EventLog* log, const Measurement& m) {
    const std::vector<int> changed = add_measurement(&st->survey, m);
    // The new point first, at once; the points whose neighbourhood it
    // joined wait their turn, so that new measurements never queue
    // behind their re-evaluation.
    const int newest = changed.front();
    const PointValues v = evaluate_point(evaluation, st->survey, newest, true);
    const double delay_ms = std::chrono::duration<double, std::milli>(Clock::now() - m.arrived).count();
    // Provisional while the newest measurement lies within its
    // radius: more neighbours may come.
    publish(log, "point", point_json(st->survey, newest, v, true, delay_ms));
    check_alerts(log, &st->monitor, m, v, st->labels);
    publish(log, "spectrum", spectrum_json(v));
    st->monitor.delays_ms.push_back(delay_ms);
    if (st->monitor.delays_ms.size() > 100) st->monitor.delays_ms.pop_front();
    ++st->evaluated;
    st->stale.erase(newest);
    st->stale.insert(changed.begin() + 1, changed.end());
    // The points that were provisional for the one before and are not
    // reached by this one are final now.
    for (const int j : st->provisional)
        if (std::find(changed.begin(), changed.end(), j) == changed.end())
            publish(log, "final", "{\"i\":" + std::to_string(j) + "}");
    st->provisional = changed;
    st->monitor.arrivals.push_back(Clock::now());
    st->last_file = Clock::now();
}

// Points waiting for their evaluation, for up to 50 ms.
void evaluate_stale(LiveState* st, Evaluation* evaluation, EventLog* log) {
    for (const auto until = Clock::now() + std::chrono::milliseconds(50); !st->stale.empty() && Clock::now() < until;) {
        const int i = *st->stale.begin();
        st->stale.erase(st->stale.begin());
        const PointValues v = evaluate_point(evaluation, st->survey, i);
        publish(log, "point", point_json(st->survey, i, v, true, 0));
        ++st->evaluated;
    }
}

// The status line's figures, once a second.
void publish_status(LiveState* st, EventLog* log, Clock::time_point now) {
    while (!st->monitor.arrivals.empty() && now - st->monitor.arrivals.front() > std::chrono::seconds(10))
        st->monitor.arrivals.pop_front();
    if (now - st->last_status <= std::chrono::seconds(1)) return;
    st->last_status = now;
    const double rate = st->monitor.arrivals.size() / 10.0;
    publish(log, "status",
            "{\"measurements\":" + std::to_string(st->survey.points.size()) + ",\"per_second\":" + number(rate) +
                ",\"delay_ms\":" + number(median(st->monitor.delays_ms)) + ",\"evaluations\":" +
                std::to_string(st->evaluated) + ",\"idle_s\":" +
                number(std::chrono::duration<double>(now - st->last_file).count()) + "}");
}

// Follows the folders until interrupted, an error of the watch, or the idle
// time the options allow.
void follow(LiveState* st, Watch* watch, Evaluation* evaluation, EventLog* log, const Options& options) {
    while (platform::interrupt_signal() == 0) {
        std::vector<Measurement> ready;
        std::vector<std::string> notes;
        if (Status s = watch_poll(watch, st->stale.empty() ? 200 : 0, &ready, &notes); !s.ok) {
            std::fprintf(stderr, "survey-live: %s\n", s.reason.c_str());
            break;
        }
        for (const std::string& note : notes) {
            if (!options.quiet) std::fprintf(stderr, "survey-live: %s\n", note.c_str());
            alert(log, "input", "", note);
        }
        for (const Measurement& m : ready) take_measurement(st, evaluation, log, m);
        evaluate_stale(st, evaluation, log);
        const auto now = Clock::now();
        publish_status(st, log, now);
        if (options.idle_exit_s > 0 && !st->survey.points.empty() && st->stale.empty() &&
            std::chrono::duration<double>(now - st->last_file).count() > options.idle_exit_s)
            break;
    }
}

}  // namespace

int run_live(const Options& options) {
    if (!folder_usable(options.folder)) {
        std::fprintf(stderr, "survey-live: %s: cannot be entered (%s)\n", options.folder.c_str(), std::strerror(errno));
        return 2;
    }
    LiveState st;
    if (!read_thresholds(options.thresholds, &st.monitor.thresholds)) return 2;
    EvaluationHandle evaluation;
    std::vector<std::string> units;
    if (Status s = open_evaluation(options.folder, &evaluation, &st.survey.radius_km, &st.labels, &units); !s.ok) {
        std::fprintf(stderr, "survey-live: %s\n", s.reason.c_str());
        return 2;
    }
    Watch watch;
    if (Status s = watch_open(options.folder, &watch); !s.ok) {
        std::fprintf(stderr, "survey-live: %s\n", s.reason.c_str());
        return 2;
    }

    EventLog log;
    const std::string title = options.folder;
    publish(&log, "survey", survey_json(title, st.labels, units, st.survey.radius_km));

    httplib::Server server;
    const std::string page = page_html(title);
    serve(&server, &log, page);
    const int port = bind_server(&server, options);
    if (port < 0) return 2;
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string host = options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    std::printf("survey-live: http://%s:%d/\n", host.c_str(), port);
    std::fflush(stdout);

    // SIGINT and SIGTERM are noted and end the loop; a SIGINT the caller
    // ignores (a background job) stays ignored.
    const platform::InterruptScope interrupts(platform::OnInterrupt::note);
    st.last_file = st.last_status = Clock::now();
    follow(&st, &watch, evaluation.get(), &log, options);
    close_log(&log);
    server.stop();
    serving.join();
    watch_close(&watch);
    const int signal_number = platform::interrupt_signal();
    return signal_number != 0 ? platform::EXIT_INTERRUPTED + signal_number : 0;
}

namespace {

std::string spectrum_json(const PointValues& v) {
    return "{\"name\":" + json_string(v.name) + ",\"observed\":" + array(v.observed) + ",\"model\":" +
           array(v.model) + ",\"regions\":" + array(v.regions) + ",\"gain\":" + number(v.gain) + "}";
}

}  // namespace

}  // namespace live
