// Running tiles: one tile here, or many here or as a job array of a batch
// engine. A tile's status file says whether its last run finished, so a run
// that is repeated takes up only what failed.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>

#include "convertor/convertor.h"
#include "spectrum_text/spectrum_text.h"
#include "tiles/tiles.h"
#include "tiles/tiles_internal.h"

namespace tiles {

namespace {

// Runs tiles one after another on this machine, or hands them to a batch engine whose tasks call
// this same program for one tile each. run_tiles chooses the tiles, then either calls run_tile
// directly or lets run_on_slurm submit a job array and wait for it to leave the queue. On both
// paths the state passes through the status file beside each tile folder: run_tile removes it,
// does the steps in a fixed order and writes the outcome, and tile_status reads it back. A later
// run_tiles uses the same files to pick the tiles that are not yet ok.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A bare program name gives the working folder. A program directly under the root gives an
    // empty string, which still works in run_tile_steps, because a slash is added before the
    // program name: "" becomes "/corvane".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string own_program() {
    std::string path(4096, '\0');
    // readlink adds no closing NUL and returns the length, so the buffer is cut to that length
    // afterwards. An empty result means the link could not be read.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return "";
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// An explicit folder wins, then the folder of the program named in the options, then that of the
// running executable.
std::string programs_folder(const RunOptions& options) {
    if (!options.bin.empty()) return options.bin;
    const std::string self = options.self.empty() ? own_program() : options.self;
    return folder_of(self);
}

// A word for the shell, quoted.
std::string quoted(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        // Nothing can be escaped inside single quotes, so the quote closes the word, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'. All other characters, spaces
        // and dollar signs included, stay literal.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Cuts the run list of a tile to its own measurements: the method line, then
// the entries whose name is in `core`, in their order.
Status cut_run_list(const std::string& path, const std::unordered_set<std::string>& core,
                    std::vector<std::string>* kept) {
    // The cut list is gathered in memory and written only after every line has been understood, so
    // an odd entry leaves the file as the convertor wrote it.
    std::string text;
    if (Status s = read_file(path, &text); !s.ok) return s;
    std::string out;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The end lies one past the line break, so each line is copied with its break. For
        // "M\nab\n" the lines are the bytes 0 to 2 and 2 to 5; a last line without a break ends
        // with the text.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        at = end;
        if (first) {
            out.append(line);
            first = false;
            continue;
        }
        std::string name;
        // An unknown line fails the tile instead of being dropped, since a dropped line could be a
        // measurement missing from the merged result.
        if (!sum_entry_name(line, ' ', &name))
            return Status::failure(path + ": an entry the convertor does not write");
        // Halo measurements leave the list here. They had to be present for the convertor's sums,
        // but another tile owns them and evaluates them.
        if (core.count(name) == 0) continue;
        out.append(line);
        kept->push_back(name);
    }
    return write_file(path, out);
}

// The totals of a tile's own measurements, as the convertor adds them.
Status write_core_totals(const Plan& plan, int index, const std::string& folder,
                         const std::vector<std::string>& kept) {
    // One total per detector, det1 first. The channels add up modulo 2^32, so the order of the
    // spectra does not matter.
    std::vector<uint32_t> total[2] = {std::vector<uint32_t>(convertor::SPECTRUM_CHANNELS, 0),
                                      std::vector<uint32_t>(convertor::SPECTRUM_CHANNELS, 0)};
    for (const std::string& name : kept)
        for (int d = 0; d < 2; ++d) {
            const std::string path = folder + (d == 0 ? "/det1/" : "/det2/") + name;
            if (!add_channels(path, &total[d])) return Status::failure(path + ": cannot be read for the totals");
        }
    // Each kept spectrum counts for the same fixed time: three names give 3 * SPECTRUM_TIME, and a
    // tile with none gives 0. The product is formed in 64 bits so that many measurements do not
    // overflow an int.
    const int64_t time = convertor::SPECTRUM_TIME * static_cast<int64_t>(kept.size());
    for (int d = 0; d < 2; ++d) {
        std::string text;
        spectrum_text::append_body(&text, time, time, total[d].data());
        // The totals stand beside the tile's run folder, not in it: tile 3 gives tile_0003.tot1
        // and tile_0003.tot2 in the plan folder.
        const std::string path = plan.folder + "/" + tile_name(index) + (d == 0 ? ".tot1" : ".tot2");
        if (Status s = write_file(path, text); !s.ok) return s;
    }
    return {};
}

// Runs one program with its output kept in <log>.log and <log>.err of the tile folder. The caller
// names the exit status that means success, because the programs differ in it.
Status step(const std::vector<std::string>& argv, const std::string& folder, const char* log, int expected) {
    std::string problem;
    const std::string out = folder + "/" + log + ".log", err = folder + "/" + log + ".err";
    const int status = run_program(argv, out, err, &problem);
    if (status == -1) return Status::failure(problem);
    // A signal counts as a failure too: a convertor ended by signal 9 gives 137, not the expected
    // 1. The last line of its stderr then becomes the reason in the tile's status.
    if (status != expected) {
        const std::string why = last_line(err);
        return Status::failure(folder + ": " + log + " ended with status " + std::to_string(status) +
                               (why.empty() ? "" : ": " + why));
    }
    return {};
}

// The order matters: the convertor sums over core and halo and leaves the run list, the list is
// cut before corvane reads it, and the totals use the names that were kept. The first failing step
// ends the tile.
Status run_tile_steps(const Plan& plan, int index, const RunOptions& options) {
    const std::string folder = absolute_path(plan.folder + "/" + tile_name(index));
    const std::string bin = programs_folder(options);
    const std::string threads = std::to_string(thread_count(options.threads));

    std::vector<std::string> core_names;
    // Read before the convertor starts, so an unreadable core list costs no computing time.
    if (Status s = read_core(plan, index, &core_names); !s.ok) return s;
    const std::unordered_set<std::string> core(core_names.begin(), core_names.end());

    // The convertor ends a complete run with status 1.
    if (Status s = step({bin + "/Tesmoconvertor_v2", "-C", folder, "--quiet", "-j", threads}, folder, "convertor", 1);
        !s.ok)
        return s;
    std::vector<std::string> kept;
    if (Status s = cut_run_list(folder + "/config.txt", core, &kept); !s.ok) return s;
    std::vector<std::string> corvane = {bin + "/corvane", "-C", folder, "--quiet", "-j", threads};
    corvane.insert(corvane.end(), options.corvane_args.begin(), options.corvane_args.end());
    if (Status s = step(corvane, folder, "corvane", 0); !s.ok) return s;
    return write_core_totals(plan, index, folder, kept);
}

std::string status_path(const Plan& plan, int index) { return plan.folder + "/" + tile_name(index) + ".status"; }

// Waits until the engine's job has left the queue.
Status wait_for_job(const Plan& plan, const std::string& job, double timeout_s) {
    // A steady clock keeps the limit right when the system time is changed during a long wait.
    const auto start = std::chrono::steady_clock::now();
    const std::string out = plan.folder + "/slurm/squeue.out", err = plan.folder + "/slurm/squeue.err";
    for (;;) {
        std::string problem;
        const int status = run_program({"squeue", "-h", "-j", job, "-o", "%i"}, out, err, &problem);
        if (status == -1) return Status::failure(problem);
        std::string listed;
        // squeue runs without its header line (-h), so a listing of nothing but blanks means that
        // no task of the job is left.
        read_file(out, &listed);
        // A job that has ended is, after a while, unknown to squeue: also done.
        if (listed.find_first_not_of(" \n") == std::string::npos || status != 0) return {};
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Checked after the query, so a job that has just ended is not reported as late. A limit
        // of 0 or less waits without end. Giving up only stops the waiting; the job is not
        // cancelled here.
        if (timeout_s > 0 && waited > timeout_s)
            return Status::failure("job " + job + ": still queued or running after " +
                                   std::to_string(static_cast<long>(timeout_s)) + " s; see squeue -j " + job);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// Submits one array task per tile and waits for the array. Success means only that the job left
// the queue; how each tile went is read from its status by run_tiles.
Status run_on_slurm(const Plan& plan, const std::vector<int>& tiles, const RunOptions& options) {
    const std::string folder = absolute_path(plan.folder);
    const std::string self = options.self.empty() ? own_program() : options.self;
    // A repeated run finds this folder filled by the earlier one, which make_empty_folder refuses.
    // That is accepted as long as the folder exists.
    if (Status s = make_empty_folder(plan.folder + "/slurm"); !s.ok && access((plan.folder + "/slurm").c_str(), F_OK) != 0)
        return s;
    // The paths are quoted now, while the task number stays a shell variable that each task fills
    // in. The local engine is named so that a task runs its tile itself and does not submit
    // another job.
    std::string script = "#!/bin/sh\n# One tile of a tiled survey run, as a task of a job array.\nexec " +
                         quoted(self) + " run " + quoted(folder) + " --engine local --tile \"$SLURM_ARRAY_TASK_ID\"" +
                         " --bin " + quoted(programs_folder(options));
    // A fixed thread count also goes to sbatch below as CPUs per task, so both agree. Otherwise
    // the task takes what the engine gave it, or 1 when the variable is unset or empty.
    if (options.threads > 0) script += " -j " + std::to_string(options.threads);
    else script += " -j \"${SLURM_CPUS_PER_TASK:-1}\"";
    for (const std::string& a : options.corvane_args) {
        script += ' ';
        script += quoted(a);
    }
    script += "\n";
    const std::string script_path = folder + "/slurm/tile.sh";
    if (Status s = write_file(script_path, script); !s.ok) return s;

    // The array numbers are the tile numbers, so tiles 2, 5 and 7 give --array=2,5,7 and a
    // repeated run submits just those. The %a in the log name is the same number, which run_tiles
    // relies on to point at a log.
    std::string array;
    for (const int t : tiles) {
        if (!array.empty()) array += ',';
        array += std::to_string(t);
    }
    std::vector<std::string> sbatch = {"sbatch", "--parsable", "--job-name=survey-tiles", "--array=" + array,
                                       "--output=" + folder + "/slurm/tile_%a.log"};
    if (options.threads > 0) sbatch.push_back("--cpus-per-task=" + std::to_string(options.threads));
    sbatch.insert(sbatch.end(), options.sbatch_args.begin(), options.sbatch_args.end());
    sbatch.push_back("/bin/sh");
    sbatch.back() = script_path;
    const std::string out = folder + "/slurm/sbatch.out", err = folder + "/slurm/sbatch.err";
    std::string problem;
    const int status = run_program(sbatch, out, err, &problem);
    if (status == -1) return Status::failure(problem + " (is the batch engine installed?)");
    if (status != 0) return Status::failure("sbatch: " + last_line(err));
    std::string job;
    read_file(out, &job);
    // With --parsable the answer is the job id, which a semicolon and a cluster name may follow:
    // "4711;east" gives 4711.
    job = job.substr(0, job.find_first_of(";\n"));
    if (job.empty()) return Status::failure("sbatch: gave no job id (" + out + ")");
    return wait_for_job(plan, job, options.timeout_s);
}

}  // namespace

// Trailing line breaks are removed so that callers can compare with "ok" directly. An unreadable
// status file gives the same empty string as a missing one.
std::string tile_status(const Plan& plan, int index) {
    std::string text;
    if (!read_file(status_path(plan, index), &text).ok) return "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

Status run_tile(const Plan& plan, int index, const RunOptions& options) {
    if (index < 0 || index >= plan.tiles)
        return Status::failure("tile " + std::to_string(index) + ": the plan has tiles 0 to " +
                               std::to_string(plan.tiles - 1));
    // A run that starts again counts as not done until it finishes.
    unlink(status_path(plan, index).c_str());
    const Status done = run_tile_steps(plan, index, options);
    // The outcome is noted for failed runs as well. When the steps succeed but the note cannot be
    // written, the run counts as failed, since a later run would not know it was done.
    const Status noted = write_file(status_path(plan, index), done.ok ? "ok\n" : "failed: " + done.reason + "\n");
    if (!done.ok) return done;
    return noted;
}

// The first "<program>: threads: <shortfall>" line of the tiles' logs: the
// programs say it on their stderr, which a tiled run keeps in the logs.
std::string logged_shortfall(const Plan& plan, const std::vector<int>& tiles) {
    const struct {
        const char* log;
        const char* program;
    } steps[] = {{"convertor", "Tesmoconvertor_v2"}, {"corvane", "corvane"}};
    // Tiles are searched in the order given, the convertor before corvane. A log that cannot be
    // read is passed over: corvane has none, for example, when the convertor failed on a tile's
    // first run.
    for (const int t : tiles)
        for (const auto& step : steps) {
            std::string text;
            if (!read_file(plan.folder + "/" + tile_name(t) + "/" + step.log + ".err", &text).ok) continue;
            const std::string mark = std::string(step.program) + ": threads: ";
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                // The mark counts only at the start of a line, and the rest of that line is
                // returned without its break.
                if (text.compare(at, mark.size(), mark) == 0 && at + mark.size() <= end)
                    return text.substr(at + mark.size(), end - at - mark.size());
                at = end + 1;
            }
        }
    return {};
}

Status run_tiles(const Plan& plan, const RunOptions& options, RunSummary* summary) {
    // Tiles named by the caller run even when their status is ok; the status and the "all" option
    // matter only when no tile is named.
    std::vector<int> tiles = options.only;
    if (tiles.empty())
        for (int t = 0; t < plan.tiles; ++t)
            if (options.all || tile_status(plan, t) != "ok") tiles.push_back(t);
    // Every number is checked before the first tile starts, so a bad one cannot stop the work
    // halfway.
    for (const int t : tiles)
        if (t < 0 || t >= plan.tiles)
            return Status::failure("tile " + std::to_string(t) + ": the plan has tiles 0 to " +
                                   std::to_string(plan.tiles - 1));
    summary->run = tiles;
    if (tiles.empty()) return {};

    if (options.engine == "slurm") {
        if (Status s = run_on_slurm(plan, tiles, options); !s.ok) return s;
        for (const int t : tiles)
            if (tile_status(plan, t) != "ok") summary->failed.push_back(t);
    } else if (options.engine == "local") {
        // A failed tile does not stop the others, so one call collects every failure and the next
        // has only those to repeat.
        for (const int t : tiles)
            if (!run_tile(plan, t, options).ok) summary->failed.push_back(t);
    } else {
        return Status::failure("--engine " + options.engine + ": not an engine (local or slurm)");
    }
    summary->threads_shortfall = logged_shortfall(plan, tiles);
    if (!summary->failed.empty()) {
        const int first = summary->failed.front();
        // The status file gives the reason. Without one the task left no outcome, and the engine's
        // own log is the place to look.
        std::string why = tile_status(plan, first);
        if (why.empty()) why = "never started (see " + plan.folder + "/slurm/tile_" + std::to_string(first) + ".log)";
        return Status::failure(std::to_string(summary->failed.size()) + " of " + std::to_string(tiles.size()) +
                               " tiles failed, the first " + tile_name(first) + ": " + why +
                               "; mend it and run survey-tiles run " + plan.folder + " again (it runs what failed)");
    }
    return {};
}

}  // namespace tiles
