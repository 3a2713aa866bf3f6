// Planning: the measurements' positions, their split into tiles of about
// equal counts, each tile's halo from the convertor's own neighbour search,
// and the tile folders of links.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <iterator>
#include <numeric>

#include "convertor/convertor.h"
#include "platform/workers.h"
#include "scan/scan.h"
#include "tables/conv_config.h"
#include "tiles/tiles.h"
#include "tiles/tiles_internal.h"

namespace tiles {

namespace {

// Entries of the survey folder that a run writes: a tile makes its own.
bool is_run_output(const std::string& name) {
    static const char* const outputs[] = {"det1", "det2", "sum", "config.txt", "result.txt", "method.txt",
                                          "det1_tot.spc", "det2_tot.spc"};
    for (const char* output : outputs)
        if (name == output) return true;
    // Names with a leading dot are left out too, which also drops the "." and ".." that readdir
    // returns.
    return name.empty() || name[0] == '.';
}

// Each measurement to a tile: columns of about equal counts along the
// longitude, and in each column rows of about equal counts along the
// latitude, so that the tiles hold about as many measurements each. A
// position that is not finite is never anyone's neighbour: it goes to the
// first tile.
std::vector<int> split(const std::vector<double>& latitude, const std::vector<double>& longitude, int tiles) {
    const std::size_t n = latitude.size();
    std::vector<int> tile_of(n, 0);
    std::vector<std::size_t> placed;
    placed.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(latitude[i]) && std::isfinite(longitude[i])) placed.push_back(i);
    // Every measurement is still at tile 0 here, which is the whole answer for a single tile or
    // when no position is finite.
    if (placed.empty() || tiles <= 1) return tile_of;

    double lat_min = 90, lat_max = -90, lon_min = 1e300, lon_max = -1e300;
    for (const std::size_t i : placed) {
        lat_min = std::min(lat_min, latitude[i]);
        lat_max = std::max(lat_max, latitude[i]);
        lon_min = std::min(lon_min, longitude[i]);
        lon_max = std::max(lon_max, longitude[i]);
    }
    const double mid = (lat_min + lat_max) / 2 * M_PI / 180;
    // A degree of longitude shrinks with the cosine of the latitude, so the width is scaled to
    // compare with the height. The lower bounds keep both above zero when all positions share a
    // longitude or latitude, as the height is divided by next.
    const double width = std::max(1e-12, (lon_max - lon_min) * std::max(0.01, std::cos(mid)));
    const double height = std::max(1e-12, lat_max - lat_min);
    // Picks columns so that tiles come out roughly square. With 8 tiles, a scaled width of 1 and a
    // height of 1, the root of 8 is 2.83, giving 3 columns. The clamp gives every column at least
    // one row.
    int columns = static_cast<int>(std::lround(std::sqrt(tiles * width / height)));
    columns = std::clamp(columns, 1, tiles);

    std::sort(placed.begin(), placed.end(), [&](std::size_t a, std::size_t b) {
        // Equal longitudes are ordered by index, because std::sort may leave ties in any order and
        // the same survey should give the same tiles.
        return longitude[a] != longitude[b] ? longitude[a] < longitude[b] : a < b;
    });
    int next_tile = 0;
    for (int c = 0; c < columns; ++c) {
        // Multiplying before dividing makes each column end where the next begins, so no position
        // is lost or taken twice: 10 positions in 3 columns are cut at 0, 3, 6 and 10.
        const std::size_t begin = placed.size() * c / columns, end = placed.size() * (c + 1) / columns;
        // The first columns take the remainder, so the rows add up to `tiles`: 8 tiles in 3
        // columns give 3, 3 and 2 rows.
        const int rows = tiles / columns + (c < tiles % columns ? 1 : 0);
        std::sort(placed.begin() + begin, placed.begin() + end, [&](std::size_t a, std::size_t b) {
            return latitude[a] != latitude[b] ? latitude[a] < latitude[b] : a < b;
        });
        for (int r = 0; r < rows; ++r) {
            const std::size_t row_begin = begin + (end - begin) * r / rows;
            const std::size_t row_end = begin + (end - begin) * (r + 1) / rows;
            for (std::size_t k = row_begin; k < row_end; ++k) tile_of[placed[k]] = next_tile;
            // The number advances even when the row is empty, as happens with fewer positions than
            // tiles; such a tile simply has no members.
            ++next_tile;
        }
    }
    return tile_of;
}

// A relative target would be resolved from the link's own folder, so callers pass one built on the
// absolute survey path. The target need not exist for the link to be made.
Status link_into(const std::string& target, const std::string& link) {
    if (symlink(target.c_str(), link.c_str()) != 0)
        return Status::failure(link + ": cannot be made (" + std::strerror(errno) + ")");
    return {};
}

}  // namespace

// Four digits are the least, not the limit: 12 gives "tile_0012" and 10000 gives "tile_10000".
std::string tile_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "tile_%04d", index);
    return name;
}

// The survey and its settings are checked and listed before the plan folder is made, so a refused
// survey leaves no folder behind. The plan file is written last: a plan that broke off midway has
// none, and read_plan refuses it. `summary` should come in with its halo total and largest tile at
// zero, since these are added to and compared.
Status make_plan(const PlanOptions& options, PlanSummary* summary) {
    if (options.tiles < 1) return Status::failure("--tiles: must be at least 1");
    const std::string survey = absolute_path(options.survey);
    // The plan file holds one value per line, so a line break in the path would cut it short when
    // read back.
    if (survey.find('\n') != std::string::npos)
        return Status::failure(options.survey + ": a folder name with a line break cannot be planned");
    struct stat info;
    if (stat((survey + "/det1").c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Status::failure(options.survey + "/det1: no such folder (is this a survey folder?)");

    tables::ConvConfig settings;
    scan::LoadFailure failure;
    if (const int status = tables::read_conv_config(survey + "/conv_config.txt", &settings, &failure);
        status != tables::CONV_CONFIG_OK)
        return Status::failure(options.survey + "/conv_config.txt: " + tables::conv_config_problem(status, failure));
    const double radius_km = settings.radius_m / 1000;

    std::string problem;
    std::vector<std::string> names;
    if (const int error = convertor::list_measurements(survey + "/det1", &names, &problem); error != 0)
        return Status::failure(options.survey + "/det1: cannot be listed (" + std::strerror(error) + ")");
    if (!problem.empty()) return Status::failure(options.survey + "/det1: " + problem);

    if (const Status made = make_empty_folder(options.plan); !made.ok) return made;

    // The positions as the convertor reads them, from every det1 file.
    const std::size_t n = names.size();
    // A file that cannot be read keeps NAN as its position, so split puts it in tile 0 and it is
    // still counted and linked.
    std::vector<double> latitude(n, NAN), longitude(n, NAN);
    platform::Workers workers(thread_count(options.threads));
    summary->threads_shortfall = workers.shortfall();
    {
        // Each call writes only the slots of its own index, so the threads need no lock.
        platform::for_each_index(workers, n, [&](std::size_t i) {
            auto sample = std::make_unique<convertor::ConvertorSample>();
            if (convertor::read_sample(survey + "/det1/" + names[i], sample.get()) == 1) {
                latitude[i] = sample->latitude;
                longitude[i] = sample->longitude;
            }
        });
    }
    const std::vector<int> tile_of = split(latitude, longitude, options.tiles);

    // Each tile's members: its own measurements and every neighbour of them.
    convertor::NeighbourIndex index;
    convertor::build_neighbour_index(latitude, longitude, radius_km, &index);
    // Indices are in byte order of the names, so sorted index lists keep
    // the run-list order.
    std::vector<std::vector<int32_t>> core(options.tiles), halo(options.tiles);
    // The indices are added in rising order, so each core list is sorted without a sort of its
    // own, as the later merge requires.
    for (std::size_t i = 0; i < n; ++i) core[tile_of[i]].push_back(static_cast<int32_t>(i));
    // Each call writes only its own tile's halo and just reads the cores, the tile numbers and the
    // index, so the tiles can be worked on side by side.
    platform::for_each_index(workers, static_cast<std::size_t>(options.tiles), [&](std::size_t t) {
        std::vector<convertor::Neighbour> found;
        for (const int32_t i : core[t]) {
            convertor::find_neighbours(index, i, &found);
            for (const convertor::Neighbour& m : found)
                if (static_cast<std::size_t>(tile_of[m.index]) != t) halo[t].push_back(m.index);
        }
        // One outside measurement can be near several core ones and be found each time: 7, 3, 7
        // becomes 3, 7. The sort must come first, as std::unique drops only adjacent repeats.
        std::sort(halo[t].begin(), halo[t].end());
        halo[t].erase(std::unique(halo[t].begin(), halo[t].end()), halo[t].end());
    });

    // The survey's other inputs, shared by every tile through links.
    std::vector<std::string> shared;
    if (DIR* dir = opendir(survey.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (!is_run_output(entry->d_name)) shared.emplace_back(entry->d_name);
        closedir(dir);
    }
    // readdir gives names in no set order; sorting makes the links in the same order each time.
    std::sort(shared.begin(), shared.end());

    summary->measurements = n;
    summary->tiles = options.tiles;
    for (int t = 0; t < options.tiles; ++t) {
        const std::string folder = options.plan + "/" + tile_name(t);
        // The parent folder comes first in the list. det1 and det2 are real folders here, because
        // each tile links only its own members into them.
        for (const std::string& sub : {folder, folder + "/det1", folder + "/det2"})
            if (mkdir(sub.c_str(), 0777) != 0)
                return Status::failure(sub + ": cannot be made (" + std::strerror(errno) + ")");
        for (const std::string& name : shared)
            if (Status s = link_into(survey + "/" + name, folder + "/" + name); !s.ok) return s;
        std::vector<int32_t> members;
        // Both lists are sorted and have no index in common, so the members come out in name order
        // without repeats; a repeat would make the second symlink fail because the name exists.
        std::merge(core[t].begin(), core[t].end(), halo[t].begin(), halo[t].end(), std::back_inserter(members));
        for (const int32_t i : members)
            for (const char* det : {"/det1/", "/det2/"})
                if (Status s = link_into(survey + det + names[i], folder + det + names[i]); !s.ok) return s;
        std::string core_names;
        // Each name is closed by a NUL, the one byte besides the slash that a file name cannot
        // hold, so names with spaces or line breaks survive. Only the core is written, not the
        // halo, so each measurement is named in just one tile's file.
        for (const int32_t i : core[t]) core_names.append(names[i]).push_back('\0');
        summary->halo_total += halo[t].size();
        summary->largest_tile = std::max(summary->largest_tile, members.size());
        if (Status s = write_file(options.plan + "/" + tile_name(t) + ".core", core_names); !s.ok) return s;
    }

    char radius[64];
    // Seventeen significant digits are enough for strtod to read back exactly the same double.
    std::snprintf(radius, sizeof radius, "%.17g", radius_km);
    const std::string text = "survey-tiles plan\nsurvey\t" + survey + "\ntiles\t" + std::to_string(options.tiles) +
                             "\nmeasurements\t" + std::to_string(n) + "\nradius_km\t" + radius + "\n";
    return write_file(options.plan + "/" + PLAN_FILE, text);
}

// Reads the lines in any order and skips unknown keys and lines without a tab. The heading, the
// survey and a tile count above zero are required; the measurement count and radius are not. On
// failure `plan` may already be partly filled.
Status read_plan(const std::string& folder, Plan* plan) {
    const std::string path = folder + "/" + PLAN_FILE;
    std::string text;
    if (Status s = read_file(path, &text); !s.ok) return s;
    plan->folder = folder;
    std::size_t at = 0;
    bool header = false, has_survey = false, has_tiles = false;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its line break; `at` then passes the end of the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "survey-tiles plan") {
            header = true;
            continue;
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // Only the first tab separates, so a survey path with tabs in it stays whole.
        const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
        if (key == "survey") {
            plan->survey = value;
            has_survey = true;
        } else if (key == "tiles") {
            plan->tiles = std::atoi(value.c_str());
            // atoi gives 0 for text that is no number, so such a value counts as missing.
            has_tiles = plan->tiles > 0;
        } else if (key == "measurements") {
            plan->measurements = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "radius_km") {
            plan->radius_km = std::strtod(value.c_str(), nullptr);
        }
    }
    if (!header || !has_survey || !has_tiles)
        return Status::failure(path + ": not a plan of survey-tiles (make one with survey-tiles plan)");
    return {};
}

// Undoes the NUL-closed list that make_plan writes, in the same name order. An empty file, from a
// tile without measurements of its own, gives no names and is no failure.
Status read_core(const Plan& plan, int index, std::vector<std::string>* names) {
    std::string text;
    if (Status s = read_file(plan.folder + "/" + tile_name(index) + ".core", &text); !s.ok) return s;
    names->clear();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        // A last piece without its closing NUL is not taken as a name.
        if (end == std::string::npos) break;
        names->push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return {};
}

}  // namespace tiles
