// Formatted reading of the system's text files.
//
// A file is read whole into memory the way a text-mode platform reads it:
// every CR LF pair becomes one line break. The readers then consume and
// convert exactly as the C library's formatted scans ("%d", "%u", "%lu",
// "%lld", "%f", "%lf", "%s", "%c", no width, "C" locale) do: each numeric or
// word read skips white space first, and a read that fails leaves its output
// unchanged but keeps what the library's scan takes before it gives up (a
// lone sign, "0x", "infinit", the point of a lone "."), so the next read
// starts where the library's next scan would. A scan of several values
// ("%lu%lu") stops at its first failed read: callers chain reads with &&.
// Where the C library leaves the result of an out-of-range number open,
// these readers define it: every integer read saturates at the limits of its
// type, except that a negative "%u" value wraps by its exact value modulo
// 2^32 and a negative "%lu" value modulo 2^64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scan {

struct TextInput {
    std::string text;
    std::size_t pos = 0;
};

// The largest file of each kind that is loaded, far above any real one (a
// spectrum file is about 7 kB, a method file with inline spectra about
// 100 kB, a run list about 60 bytes an entry): a larger file is refused
// before anything of it is read.
inline constexpr std::uint64_t MEGABYTE = 1024 * 1024;
inline constexpr std::uint64_t SPECTRUM_FILE_LIMIT = 64 * MEGABYTE;  // det1/, det2/, sum/, "#" files, totals
inline constexpr std::uint64_t METHOD_FILE_LIMIT = 64 * MEGABYTE;    // the method file
inline constexpr std::uint64_t DOSE_FILE_LIMIT = 64 * MEGABYTE;      // dose.txt
inline constexpr std::uint64_t CONV_CONFIG_LIMIT = 64 * MEGABYTE;    // conv_config.txt
inline constexpr std::uint64_t RUN_LIST_LIMIT = 4096 * MEGABYTE;     // config.txt: 10^7 entries and more

// Why a file was not loaded.
enum LoadStatus : int {
    LOAD_OK = 0,
    LOAD_CANNOT_OPEN = 1,   // missing, no permission, name too long, ...: error_number tells
    LOAD_NOT_REGULAR = 2,   // a folder, device, FIFO or socket: kind tells
    LOAD_TOO_LARGE = 3,     // larger than the limit: limit tells
    LOAD_READ_ERROR = 4,    // reading failed part way: error_number tells
};

struct LoadFailure {
    int status = LOAD_OK;
    int error_number = 0;
    std::uint64_t limit = 0;
    const char* kind = "";  // "folder", "FIFO", "socket", "character device", "block device"
};

// Loads a whole file. Only a regular file (or a link to one) is read: any
// other kind is refused without being opened for reading, so a FIFO never
// blocks and a device is never read; a file larger than `limit` bytes is
// refused too. Returns false when the file is not loaded, with the reason
// in *failure when given; `input` is then unchanged. When the memory for
// the text cannot be had, the run stops: one line on stderr naming the
// file, exit status 2.
bool load_text_file(const std::string& path, TextInput* input, std::uint64_t limit = RUN_LIST_LIMIT,
                    LoadFailure* failure = nullptr);

// The same loading without the folding of line breaks: the file's bytes as
// they stand, for readers of formats of their own (XML, CSV).
bool load_file_bytes(const std::string& path, std::string* bytes, std::uint64_t limit = RUN_LIST_LIMIT,
                     LoadFailure* failure = nullptr);

// Why `path` would not load, found without reading it (its kind and size,
// and whether it opens): status LOAD_OK when nothing speaks against it. For
// the message of a reader that only says whether it read a file.
LoadFailure check_loadable(const std::string& path, std::uint64_t limit);

// The reason as the messages put it after the file's name: "is a FIFO, not
// a regular file", "is larger than 64 MB, the limit for its kind", "cannot be
// read (No such file or directory)".
std::string load_failure_text(const LoadFailure& failure);

// Ends the run for lack of memory: one line on stderr, naming the file
// being read (when `file` is not empty), then exit status 2. Standard output is
// flushed first; nothing else is cleaned up, so it is safe while other
// threads run.
[[noreturn]] void stop_out_of_memory(const std::string& file = "");

// A text held in memory, with CR LF pairs folded as for a file.
TextInput text_input(const std::string& text);

bool is_space(char c);
void skip_space(TextInput* input);
bool at_end(const TextInput* input);

// "%c": the next character, white space included.
bool read_char(TextInput* input, char* out);
// "%s": the next word, of any length.
bool read_word(TextInput* input, std::string* out);
// "%d": signed 32-bit, saturating at the limits.
bool read_int32(TextInput* input, int32_t* out);
// `count` reads of "%d" one after the other, each starting where the one
// before left off whether or not it converted (a failed one leaves its
// element unchanged): true when every one converted.
bool read_int32s(TextInput* input, int32_t* out, int count);
// "%u": unsigned 32-bit; a negative value wraps modulo 2^32 (-3 reads as
// 4294967293), a value above 4294967295 saturates.
bool read_uint32(TextInput* input, uint32_t* out);
// "%lu" as a 64-bit value: saturates at 2^64-1; a negative value wraps
// modulo 2^64.
bool read_uint64(TextInput* input, uint64_t* out);
// "%lld": signed 64-bit, saturating at the limits.
bool read_int64(TextInput* input, int64_t* out);
// "%f" and "%lf": a real number in the C library's own rounding and with its
// own reach: "1e" and "50.1e" read as 1 and 50.1 with the "e" consumed,
// "0x.", "0x1p" and hexadecimal reals are numbers, "nan(1)" reads as a
// not-a-number and leaves "(1)", "0x", "infinit" and "-" fail.
bool read_float(TextInput* input, float* out);
bool read_double(TextInput* input, double* out);
// A whole word that is a decimal number (sign, digits, point, exponent), or
// a not-a-number or infinity as printf writes it ("nan", "-nan", "inf");
// any other word, "nanfile" or "+x" for example, is left unread.
bool read_decimal_word(TextInput* input, double* out);

}  // namespace scan
