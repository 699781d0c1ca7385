#include "cloud/point_lines.hpp"

#include <charconv>
#include <cmath>

#include "common/json_write.hpp"

namespace velmora {

bool is_clean_name(std::string_view text) {
    return text.find_first_of("\t\n\r") == std::string_view::npos;
}

void append_fixed(std::string& out, double value, int decimals) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // to_chars with a precision is exact and rounds half to even; the widest
    // double (1.8e308) needs 309 integer digits.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

std::string format_fixed(double value, int decimals) {
    std::string out;
    append_fixed(out, value, decimals);
    return out;
}

void append_json_float_array(std::string& out, const std::vector<double>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += format_json_float(values[i]);
    }
    out += ']';
}

void append_json_count_array(std::string& out, const std::vector<std::uint64_t>& counts) {
    out += '[';
    char buf[24];
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ',';
        auto r = std::to_chars(buf, buf + sizeof buf, counts[i]);
        out.append(buf, r.ptr);
    }
    out += ']';
}

namespace {

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The columns every point line starts with: run key, metric name, step.
void append_line_head(std::string& out, std::string_view run_key, std::string_view name,
                      std::uint64_t step) {
    out += run_key;
    out += '\t';
    out += name;
    out += '\t';
    append_u64(out, step);
    out += '\t';
}

}  // namespace

void append_scalar_point_line(std::string& out, std::string_view run_key, std::string_view name,
                              std::uint64_t step, double value, double time) {
    append_line_head(out, run_key, name, step);
    append_fixed(out, value, 6);
    out += '\t';
    append_fixed(out, time, 3);
    out += '\n';
}

void append_histogram_point_line(std::string& out, std::string_view run_key,
                                 std::string_view name, std::uint64_t step,
                                 const std::vector<double>& bin_edges,
                                 const std::vector<std::uint64_t>& counts, double time) {
    append_line_head(out, run_key, name, step);
    append_json_float_array(out, bin_edges);
    out += '\t';
    append_json_count_array(out, counts);
    out += '\t';
    append_fixed(out, time, 3);
    out += '\n';
}

ScalarRowCount count_scalar_rows(std::string_view run_key, const std::vector<std::string>& names,
                                 const std::vector<double>& values, std::uint64_t step,
                                 double time) {
    ScalarRowCount count;
    if (!is_clean_name(run_key)) return count;
    // The step and time columns are the same on every row of a message, so
    // each row costs key + name + value + the shared part.
    std::string shared;
    shared += '\t';
    append_u64(shared, step);
    shared += '\t';
    shared += '\t';
    append_fixed(shared, time, 3);
    shared += '\t';  // separator between key and name
    shared += '\n';
    std::string value_text;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]) || !is_clean_name(names[i])) continue;
        value_text.clear();
        append_fixed(value_text, values[i], 6);
        count.rows += 1;
        count.bytes += run_key.size() + names[i].size() + value_text.size() + shared.size();
    }
    return count;
}

void append_scalar_rows(std::string& out, std::string_view run_key,
                        const std::vector<std::string>& names, const std::vector<double>& values,
                        std::uint64_t step, double time) {
    if (!is_clean_name(run_key)) return;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]) || !is_clean_name(names[i])) continue;
        append_scalar_point_line(out, run_key, names[i], step, values[i], time);
    }
}

void append_histogram_row(std::string& out, std::string_view run_key, std::string_view name,
                          std::uint64_t step, const std::vector<double>& bin_edges,
                          const std::vector<std::uint64_t>& counts, double time) {
    if (is_clean_name(run_key) && is_clean_name(name))
        append_histogram_point_line(out, run_key, name, step, bin_edges, counts, time);
}

std::uint64_t histogram_line_bytes(std::string_view run_key, std::string_view name,
                                   std::uint64_t step, const std::vector<double>& bin_edges,
                                   const std::vector<std::uint64_t>& counts, double time) {
    std::string line;
    append_histogram_point_line(line, run_key, name, step, bin_edges, counts, time);
    return line.size();
}

}  // namespace velmora
