// Tiled runs of a survey: the survey is split into spatial tiles, each with a
// halo of the measurements within one summation radius of its own, every
// tile is run by the convertor and corvane on its own (here or on a batch
// engine), and the tiles' outputs are merged into exactly the files one run
// over the whole survey writes.
//
// Why the merge is exact: a measurement's sum holds only measurements within
// the radius, all of which its tile holds; channel and time sums are integer
// sums, the same in any order; corvane evaluates every entry on its own; the
// run list is in byte order of the names, which a merge of sorted lists
// keeps.
//
// A plan folder holds plan.txt, and per tile k a run folder tile_<k>/ (det1/
// and det2/ of links to the survey's files, links to the survey's other
// inputs), tile_<k>.core (its own measurements' names, each ended by a NUL
// byte), and after a run tile_<k>.status and the tile's core totals.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"

namespace tiles {

// Success, or the reason it failed: one line naming the file and the problem.
using Status = records::Status;

inline constexpr const char* PLAN_FILE = "plan.txt";

// ---- plan -------------------------------------------------------------------

struct PlanOptions {
    std::string survey;     // the survey folder: det1/, det2/, conv_config.txt, ...
    std::string plan;       // the plan folder to make: new or empty
    int tiles = 16;         // how many tiles
    unsigned threads = 0;   // for reading the positions; 0: every CPU
};

struct PlanSummary {
    std::size_t measurements = 0;
    int tiles = 0;
    std::size_t largest_tile = 0;   // core + halo
    std::size_t halo_total = 0;     // halo members over all tiles
    // Workers::shortfall() of the threads reading the positions: "" when all started.
    std::string threads_shortfall;
};

Status make_plan(const PlanOptions& options, PlanSummary* summary);

// What plan.txt records.
struct Plan {
    std::string folder;       // the plan folder, as given
    std::string survey;       // absolute
    int tiles = 0;
    std::size_t measurements = 0;
    double radius_km = 0;
};

Status read_plan(const std::string& folder, Plan* plan);

// tile_0003 for 3: the run folder of a tile inside the plan folder.
std::string tile_name(int index);

// The core names of a tile, in byte order.
Status read_core(const Plan& plan, int index, std::vector<std::string>* names);

// ---- run --------------------------------------------------------------------

struct RunOptions {
    std::string engine = "local";   // "local" or "slurm"
    std::vector<int> only;          // these tiles; empty: every tile not yet done
    bool all = false;               // also the tiles already done
    unsigned threads = 0;           // per tile; 0: every CPU (local) or the engine's CPUs per task
    std::string bin;                // folder of Tesmoconvertor_v2 and corvane; empty: beside this program
    std::vector<std::string> corvane_args;  // passed on to corvane (--details FILE, --fit poisson)
    std::vector<std::string> sbatch_args;   // passed on to sbatch
    double timeout_s = 0;           // slurm: give up waiting after this long; 0: no limit
    std::string self;               // this program, for the engine's jobs
};

struct RunSummary {
    std::vector<int> run;      // tiles run now
    std::vector<int> failed;   // of those, the ones that failed
    // The first thread shortfall the tiles' programs said in their logs
    // (Workers::shortfall()'s text); "" when none did.
    std::string threads_shortfall;
};

// Runs one tile here: the convertor, the run list cut to the tile's own
// measurements, corvane, the core totals; then writes the tile's status.
Status run_tile(const Plan& plan, int index, const RunOptions& options);

// Runs the tiles the options name on the engine.
Status run_tiles(const Plan& plan, const RunOptions& options, RunSummary* summary);

// "ok", or the reason the tile's last run failed; "" when it never ran.
std::string tile_status(const Plan& plan, int index);

// ---- merge ------------------------------------------------------------------

struct MergeOptions {
    std::string output;   // the run folder to write; empty: the survey folder
    std::string details;  // the details table's name in the tiles; empty: details.csv when there
};

struct MergeSummary {
    std::size_t entries = 0;
    std::size_t results = 0;
    bool details = false;
    // Workers::shortfall() of the threads removing the old sum/: "" when all started.
    std::string threads_shortfall;
};

Status merge(const Plan& plan, const MergeOptions& options, MergeSummary* summary);

}  // namespace tiles
