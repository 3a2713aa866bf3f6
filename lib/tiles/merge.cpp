// Merging the tiles' outputs into the files one run over the whole survey
// writes: every entry in byte order of its name, the sum files linked from
// the tiles, the totals added up, and the run list last.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <memory>

#include "convertor/convertor.h"
#include "platform/publish.h"
#include "platform/workers.h"
#include "spectrum_text/spectrum_text.h"
#include "tables/csv.h"
#include "tiles/tiles.h"
#include "tiles/tiles_internal.h"

namespace tiles {

namespace {

// A tile's file read a line at a time.
struct LineReader {
    std::FILE* file = nullptr;
    std::string line;  // the current line with its line break; empty at the end
    ~LineReader() {
        if (file != nullptr) std::fclose(file);
    }
    bool open(const std::string& path) {
        file = std::fopen(path.c_str(), "rb");
        return file != nullptr && next();
    }
    bool next() {
        line.clear();
        for (int c; (c = std::getc(file)) != EOF;) {
            line += static_cast<char>(c);
            if (c == '\n') break;
        }
        return !line.empty();
    }
};

// An output written aside in the output folder and published at the end.
struct Aside {
    platform::AsideFile file;
    Status open(const std::string& path) {
        const platform::PublishStatus opened = platform::open_aside(path, platform::PART, &file);
        if (!opened.ok()) return Status::failure(path + ": cannot be created (" + std::strerror(opened.error) + ")");
        return {};
    }
    void put(const std::string& text) { platform::write_aside(&file, text.data(), text.size()); }
    Status commit() {
        const platform::PublishStatus done = platform::publish(&file, true);
        if (done.ok()) return {};
        return Status::failure(file.path + (done.step == platform::PublishStatus::Step::place ? ": cannot be put in place ("
                                                                                             : ": cannot be written (") +
                               std::strerror(done.error) + ")");
    }
};

// The details table's row of "sum/<name>": its first field (empty when the
// row is not one). A quoted one (a name with a comma or a quote) is read by
// the tables' reader; a plain one ends at the first comma, and is taken so
// because reading every field of a million rows would slow the merge by half.
std::string details_key(const std::string& row) {
    if (row.empty() || row[0] != '"') return row.substr(0, row.find_first_of(",\n"));
    std::size_t at = 0;
    std::vector<std::string> fields;
    if (!tables::read_csv_record(row, &at, &fields, tables::CsvMode::strict)) return {};
    return fields[0];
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

// A tile's three files, at the entry they stand at.
struct TileCursor {
    int tile = 0;
    LineReader config, result, details;
    std::string name;      // of the current run-list entry
    bool foreign = false;  // the current line is no entry of the convertor's
    bool next_entry() {
        if (!config.next()) return false;
        foreign = !sum_entry_name(config.line, ' ', &name);
        return true;
    }
};

namespace {

// What the first tile gives the merged files before their entries.
struct Headers {
    std::string method_line, result, details;
};

// The merged files: the sums made aside, the tables written aside.
struct MergeOutputs {
    std::string sum, aside;
    Aside config, result, table;
};

Status foreign_entry(const std::string& tile_folder) {
    return Status::failure(tile_folder + "/config.txt: an entry the convertor does not write");
}

Status every_tile_ran(const Plan& plan) {
    for (int t = 0; t < plan.tiles; ++t)
        if (const std::string status = tile_status(plan, t); status != "ok")
            return Status::failure(plan.folder + "/" + tile_name(t) + ": " +
                                   (status.empty() ? "has not run" : status) + "; run survey-tiles run " +
                                   plan.folder + " first");
    return {};
}

// Every tile's files opened at their first entry (a tile without entries is
// left out); the first tile's headers.
Status open_tiles(const Plan& plan, const std::string& details_name, bool details,
                  std::vector<std::unique_ptr<TileCursor>>* tiles, Headers* headers) {
    for (int t = 0; t < plan.tiles; ++t) {
        auto c = std::make_unique<TileCursor>();
        c->tile = t;
        const std::string folder = plan.folder + "/" + tile_name(t);
        if (!c->config.open(folder + "/config.txt")) return Status::failure(folder + "/config.txt: cannot be read");
        if (!c->result.open(folder + "/result.txt")) return Status::failure(folder + "/result.txt: cannot be read");
        // result.txt: the header line and two empty lines, then one line per entry.
        std::string header = c->result.line;
        for (int k = 0; k < 2; ++k) {
            c->result.next();
            header += c->result.line;
        }
        c->result.next();
        std::string table_header;
        if (details) {
            if (!c->details.open(folder + "/" + details_name))
                return Status::failure(folder + "/" + details_name + ": cannot be read");
            table_header = c->details.line;
            c->details.next();
        }
        if (t == 0) {
            headers->method_line = c->config.line;
            headers->result = header;
            headers->details = table_header;
        }
        if (c->next_entry()) {
            if (c->foreign) return foreign_entry(folder);
            tiles->push_back(std::move(c));
        }
    }
    return {};
}

Status open_outputs(const std::string& output, const std::string& details_name, bool details,
                    const Headers& headers, MergeOutputs* out) {
    out->sum = output + "/sum";
    if (const int error = platform::make_aside_folder(out->sum, platform::PART, &out->aside); error != 0)
        return Status::failure(out->sum + ": cannot be made aside (" + std::strerror(error) + ")");
    for (auto [file, path] : {std::pair{&out->config, output + "/config.txt"}, {&out->result, output + "/result.txt"}})
        if (Status s = file->open(path); !s.ok) return s;
    if (details)
        if (Status s = out->table.open(output + "/" + details_name); !s.ok) return s;
    out->config.put(headers.method_line);
    out->result.put(headers.result);
    if (details) out->table.put(headers.details);
    return {};
}

// Each tile's files are in run-list order, which is byte order of the
// names: the merge takes the least name of all tiles' next entries, links
// its sum and copies its lines.
Status merge_entries(const Plan& plan, bool details, const std::vector<std::unique_ptr<TileCursor>>& tiles,
                     MergeOutputs* out, MergeSummary* summary) {
    auto later = [](const TileCursor* a, const TileCursor* b) { return a->name > b->name; };
    std::vector<TileCursor*> heap;
    for (const auto& c : tiles) heap.push_back(c.get());
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        TileCursor* c = heap.back();
        const std::string from = plan.folder + "/" + tile_name(c->tile) + "/sum/" + c->name;
        if (Status s = link_or_copy(from, out->aside + "/" + c->name); !s.ok) {
            platform::remove_entry(out->aside, nullptr);
            return s;
        }
        out->config.put(c->config.line);
        ++summary->entries;
        if (!c->result.line.empty()) {
            std::string result_name;
            if (!sum_entry_name(c->result.line, '\t', &result_name)) {
                platform::remove_entry(out->aside, nullptr);
                return Status::failure(plan.folder + "/" + tile_name(c->tile) +
                                       "/result.txt: a line corvane does not write; run the tile again: survey-tiles run " +
                                       plan.folder + " --tile " + std::to_string(c->tile));
            }
            if (result_name == c->name) {
                out->result.put(c->result.line);
                ++summary->results;
                c->result.next();
            }
        }
        if (details && !c->details.line.empty()) {
            const std::string key = details_key(c->details.line);
            if (key.size() > 4 && key.compare(4, std::string::npos, c->name) == 0) {
                out->table.put(c->details.line);
                c->details.next();
            }
        }
        if (!c->next_entry()) {
            heap.pop_back();
        } else if (c->foreign) {
            platform::remove_entry(out->aside, nullptr);
            return foreign_entry(plan.folder + "/" + tile_name(c->tile));
        } else {
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }
    return {};
}

// The totals: each tile's own measurements, added up.
Status add_totals(const Plan& plan, std::vector<uint32_t> total[2]) {
    for (int d = 0; d < 2; ++d) total[d].assign(convertor::SPECTRUM_CHANNELS, 0);
    for (int t = 0; t < plan.tiles; ++t)
        for (int d = 0; d < 2; ++d) {
            const std::string path = plan.folder + "/" + tile_name(t) + (d == 0 ? ".tot1" : ".tot2");
            if (!add_channels(path, &total[d])) return Status::failure(path + ": cannot be read");
        }
    return {};
}

// The linked sums on the disk, then in place of sum/; what stood there
// before is removed.
Status sums_into_place(const std::string& output, MergeOutputs* out, MergeSummary* summary) {
    if (const int fd = ::open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    if (const int error = platform::exchange_into_place(out->aside, out->sum, platform::PART); error != 0) {
        const std::string why = std::strerror(error);
        platform::remove_entry(out->aside, nullptr);
        return Status::failure(out->sum + ": cannot be put in place (" + why + ")");
    }
    // What stood at sum/ before is now under the aside name.
    if (exists(out->aside)) {
        platform::Workers workers(platform::thread_count(0));
        summary->threads_shortfall = workers.shortfall();
        platform::remove_entry(out->aside, &workers);
    }
    return {};
}

}  // namespace

Status merge(const Plan& plan, const MergeOptions& options, MergeSummary* summary) {
    const std::string output = options.output.empty() ? plan.survey : options.output;
    if (!options.output.empty() && absolute_path(options.output) != plan.survey)
        if (Status s = make_empty_folder(output); !s.ok) return s;
    if (Status s = every_tile_ran(plan); !s.ok) return s;
    const std::string details_name = options.details.empty() ? "details.csv" : options.details;
    const std::string first = plan.folder + "/" + tile_name(0);
    const bool details = exists(first + "/" + details_name);

    std::vector<std::unique_ptr<TileCursor>> tiles;
    Headers headers;
    if (Status s = open_tiles(plan, details_name, details, &tiles, &headers); !s.ok) return s;
    MergeOutputs out;
    if (Status s = open_outputs(output, details_name, details, headers, &out); !s.ok) return s;
    if (Status s = merge_entries(plan, details, tiles, &out, summary); !s.ok) return s;

    std::vector<uint32_t> total[2];
    if (Status s = add_totals(plan, total); !s.ok) return s;
    const int64_t time = convertor::SPECTRUM_TIME * static_cast<int64_t>(summary->entries);
    std::string method_echo, details_types;
    if (Status s = read_file(first + "/method.txt", &method_echo); !s.ok) return s;
    if (details && exists(first + "/" + details_name + "t"))
        if (Status s = read_file(first + "/" + details_name + "t", &details_types); !s.ok) return s;

    if (Status s = sums_into_place(output, &out, summary); !s.ok) return s;
    for (int d = 0; d < 2; ++d) {
        std::string text;
        spectrum_text::append_body(&text, time, time, total[d].data());
        if (Status s = write_file(output + (d == 0 ? "/det1_tot.spc" : "/det2_tot.spc"), text, true); !s.ok) return s;
    }
    if (Status s = out.result.commit(); !s.ok) return s;
    if (Status s = write_file(output + "/method.txt", method_echo, true); !s.ok) return s;
    if (details) {
        summary->details = true;
        if (Status s = out.table.commit(); !s.ok) return s;
        if (!details_types.empty())
            if (Status s = write_file(output + "/" + details_name + "t", details_types, true); !s.ok) return s;
    }
    // The run list last, as the convertor writes it: once it names the sums, they are all there.
    return out.config.commit();
}

}  // namespace tiles
