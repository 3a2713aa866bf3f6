// What the steps of a tiled run share: files read and written whole, folders
// and the programs the tiles run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tiles/tiles.h"

namespace tiles {

// The path made absolute against the working folder (not resolved further).
std::string absolute_path(const std::string& path);

// Makes `folder`, or takes it when it is an empty folder; refuses anything
// else, so that a plan never mixes with what stood there.
Status make_empty_folder(const std::string& folder);

// Threads for `asked` (0: the CPUs this process may run on).
unsigned thread_count(unsigned asked);

Status read_file(const std::string& path, std::string* text);

// Written aside and renamed into place, on the disk with `durable`.
Status write_file(const std::string& path, const std::string& text, bool durable = false);

// Runs `argv` to its end with stdout and stderr into the two files; returns
// the exit status, 128 + a signal that ended it, or -1 with *problem when it
// could not be started.
int run_program(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                std::string* problem);

// The name in a line of the convertor's "*sum/<name><end>..." (the run list
// with end ' ', result.txt with '\t'); the convertor leaves out names with
// white space, so the name ends at the first `end` (or runs to the line's
// end). False for a line of another kind.
bool sum_entry_name(std::string_view line, char end, std::string* name);

// Adds the channels of the spectrum file `path`, as the convertor reads it,
// to `total` (1024 channels, modulo 2^32); false when it cannot be read.
bool add_channels(const std::string& path, std::vector<uint32_t>* total);

// The last non-empty line of a file, for a message about a failed step.
std::string last_line(const std::string& path);

}  // namespace tiles
