// The CPUs this process may run on: its affinity mask, within the CPU quota
// of its cgroup.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/workers.h"

namespace platform {

namespace {

// A file that cannot be opened reads as empty text, which both quota parsers below turn into 0, so
// a cgroup level without a quota file does not limit the count.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A decimal whole number filling the text (blanks around it allowed).
bool whole(const std::string& text, unsigned long long* value) {
    std::size_t from = text.find_first_not_of(" \t\n");
    std::size_t to = text.find_last_not_of(" \t\n");
    if (from == std::string::npos) return false;
    unsigned long long v = 0;
    for (std::size_t i = from; i <= to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Stops before overflow: past this test v * 10 + 9 still fits in 64 bits, so a number too
        // long is refused and never wraps. A sign is refused as well, since only digits pass.
        if (v > (~0ull - 9) / 10) return false;
        v = v * 10 + static_cast<unsigned long long>(text[i] - '0');
    }
    *value = v;
    return true;
}

// Rounds up, so part of a CPU counts as a whole one: 150000 over 100000 gives (150000 + 99999) /
// 100000 = 2. The result 0 means no usable limit. The cap of 2^20 keeps the cast within unsigned.
unsigned quota_over_period(unsigned long long quota, unsigned long long period) {
    if (period == 0 || quota == 0) return 0;
    const unsigned long long cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 20));
}

// The mount point and root of the cgroup hierarchy of `type` ("cgroup2", or
// "cgroup" with the controller `controller` among its options).
bool find_mount(const std::string& mountinfo, const std::string& type, const std::string& controller,
                std::string* point, std::string* root) {
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, mount_root, mount_point, options, word;
        fields >> id >> parent >> device >> mount_root >> mount_point >> options;
        // The number of optional fields varies from line to line, so the words are skipped until
        // the lone "-"; the file system type comes right after it.
        while (fields >> word && word != "-") {
        }
        std::string fs_type, source, super;
        fields >> fs_type >> source >> super;
        if (fs_type != type) continue;
        if (!controller.empty()) {
            std::istringstream each(super);
            bool has = false;
            // Options are compared whole, so "rw,cpuacct" does not pass for "cpu" while
            // "rw,cpu,cpuacct" does.
            for (std::string option; std::getline(each, option, ',');) has = has || option == controller;
            if (!has) continue;
        }
        *point = mount_point;
        *root = mount_root;
        return true;
    }
    return false;
}

// The folder of the cgroup `path` under a hierarchy mounted at `point` whose
// root is `root`.
std::string cgroup_folder(const std::string& point, const std::string& root, std::string path) {
    // When the mount shows only part of the hierarchy, that part's root is cut from the path: with
    // root "/a" mounted at "/sys/fs/cgroup", path "/a/b" becomes "/sys/fs/cgroup/b". A path that
    // does not begin with the root is appended as it is.
    if (root != "/" && path.compare(0, root.size(), root) == 0) path = path.substr(root.size());
    if (path.empty() || path == "/") return point;
    return point + (path[0] == '/' ? "" : "/") + path;
}

// The folders from the cgroup's own up to the hierarchy's mount point.
std::vector<std::string> up_to(const std::string& folder, const std::string& point) {
    std::vector<std::string> folders;
    std::string at = folder;
    // A parent's quota binds its children too, so each level counts. From "/m/a/b" with point "/m"
    // the list is "/m/a/b", "/m/a", "/m"; the size tests then stop the climb at the mount point.
    // The folder itself is pushed before any test, so the list is never empty.
    for (;;) {
        folders.push_back(at);
        if (at.size() <= point.size()) break;
        const std::size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash < point.size()) break;
        at = at.substr(0, slash);
        if (at.size() < point.size()) break;
    }
    return folders;
}

// Here 0 stands for "no limit known" and gives way to the other value: (0, 4) gives 4, (2, 4)
// gives 2, and only (0, 0) gives 0.
unsigned smallest(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

}  // namespace

// "200000 100000" gives 2 and "max 100000" gives 0, no limit. A missing period is taken as 100000;
// empty or malformed text gives 0.
unsigned cpus_of_cpu_max(const std::string& text) {
    std::istringstream fields(text);
    std::string quota, period;
    if (!(fields >> quota)) return 0;
    if (!(fields >> period)) period = "100000";
    unsigned long long q = 0, p = 0;
    if (quota == "max" || !whole(quota, &q) || !whole(period, &p)) return 0;
    return quota_over_period(q, p);
}

unsigned cpus_of_cfs_quota(const std::string& quota, const std::string& period) {
    // -1: no quota.
    unsigned long long q = 0, p = 0;
    // The minus sign makes whole() fail, so "-1" ends here as 0, like a file that could not be
    // read.
    if (!whole(quota, &q) || !whole(period, &p)) return 0;
    return quota_over_period(q, p);
}

unsigned affinity_cpus() {
    // The mask grows until it holds every CPU the kernel knows.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        // The kernel answers EINVAL when the mask is smaller than its own, which is the one error
        // worth another try with twice the size; any other gives 0, unknown.
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 0;
        }
        // Saved before the mask is freed, since freeing may change errno.
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) return 0;
    }
    return 0;
}

unsigned quota_cpus() {
    const std::string cgroups = read_text("/proc/self/cgroup");
    const std::string mountinfo = read_text("/proc/self/mountinfo");
    unsigned cpus = 0;
    std::istringstream lines(cgroups);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy:controllers:path
        const std::size_t first = line.find(':');
        // Only the first two colons divide the line, so a path with colons of its own stays whole.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string hierarchy = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string point, root;
        // A version 2 line looks like "0::/path", a version 1 line like "4:cpu,cpuacct:/path".
        // Both may appear on one system, so the smallest limit over all lines and levels is kept.
        if (hierarchy == "0" && controllers.empty()) {
            if (!find_mount(mountinfo, "cgroup2", "", &point, &root)) continue;
            for (const std::string& folder : up_to(cgroup_folder(point, root, path), point))
                cpus = smallest(cpus, cpus_of_cpu_max(read_text(folder + "/cpu.max")));
        } else {
            std::istringstream each(controllers);
            bool cpu = false;
            for (std::string c; std::getline(each, c, ',');) cpu = cpu || c == "cpu";
            if (!cpu || !find_mount(mountinfo, "cgroup", "cpu", &point, &root)) continue;
            for (const std::string& folder : up_to(cgroup_folder(point, root, path), point))
                cpus = smallest(cpus, cpus_of_cfs_quota(read_text(folder + "/cpu.cfs_quota_us"),
                                                        read_text(folder + "/cpu.cfs_period_us")));
        }
    }
    return cpus;
}

// When neither the mask nor a quota is known the answer is 1, so callers never get 0.
unsigned usable_cpus() {
    const unsigned cpus = smallest(affinity_cpus(), quota_cpus());
    return cpus == 0 ? 1 : cpus;
}

// 0 asks for as many threads as allowed; any other number is only an upper wish. With 8 allowed, 3
// gives 3 and 64 gives 8. The minimum is taken in 64 bits before the cast, so a huge request is
// not cut to a small one.
unsigned thread_count(unsigned long long asked) {
    const unsigned cpus = std::min(usable_cpus(), MAX_THREADS);
    if (asked == 0) return cpus;
    return static_cast<unsigned>(std::min<unsigned long long>(asked, cpus));
}

}  // namespace platform
