// Merging the tiles' outputs into the files one run over the whole survey
// writes: every entry in byte order of its name, the sum files linked from
// the tiles, the totals added up, and the run list last.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "convertor/convertor.h"
#include "spectrum_text/spectrum_text.h"
#include "tiles/tiles.h"
#include "tiles/tiles_internal.h"

namespace tiles {

namespace {

// A file's lines, each with its line break.
std::vector<std::string_view> lines_of(const std::string& text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.emplace_back(text.data() + at, end - at);
        at = end;
    }
    return lines;
}

// What one entry of the merged run holds, from its tile.
struct Entry {
    std::string config;   // its run-list line
    std::string result;   // its result.txt line, or empty
    std::string details;  // its details row, or empty
    int tile = 0;
};

// The first field of a details row: the entry's name, quoted when it holds
// a comma or a quote (names never hold a line break: the convertor leaves
// out names with white space).
std::string details_key(std::string_view row) {
    if (row.empty() || row[0] != '"') return std::string(row.substr(0, row.find_first_of(",\n")));
    std::string key;
    for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '"') {
            if (i + 1 < row.size() && row[i + 1] == '"') {
                key += '"';
                ++i;
                continue;
            }
            break;
        }
        key += row[i];
    }
    return key;
}

Status link_or_copy(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV && errno != EPERM && errno != EMLINK)
        return Status::failure(to + ": cannot be made (" + std::strerror(errno) + ")");
    std::string bytes;
    if (Status s = read_file(from, &bytes); !s.ok) return s;
    return write_file(to, bytes);
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

Status merge(const Plan& plan, const MergeOptions& options, MergeSummary* summary) {
    const std::string output = options.output.empty() ? plan.survey : options.output;
    if (!options.output.empty() && absolute_path(options.output) != plan.survey)
        if (Status s = make_empty_folder(output); !s.ok) return s;
    for (int t = 0; t < plan.tiles; ++t)
        if (const std::string status = tile_status(plan, t); status != "ok")
            return Status::failure(plan.folder + "/" + tile_name(t) + ": " +
                                   (status.empty() ? "has not run" : status) + "; run survey-tiles run " +
                                   plan.folder + " first");

    std::map<std::string, Entry> entries;
    std::string method_line, result_header, details_header, method_echo, details_types;
    const std::string details_name = options.details.empty() ? "details.csv" : options.details;
    bool details = false;
    for (int t = 0; t < plan.tiles; ++t) {
        const std::string folder = plan.folder + "/" + tile_name(t);
        std::string config, result;
        if (Status s = read_file(folder + "/config.txt", &config); !s.ok) return s;
        if (Status s = read_file(folder + "/result.txt", &result); !s.ok) return s;
        const std::vector<std::string_view> config_lines = lines_of(config), result_lines = lines_of(result);
        if (config_lines.empty()) return Status::failure(folder + "/config.txt: empty");
        if (t == 0) method_line = config_lines[0];
        for (std::size_t i = 1; i < config_lines.size(); ++i) {
            const std::string_view line = config_lines[i];
            const std::string name(line.substr(5, line.find(' ') - 5));
            Entry& entry = entries[name];
            entry.config = line;
            entry.tile = t;
        }
        // result.txt: the header line and two empty lines, then one line per entry.
        for (std::size_t i = 0; i < result_lines.size(); ++i) {
            if (i < 3) {
                if (t == 0) result_header.append(result_lines[i]);
                continue;
            }
            const std::string_view line = result_lines[i];
            const std::string word(line.substr(0, line.find('\t')));
            if (word.compare(0, 5, "*sum/") != 0) return Status::failure(folder + "/result.txt: an entry not of the run list");
            entries[word.substr(5)].result = line;
        }
        if (t == 0) {
            details = exists(folder + "/" + details_name);
            if (Status s = read_file(folder + "/method.txt", &method_echo); !s.ok) return s;
            if (details && exists(folder + "/" + details_name + "t"))
                if (Status s = read_file(folder + "/" + details_name + "t", &details_types); !s.ok) return s;
        }
        if (details) {
            std::string table;
            if (Status s = read_file(folder + "/" + details_name, &table); !s.ok) return s;
            const std::vector<std::string_view> rows = lines_of(table);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i == 0) {
                    if (t == 0) details_header = rows[0];
                    continue;
                }
                const std::string key = details_key(rows[i]);
                if (key.compare(0, 4, "sum/") != 0) return Status::failure(folder + "/" + details_name + ": a row not of the run list");
                entries[key.substr(4)].details = rows[i];
            }
        }
    }

    // The sum files, linked from the tiles into a folder made aside.
    const std::string sum = output + "/sum";
    const std::string aside = output + "/.sum.merge-" + std::to_string(getpid());
    if (mkdir(aside.c_str(), 0777) != 0)
        return Status::failure(aside + ": cannot be made (" + std::strerror(errno) + ")");
    std::string config = method_line, result = result_header, table = details_header;
    for (const auto& [name, entry] : entries) {
        if (entry.config.empty()) continue;
        const std::string from = plan.folder + "/" + tile_name(entry.tile) + "/sum/" + name;
        if (Status s = link_or_copy(from, aside + "/" + name); !s.ok) {
            convertor::remove_entry(aside, 1);
            return s;
        }
        config += entry.config;
        result += entry.result;
        table += entry.details;
        ++summary->entries;
        if (!entry.result.empty()) ++summary->results;
    }

    // The totals: each tile's own measurements, added up.
    std::vector<uint32_t> total[2] = {std::vector<uint32_t>(convertor::SPECTRUM_CHANNELS, 0),
                                      std::vector<uint32_t>(convertor::SPECTRUM_CHANNELS, 0)};
    auto sample = std::make_unique<convertor::ConvertorSample>();
    for (int t = 0; t < plan.tiles; ++t)
        for (int d = 0; d < 2; ++d) {
            const std::string path = plan.folder + "/" + tile_name(t) + (d == 0 ? ".tot1" : ".tot2");
            std::memset(sample.get(), 0, sizeof *sample);
            if (convertor::read_sample(path, sample.get()) != 1) return Status::failure(path + ": cannot be read");
            for (int k = 0; k < convertor::SPECTRUM_CHANNELS; ++k) total[d][k] += sample->channel[k];
        }
    const int64_t time = convertor::SPECTRUM_TIME * static_cast<int64_t>(summary->entries);

    if (convertor::swap_folder_in(aside, sum) != 0) {
        const std::string why = std::strerror(errno);
        convertor::remove_entry(aside, 1);
        return Status::failure(sum + ": cannot be put in place (" + why + ")");
    }
    // What stood at sum/ before is now under the aside name.
    if (exists(aside)) convertor::remove_entry(aside, thread_count(0));
    for (int d = 0; d < 2; ++d) {
        std::string text;
        spectrum_text::append_body(&text, time, time, total[d].data());
        if (Status s = write_file(output + (d == 0 ? "/det1_tot.spc" : "/det2_tot.spc"), text, true); !s.ok) return s;
    }
    if (Status s = write_file(output + "/result.txt", result, true); !s.ok) return s;
    if (Status s = write_file(output + "/method.txt", method_echo, true); !s.ok) return s;
    if (details) {
        summary->details = true;
        if (Status s = write_file(output + "/" + details_name, table, true); !s.ok) return s;
        if (!details_types.empty())
            if (Status s = write_file(output + "/" + details_name + "t", details_types, true); !s.ok) return s;
    }
    // The run list last, as the convertor writes it: once it names the sums, they are all there.
    return write_file(output + "/config.txt", config, true);
}

}  // namespace tiles
