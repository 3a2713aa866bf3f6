// The survey as received so far: each point with its accepted neighbours,
// found by the convertor's own test against every point received, and its
// sum as the convertor forms it.
#include <algorithm>
#include <cstdio>

#include "convertor/convertor.h"
#include "live/live.h"

namespace live {

namespace {

// The list must be ascending: the binary search relies on that order and the insertion keeps it. A
// value already present is not added twice.
void insert_sorted(std::vector<int>* list, int value) {
    const auto at = std::lower_bound(list->begin(), list->end(), value);
    if (at == list->end() || *at != value) list->insert(at, value);
}

void remove_value(std::vector<int>* list, int value) {
    const auto at = std::lower_bound(list->begin(), list->end(), value);
    if (at != list->end() && *at == value) list->erase(at);
}

}  // namespace

// Returns the points whose sums changed, each once and the measured point first; take_measurement
// relies on that order. Neighbourhood is kept on both sides: when j enters i's list, i enters j's.
std::vector<int> add_measurement(Survey* survey, const Measurement& m) {
    int i;
    std::vector<int> changed;
    const auto known = survey->by_name.find(m.name);
    if (known != survey->by_name.end()) {
        // Written anew: its neighbourhood may have moved with its position,
        // and its old neighbours lose what it gave them.
        i = known->second;
        changed.push_back(i);
        for (const int j : survey->points[i].neighbours) {
            // Only the other points' lists shrink here; a point is never its own neighbour, so the
            // list being walked stays intact.
            remove_value(&survey->points[j].neighbours, i);
            changed.push_back(j);
        }
        survey->points[i].neighbours.clear();
        survey->points[i].m = m;
    } else {
        i = static_cast<int>(survey->points.size());
        survey->points.push_back(Point{m, {}});
        survey->by_name[m.name] = i;
        changed.push_back(i);
    }
    // Taken only after the push_back above, which may move the points in memory; the loop below
    // adds none.
    const Measurement& own = survey->points[i].m;
    for (int j = 0; j < static_cast<int>(survey->points.size()); ++j) {
        if (j == i) continue;
        const Measurement& other = survey->points[j].m;
        double d = 0;
        if (!convertor::accepts_neighbour(own.latitude, own.longitude, other.latitude, other.longitude,
                                          survey->radius_km, &d))
            continue;
        insert_sorted(&survey->points[i].neighbours, j);
        insert_sorted(&survey->points[j].neighbours, i);
        if (std::find(changed.begin(), changed.end(), j) == changed.end()) changed.push_back(j);
    }
    return changed;
}

// The point itself counts too: with three neighbours count is 4 and both times are 8 x
// SPECTRUM_TIME. The caller's channel array needs room for SPECTRUM_CHANNELS values.
void point_sum(const Survey& survey, int i, uint32_t* channel, int64_t* live_us, int64_t* real_us, int* count) {
    const Point& p = survey.points[i];
    std::copy(std::begin(p.m.pair), std::end(p.m.pair), channel);
    for (const int j : p.neighbours)
        for (int k = 0; k < records::SPECTRUM_CHANNELS; ++k) channel[k] += survey.points[j].m.pair[k];
    *count = 1 + static_cast<int>(p.neighbours.size());
    // Every detector file counts as one second, as the convertor counts it.
    *live_us = *real_us = 2 * convertor::SPECTRUM_TIME * *count;
}

uint64_t publish(EventLog* log, const std::string& type, const std::string& json) {
    std::lock_guard<std::mutex> hold(log->lock);
    // Ids start at 1, so an event sits at index id - 1, and the last id seen is also the number of
    // events to skip.
    const uint64_t id = log->events.size() + 1;
    log->events.push_back("id: " + std::to_string(id) + "\nevent: " + type + "\ndata: " + json + "\n\n");
    log->changed.notify_all();
    return id;
}

// With after = 3 and five events held, returns those with ids 4 and 5 and sets last to 5. Empty
// text means that the wait ran out or that the log is closing with nothing left to send.
std::string events_after(EventLog* log, uint64_t after, std::chrono::milliseconds wait, uint64_t* last) {
    std::unique_lock<std::mutex> hold(log->lock);
    log->changed.wait_for(hold, wait, [&] { return log->closing || log->events.size() > after; });
    std::string text;
    for (uint64_t id = after; id < log->events.size(); ++id) text += log->events[id];
    *last = std::max<uint64_t>(after, log->events.size());
    return text;
}

void close_log(EventLog* log) {
    std::lock_guard<std::mutex> hold(log->lock);
    // Set under the lock, so that a reader between its test and its sleep cannot miss the wake-up.
    log->closing = true;
    log->changed.notify_all();
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // As unsigned char, bytes from 0x80 up stay out of the control range and pass through
    // unchanged.
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace live
