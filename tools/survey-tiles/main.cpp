// survey-tiles: a survey run as spatial tiles, and merged into exactly the
// files of one run over the whole survey.
//
//   survey-tiles plan SURVEY -o PLAN [--tiles N]
//   survey-tiles run PLAN [--engine local|slurm] [--tile K]... [--all] [-j N] [--details FILE] [--fit poisson]
//   survey-tiles merge PLAN [-o RUN_FOLDER]
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "scan/scan.h"
#include "tiles/tiles.h"

namespace {

const char* const FOOTER =
    "A plan folder holds a run folder per tile (links to the survey's files, no copies) and the tiles' own "
    "measurement lists. `run` runs the tiles that have not finished yet (all with --all); a failed tile is "
    "run again alone by the next `run`. `merge` writes config.txt, sum/, det1_tot.spc, det2_tot.spc, result.txt, "
    "method.txt and the details table, the same bytes as one run of Tesmoconvertor_v2 and corvane over the "
    "whole survey, into the survey folder (or -o, a new or empty folder).\n"
    "Exit status: 0, or 2 with one line on stderr naming the file and the problem.";
const cli::ProgramInfo INFO{"survey-tiles", "1.0", "", "", FOOTER};

// Prints the reason and returns the error status, so that a caller can report and leave in one
// step with `return fail(s)`.
int fail(const tiles::Status& status) {
    std::fprintf(stderr, "survey-tiles: %s\n", status.reason.c_str());
    return 2;
}

// As every program says it when fewer threads could be started than asked for.
void note_threads(const std::string& shortfall) {
    // An empty text means there is nothing to report. The note leaves the exit status alone: fewer
    // threads do not fail a run.
    if (!shortfall.empty()) std::fprintf(stderr, "survey-tiles: threads: %s\n", shortfall.c_str());
}

// Declares the three subcommands, parses once, then dispatches. plan is handled first because it
// creates the folder that run and merge have to read. The option variables are bound by reference,
// so they are all declared here, ahead of the parse, even though one subcommand uses only some of
// them.
int run(int argc, char** argv) {
    CLI::App app{"Runs a survey as spatial tiles with a halo of one summation radius, here or as a job array "
                 "of a batch engine, and merges them into the outputs of one run.",
                 "survey-tiles"};
    // Exactly one subcommand is required. The dispatch below relies on it: once plan and run are
    // ruled out, merge is what remains and is not tested for.
    app.require_subcommand(1);
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");

    tiles::PlanOptions plan_options;
    CLI::App* plan = app.add_subcommand("plan", "Split SURVEY into tiles, each a run folder in PLAN");
    plan->add_option("SURVEY", plan_options.survey, "the survey folder (det1/, det2/, conv_config.txt, ...)")
        ->required()
        ->type_name("");
    plan->add_option("-o,--output", plan_options.plan, "the plan folder to make (new or empty)")
        ->required()
        ->type_name("PLAN");
    plan->add_option("--tiles", plan_options.tiles, "how many tiles (default 16)")
        ->check(cli::whole_number(1))
        ->type_name("N");
    // Zero stands for "not given": the check refuses a typed 0, so the value survives only when -j
    // is absent.
    unsigned threads = 0;
    plan->add_option("-j,--jobs", threads, "threads for reading the positions (default: every CPU)")
        ->check(cli::whole_number(1))
        ->type_name("N");

    // Shared by the PLAN argument of run and of merge; since just one subcommand is parsed, just
    // one of them fills it.
    std::string folder;
    tiles::RunOptions run_options;
    std::string details, fit;
    CLI::App* run_cmd = app.add_subcommand("run", "Run the tiles of PLAN that have not finished");
    run_cmd->add_option("PLAN", folder, "the plan folder")->required()->type_name("");
    run_cmd->add_option("--engine", run_options.engine, "local (default) or slurm (a job array through sbatch)")
        ->check(CLI::IsMember({"local", "slurm"}))
        ->type_name("NAME");
    // The number of tiles is known only once the plan has been read, so K cannot be checked
    // against it during parsing.
    run_cmd->add_option("--tile", run_options.only, "only this tile (may be repeated)")->type_name("K");
    run_cmd->add_flag("--all", run_options.all, "also the tiles that have finished");
    run_cmd->add_option("-j,--jobs", run_options.threads, "threads per tile (default: every CPU, or the engine's)")
        ->check(cli::whole_number(1))
        ->type_name("N");
    run_cmd->add_option("--details", details, "corvane --details FILE in every tile")->type_name("FILE");
    // This checks the value alone. That --details is given too is tested after parsing, when both
    // strings are final.
    run_cmd->add_option("--fit", fit, "corvane --fit poisson in every tile (with --details)")
        ->check(CLI::IsMember({"poisson"}))
        ->type_name("poisson");
    run_cmd->add_option("--bin", run_options.bin, "folder of Tesmoconvertor_v2 and corvane (default: beside this)")
        ->type_name("DIR");
    run_cmd->add_option("--sbatch-arg", run_options.sbatch_args, "one more argument for sbatch (may be repeated)")
        ->type_name("ARG");
    run_cmd->add_option("--timeout", run_options.timeout_s, "slurm: stop waiting after SECONDS (default: no limit)")
        ->type_name("SECONDS");

    tiles::MergeOptions merge_options;
    CLI::App* merge = app.add_subcommand("merge", "Merge the tiles of PLAN into the outputs of one run");
    merge->add_option("PLAN", folder, "the plan folder")->required()->type_name("");
    merge->add_option("-o,--output", merge_options.output, "the run folder to write (default: the survey folder)")
        ->type_name("FOLDER");
    merge->add_option("--details", merge_options.details, "the details table's name in the tiles (default: details.csv)")
        ->type_name("FILE");

    if (const int status = cli::parse_tool_arguments(&app, "survey-tiles", "see survey-tiles --help", argc, argv);
        status != cli::CONTINUE)
        return status;

    if (plan->parsed()) {
        plan_options.threads = threads;
        tiles::PlanSummary summary;
        const tiles::Status s = tiles::make_plan(plan_options, &summary);
        // Noted before the status is looked at, so the shortfall is also told when planning fails;
        // the run and merge branches keep the same order.
        note_threads(summary.threads_shortfall);
        if (!s.ok) return fail(s);
        std::printf("%zu measurements in %d tiles: the largest holds %zu with its halo, %zu halo members in all\n",
                    summary.measurements, summary.tiles, summary.largest_tile, summary.halo_total);
        return 0;
    }
    tiles::Plan the_plan;
    // run and merge both work from the stored plan, so an unreadable one ends either of them
    // before any tile is touched.
    if (tiles::Status s = tiles::read_plan(folder, &the_plan); !s.ok) return fail(s);
    if (run_cmd->parsed()) {
        // Refused before run_tiles, so a wrong combination costs no tile any work.
        if (!fit.empty() && details.empty()) return fail({false, "--fit poisson: needs --details FILE"});
        // The assignment replaces the whole list and the insert below appends to it, so this order
        // matters. With --details d.csv --fit poisson the list becomes --details, d.csv, --fit,
        // poisson; the other way round, the assignment would drop the fit.
        if (!details.empty()) run_options.corvane_args = {"--details", details};
        if (!fit.empty()) run_options.corvane_args.insert(run_options.corvane_args.end(), {"--fit", fit});
        tiles::RunSummary summary;
        const tiles::Status s = tiles::run_tiles(the_plan, run_options, &summary);
        note_threads(summary.threads_shortfall);
        if (!s.ok) return fail(s);
        // The first figure counts the tiles of this call, the second those of the plan. A repeated
        // run that had two of 16 tiles left prints "2 tiles run, 16 in the plan".
        std::printf("%zu tiles run, %d in the plan\n", summary.run.size(), the_plan.tiles);
        return 0;
    }
    // Reached for merge alone, as both other branches have returned.
    tiles::MergeSummary summary;
    const tiles::Status s = tiles::merge(the_plan, merge_options, &summary);
    note_threads(summary.threads_shortfall);
    if (!s.ok) return fail(s);
    std::printf("%zu entries merged from %d tiles, %zu results%s\n", summary.entries, the_plan.tiles,
                summary.results, summary.details ? ", with the details table" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    return cli::finish_console(INFO, run(argc, argv));
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
