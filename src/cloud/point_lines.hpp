#pragma once
// The TSV point lines of the ingest service: one line per scalar value or
// histogram, tab-separated and newline-ended. Batch ids are hashes of these
// bytes, so the number layouts here are part of the wire format: the
// reporter's batches, the counts it keeps while buffering and the replay of
// `sync` must all produce the very same text.
//
// Plain functions with no reporter state, usable from any subsystem.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A text that may go into a line: no TAB, LF or CR (there is no escaping).
bool is_clean_name(std::string_view text);

// Fixed notation with exactly `decimals` digits after the point, the exact
// binary value rounded half to even; never an exponent. -0 keeps its sign;
// infinities are "inf"/"-inf" and NaN is "NaN".
void append_fixed(std::string& out, double value, int decimals);
// The same into a buffer of at least kFixedTextMax bytes; returns the end.
inline constexpr std::size_t kFixedTextMax = 400;  // 309 integer digits of 1.8e308, and more
char* write_fixed(char* out, double value, int decimals);
// The length of write_fixed's text for the same arguments, computed without
// writing it where the fast path applies: counting rows needs only lengths.
std::size_t fixed_text_size(double value, int decimals);
std::string format_fixed(double value, int decimals);

// A scalar's value text: fixed notation with at least six decimals, and as
// many more as it takes to read back as the very same double (3e-7 gives
// 0.0000003, 1.5 gives 1.500000, -0 gives -0.000000). Non-finite values as
// write_fixed writes them. The buffer holds at least kFixedTextMax bytes.
char* write_scalar_value(char* out, double value);
// Its length, computed without writing it where the value allows.
std::size_t scalar_value_text_size(double value);

// Compact JSON arrays: [0.0,0.5,1.0] with shortest round-trip numbers
// (non-finite ones as null), and [3,4] for counts.
void append_json_float_array(std::string& out, const std::vector<double>& values);
void append_json_count_array(std::string& out, const std::vector<std::uint64_t>& counts);

// The decimal digits of `v`.
void append_decimal_u64(std::string& out, std::uint64_t v);

// key \t name \t step \t value(write_scalar_value) \t time(3 decimals) \n
void append_scalar_point_line(std::string& out, std::string_view run_key, std::string_view name,
                              std::uint64_t step, double value, double time);

// key \t name \t step \t [edges] \t [counts] \t time(3 decimals) \n
void append_histogram_point_line(std::string& out, std::string_view run_key,
                                 std::string_view name, std::uint64_t step,
                                 const std::vector<double>& bin_edges,
                                 const std::vector<std::uint64_t>& counts, double time);

// Rows and bytes that one `m` message yields: names and values are paired by
// position; NaN values, positions beyond either list and unclean names make
// no row; an unclean run key makes none at all.
struct ScalarRowCount {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};
ScalarRowCount count_scalar_rows(std::string_view run_key, const std::vector<std::string>& names,
                                 const std::vector<double>& values, std::uint64_t step,
                                 double time);

// Appends the rows of one `m` message by the same rule as count_scalar_rows.
void append_scalar_rows(std::string& out, std::string_view run_key,
                        const std::vector<std::string>& names, const std::vector<double>& values,
                        std::uint64_t step, double time);

// The same rows twice in one pass: as lines into `lines`, and into
// `escaped` as the contents of a JSON string (each TAB and LF as the
// escapes \t and \n). Only for a key and names that need no other escape.
void append_scalar_rows_escaped(std::string& lines, std::string& escaped, std::string_view run_key,
                                const std::vector<std::string>& names, const std::vector<double>& values,
                                std::uint64_t step, double time);

// The line of one histogram message, or nothing when the run key or the
// name is not clean: the histogram counterpart of append_scalar_rows.
void append_histogram_row(std::string& out, std::string_view run_key, std::string_view name,
                          std::uint64_t step, const std::vector<double>& bin_edges,
                          const std::vector<std::uint64_t>& counts, double time);

// Byte length of one histogram line, newline included.
std::uint64_t histogram_line_bytes(std::string_view run_key, std::string_view name,
                                   std::uint64_t step, const std::vector<double>& bin_edges,
                                   const std::vector<std::uint64_t>& counts, double time);

}  // namespace velmora
