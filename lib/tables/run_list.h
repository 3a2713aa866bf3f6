// The run list config.txt, point by point, and the carry rule of its
// entries.
//
// The run list is cut into points (no file read), each up to and with a `*`
// entry; the caller reads a point's files (on any thread) and so learns
// whether its `*` file could be read, which is what makes a point an
// evaluation. The points are then chained in run-list order: what a point
// that is not evaluated accumulated belongs to the next one, whose files are
// read again with those entries in front of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace tables {

// One entry after the method file's name, as it reaches a point: a `+` file
// added, a plain entry's file replacing what was accumulated, the `*` file
// added and evaluated, or a warning of the reading (a `^` entry without a
// number).
struct RunEntry {
    enum Kind { WARNING, ADD_FILE, REPLACE_FILE, EVALUATE_FILE } kind;
    std::string text;  // the entry's word, cut at a NUL byte; for WARNING the problem (of config.txt)
};

// A point of the run list: its entries since the point before, up to and
// with a `*` entry (or up to the run list's end), with the position and the
// weight factor in force at that entry.
struct RunPoint {
    std::string name;  // the `*` entry's word, its `*` included; empty for the entries after the last
    double longitude = 0.0, latitude = 0.0, altitude = 0.0;  // 0 until an entry carries numbers
    float weightF = 1.0f;
    std::vector<RunEntry> entries;
    std::size_t star_entries = 0;  // `*` entries in the run list up to and with this one
};

// A run list being read: its text, the method file's name (its first word)
// and the state the entries carry from one to the next.
struct RunList {
    scan::TextInput text;  // at the entries after the first word
    std::string method_file;
    float weightF = 1.0f;
    double longitude = 0.0, latitude = 0.0, altitude = 0.0;
    std::size_t star_entries = 0;
};

enum RunListStatus : int {
    RUN_LIST_OK = 0,
    RUN_LIST_CANNOT_OPEN = 1,  // missing, not a regular file, too large or unreadable
    RUN_LIST_NO_METHOD = 2,    // no word: no method file name
};

// Loads the run list `path` within the run list's size limit and takes its
// first word, cut at a NUL byte, as the method file's name. RUN_LIST_OK or
// the reason it cannot be read.
int open_run_list(const std::string& path, RunList* list);

// Cuts the entries up to and with the next `*` entry (or up to the end of
// the run list) into `point`; no file is read. False when no entry is left.
bool read_run_point(RunList* list, RunPoint* point);

// The `*` entries of a run list after its first word.
std::size_t count_star_entries(const RunList& list);

// What the points before an evaluated one hand on to it.
struct RunCarry {
    std::vector<RunEntry> entries;
};

// Where a point stands once chained to those before it.
enum class Chained {
    handed_on,    // not evaluated: its entries go on to the next point
    evaluated,    // evaluated as read
    read_again,   // it took entries handed on: read its files again, then settle_run_point
};

// Takes the points in run-list order, `evaluated` telling whether its `*`
// file could be read. A point that is not evaluated (also what follows the
// last `*` entry) hands its entries on. An evaluated one takes the entries
// handed on in front of its own (so a plain entry of it still replaces
// them).
Chained chain_run_point(RunCarry* carry, RunPoint* point, bool evaluated);

// After a point that took entries was read again: true when it is still
// evaluated; false when its `*` file went away meanwhile, and its entries go
// on once more.
bool settle_run_point(RunCarry* carry, RunPoint* point, bool evaluated);

// The next evaluated point of the run list, chained as above, where
// `read_point` reads a point's files and tells whether its `*` file could be
// read. False when no evaluation is left; the entries no point took are then
// in carry->entries.
bool next_evaluated_point(RunList* list, RunCarry* carry, RunPoint* point,
                          const std::function<bool(const RunPoint&)>& read_point);

}  // namespace tables
