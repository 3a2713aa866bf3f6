// Following det1/ and det2/ with inotify: a file counts once it is closed
// after writing or renamed into place; a measurement once both its files
// count and read whole. The folders may appear after the watch starts.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "convertor/convertor.h"
#include "live/live.h"

namespace live {

namespace {

constexpr uint32_t FILE_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO;
const char* const DETECTOR[2] = {"det1", "det2"};

// The convertor's rule: ".", ".." and names beginning with "._" are not
// measurements (a logger's temporary names).
bool is_measurement_name(const char* name) {
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && std::strncmp(name, "._", 2) != 0;
}

// A folder that does not exist yet leaves its watch negative, so the next call tries it again; one
// already watched is passed over.
void add_detector_watches(Watch* w) {
    for (int d = 0; d < 2; ++d)
        if (w->det_watch[d] < 0)
            w->det_watch[d] = inotify_add_watch(w->fd, (w->folder + "/" + DETECTOR[d]).c_str(), FILE_EVENTS);
}

// Bit 0 stands for det1 and bit 1 for det2, so 3 means that both files have closed. The bits stay
// set afterwards: rewriting one file is enough to have the measurement read again.
void note_closed(Watch* w, int detector, const std::string& name) {
    w->closed[name] |= 1 << detector;
    w->dirty[name] = Clock::now();
}

// Everything the folders hold now, as if each file had just closed.
void scan(Watch* w) {
    for (int d = 0; d < 2; ++d) {
        DIR* dir = opendir((w->folder + "/" + DETECTOR[d]).c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir))
            if (is_measurement_name(entry->d_name)) note_closed(w, d, entry->d_name);
        closedir(dir);
    }
}

}  // namespace

Status watch_open(const std::string& folder, Watch* watch) {
    watch->folder = folder;
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd < 0) return Status::failure(folder + ": cannot be followed (" + std::strerror(errno) + ")");
    // The folder itself, for det1/ and det2/ made after the start.
    watch->folder_watch = inotify_add_watch(watch->fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watch->folder_watch < 0) {
        // Kept before watch_close, whose close() may change errno.
        const std::string why = std::strerror(errno);
        watch_close(watch);
        return Status::failure(folder + ": cannot be followed (" + why + ")");
    }
    // Watches come before the scan, so a file that closes in between is not missed; one seen both
    // ways is still a single entry in dirty.
    add_detector_watches(watch);
    scan(watch);
    return {};
}

void watch_close(Watch* watch) {
    if (watch->fd >= 0) close(watch->fd);
    watch->fd = -1;
}

// Adds both detectors' spectra into pair and takes the position from det1 alone. On false, m may
// be partly filled and must not be used.
bool read_measurement(const std::string& folder, const std::string& name, Measurement* m) {
    auto sample = std::make_unique<convertor::ConvertorSample>();
    m->name = name;
    std::fill(std::begin(m->pair), std::end(m->pair), 0u);
    for (int d = 0; d < 2; ++d) {
        convertor::SampleReport report;
        // The one buffer serves both detectors, so nothing of det1 may remain when det2 is read.
        std::memset(sample.get(), 0, sizeof *sample);
        if (convertor::read_sample(folder + "/" + DETECTOR[d] + "/" + name, sample.get(), &report) != 1 ||
            !report.complete)
            return false;
        if (d == 0) {
            m->latitude = sample->latitude;
            m->longitude = sample->longitude;
            m->altitude = sample->altitude;
        }
        double counts = 0;
        for (int k = 0; k < records::SPECTRUM_CHANNELS; ++k) {
            m->pair[k] += sample->channel[k];
            counts += sample->channel[k];
        }
        m->counts[d] = counts;
        // Microseconds to seconds: 2500000 gives 2.5. Without times it is 0, and check_alerts then
        // uses the bare counts as the rate.
        m->live_s[d] = report.times_read ? report.live_time / 1e6 : 0;
        m->real_s[d] = report.times_read ? report.real_time / 1e6 : 0;
    }
    return true;
}

// Waits up to timeout_ms for events, drains them all into closed and dirty, then reads each dirty
// name whose two files have closed. Measurements and notes are appended to the caller's lists.
Status watch_poll(Watch* watch, int timeout_ms, std::vector<Measurement>* ready, std::vector<std::string>* notes) {
    pollfd p{watch->fd, POLLIN, 0};
    // Names already complete, such as those found by the scan in watch_open, must not wait for a
    // new event.
    const bool waiting = std::any_of(watch->dirty.begin(), watch->dirty.end(),
                                     [&](const auto& d) { return watch->closed[d.first] == 3; });
    // A signal that cuts the wait short is no failure; the caller's loop looks at the signal
    // itself.
    if (poll(&p, 1, waiting ? 0 : timeout_ms) < 0 && errno != EINTR)
        return Status::failure(watch->folder + ": cannot be followed (" + std::strerror(errno) + ")");
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        // The descriptor does not block, so an empty queue makes read fail and ends the loop.
        const ssize_t n = read(watch->fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // Events were lost, so only the folders can tell what changed. The scan marks every
            // name dirty again, and measurements already delivered are delivered once more;
            // add_measurement replaces them by name.
            if (e->mask & IN_Q_OVERFLOW) {
                notes->push_back(watch->folder + ": more files than could be followed; the folders are read again");
                scan(watch);
                continue;
            }
            if (e->wd == watch->folder_watch) {
                // Files may have landed in a new detector folder before its watch existed; the
                // scan finds those.
                add_detector_watches(watch);
                scan(watch);
                continue;
            }
            for (int d = 0; d < 2; ++d) {
                if (e->wd != watch->det_watch[d]) continue;
                if (e->mask & IN_IGNORED) {
                    // The folder went away (a logger that starts anew): follow its successor.
                    watch->det_watch[d] = -1;
                    // Works only because the watch was reset to -1 first; otherwise the folder
                    // would be passed over.
                    add_detector_watches(watch);
                } else if (e->len > 0 && is_measurement_name(e->name)) {
                    note_closed(watch, d, e->name);
                }
            }
        }
    }
    for (auto it = watch->dirty.begin(); it != watch->dirty.end();) {
        // A name with one file so far stays in dirty until its partner closes.
        if (watch->closed[it->first] != 3) {
            ++it;
            continue;
        }
        Measurement m;
        if (read_measurement(watch->folder, it->first, &m)) {
            // The later closing of the pair, from which take_measurement reckons its delay.
            m.arrived = it->second;
            ready->push_back(m);
            watch->damaged.erase(it->first);
        } else if (watch->damaged.insert(it->first).second) {
            // insert succeeds only at the first failure, so a name is noted once until it has been
            // read whole.
            notes->push_back(watch->folder + "/" + it->first + ": not whole yet; taken when written again");
        }
        // Dropped even after a failed read: the next attempt comes when a file of that name closes
        // again or a scan finds it.
        it = watch->dirty.erase(it);
    }
    return {};
}

}  // namespace live
