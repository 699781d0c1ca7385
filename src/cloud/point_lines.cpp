#include "cloud/point_lines.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json_write.hpp"
#include "basics/shortest_decimal.hpp"

namespace velmora {

bool is_clean_name(std::string_view text) {
    // A plain loop: find_first_of looks each byte up in the set with a call.
    for (char c : text)
        if (c == '\t' || c == '\n' || c == '\r') return false;
    return true;
}

namespace {

// 10^0 through 10^19, every power of ten a 64-bit integer holds.
constexpr std::uint64_t kPow10[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
    100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
    10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};

// The digits of |value| * 10^decimals rounded half to even, when that
// product stays below 2^52; false otherwise (the general conversion then
// takes over). Exact: the double is m * 2^k with an integer m of 53 bits,
// so m * 10^decimals fits 128 bits and the shift by -k rounds on the bits it
// drops.
bool scaled_round_half_even(double magnitude, int decimals, std::uint64_t& scaled) {
    const std::uint64_t unit = kPow10[decimals];
    if (!(magnitude < 0x1p52 / static_cast<double>(unit))) return false;
    if (magnitude < 0.25 / static_cast<double>(unit)) {  // far below half of the last digit
        scaled = 0;
        return true;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &magnitude, sizeof bits);
    const int exponent = static_cast<int>(bits >> 52) - 1075;  // normal: 2^-22 < magnitude < 2^52
    const std::uint64_t mantissa = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * unit;
    if (exponent >= 0) {
        scaled = static_cast<std::uint64_t>(product << exponent);
        return true;
    }
    const int shift = -exponent;  // at most 75 in this range
    unsigned __int128 q = product >> shift;
    const unsigned __int128 rest = product & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) q += 1;
    scaled = static_cast<std::uint64_t>(q);
    return true;
}

}  // namespace

namespace {

// The text of `scaled` / 10^decimals: integer digits, then the decimals
// zero-padded. Point lines are formatted by the million, so this stays
// clear of the general conversion.
char* write_scaled(char* p, bool negative, std::uint64_t scaled, int decimals) {
    if (negative) *p++ = '-';
    const std::uint64_t unit = kPow10[decimals];
    p = std::to_chars(p, p + 24, scaled / unit).ptr;
    if (decimals > 0) {
        *p++ = '.';
        std::uint64_t frac = scaled % unit;
        for (int i = decimals - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        p += decimals;
    }
    return p;
}

// Decimal digits of n (1 for 0): log10 from the bit width, then one compare.
int decimal_digits(std::uint64_t n) {
    const int guess = (std::bit_width(n | 1) * 1233) >> 12;  // floor(log10(2^width))
    return guess + 1 - ((n | 1) < kPow10[guess]);
}

// The length of write_scaled's text.
std::size_t scaled_text_size(bool negative, std::uint64_t scaled, int decimals) {
    const int integer_digits = std::max(decimal_digits(scaled) - decimals, 1);
    return static_cast<std::size_t>(negative) + static_cast<std::size_t>(integer_digits) +
           (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
}

}  // namespace

char* write_fixed(char* p, double value, int decimals) {
    if (std::isnan(value)) return std::copy_n("NaN", 3, p);
    if (std::isinf(value)) return value < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
    std::uint64_t scaled = 0;
    if (decimals >= 0 && decimals <= 6 && scaled_round_half_even(std::fabs(value), decimals, scaled))
        return write_scaled(p, std::signbit(value), scaled, decimals);
    // to_chars with a precision is exact and rounds half to even; the widest
    // double (1.8e308) needs 309 integer digits.
    return std::to_chars(p, p + kFixedTextMax - 1, value, std::chars_format::fixed, decimals).ptr;
}

std::size_t fixed_text_size(double value, int decimals) {
    // Non-finite values fail the range check and are formatted, as are the
    // magnitudes of the slow path.
    std::uint64_t scaled = 0;
    if (decimals >= 0 && decimals <= 6 && scaled_round_half_even(std::fabs(value), decimals, scaled))
        return scaled_text_size(std::signbit(value), scaled, decimals);
    char buf[kFixedTextMax];
    return static_cast<std::size_t>(write_fixed(buf, value, decimals) - buf);
}

namespace {

// The fewest decimals a scalar value is written with.
constexpr int kValueDecimals = 6;

// Whether `scaled` millionths read back as `magnitude`. A reader rounds the
// exact decimal to the nearest double, and so does the division of the two
// exact doubles (scaled stays below 2^52).
bool millionths_read_back(double magnitude, std::uint64_t scaled) {
    return static_cast<double>(scaled) / 1e6 == magnitude;
}

// The shortest digits that read back, with the decimals padded to six.
char* write_padded_shortest(char* p, double value) {
    char* end = write_shortest_plain_decimal(p, value);
    char* const point = std::find(p, end, '.');
    std::ptrdiff_t decimals = end - point - 1;
    if (point == end) {
        *end++ = '.';
        decimals = 0;
    }
    for (; decimals < kValueDecimals; ++decimals) *end++ = '0';
    return end;
}

}  // namespace

char* write_scalar_value(char* p, double value) {
    const double magnitude = std::fabs(value);
    std::uint64_t scaled = 0;
    if (scaled_round_half_even(magnitude, kValueDecimals, scaled)) {
        if (millionths_read_back(magnitude, scaled))
            return write_scaled(p, std::signbit(value), scaled, kValueDecimals);
        return write_padded_shortest(p, value);
    }
    // From 2^33 on, neighbouring doubles lie more than two millionths apart:
    // six decimals always read back.
    if (!std::isfinite(value) || magnitude >= 0x1p33) return write_fixed(p, value, kValueDecimals);
    char* const end = write_fixed(p, value, kValueDecimals);
    double back = 0;
    std::from_chars(p, end, back);
    return back == value ? end : write_padded_shortest(p, value);
}

std::size_t scalar_value_text_size(double value) {
    const double magnitude = std::fabs(value);
    std::uint64_t scaled = 0;
    if (scaled_round_half_even(magnitude, kValueDecimals, scaled) && millionths_read_back(magnitude, scaled))
        return scaled_text_size(std::signbit(value), scaled, kValueDecimals);
    char buf[kFixedTextMax];
    return static_cast<std::size_t>(write_scalar_value(buf, value) - buf);
}

void append_fixed(std::string& out, double value, int decimals) {
    char buf[kFixedTextMax];
    out.append(buf, write_fixed(buf, value, decimals));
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

void append_decimal_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

// The columns every point line starts with: run key, metric name, step.
void append_line_head(std::string& out, std::string_view run_key, std::string_view name,
                      std::uint64_t step) {
    out += run_key;
    out += '\t';
    out += name;
    out += '\t';
    append_decimal_u64(out, step);
    out += '\t';
}

}  // namespace

void append_scalar_point_line(std::string& out, std::string_view run_key, std::string_view name,
                              std::uint64_t step, double value, double time) {
    append_line_head(out, run_key, name, step);
    char value_text[kFixedTextMax];
    out.append(value_text, write_scalar_value(value_text, value));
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

namespace {

// Key and name bytes a line is formatted locally for.
constexpr std::size_t kLineRoom = 512;

// The step and time columns, the same on every row of one message.
struct SharedColumns {
    char step[24];
    std::size_t step_size;
    char time[kFixedTextMax];
    std::size_t time_size;

    SharedColumns(std::uint64_t step_value, double time_value)
        : step_size(static_cast<std::size_t>(std::to_chars(step, step + sizeof step, step_value).ptr - step)),
          time_size(static_cast<std::size_t>(write_fixed(time, time_value, 3) - time)) {}
};

}  // namespace

ScalarRowCount count_scalar_rows(std::string_view run_key, const std::vector<std::string>& names,
                                 const std::vector<double>& values, std::uint64_t step,
                                 double time) {
    ScalarRowCount count;
    if (!is_clean_name(run_key)) return count;
    // Each row costs key + name + value + the columns shared by the message
    // and the five separators.
    const SharedColumns shared(step, time);
    const std::size_t fixed_part = run_key.size() + shared.step_size + shared.time_size + 5;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]) || !is_clean_name(names[i])) continue;
        count.rows += 1;
        count.bytes += fixed_part + names[i].size() + scalar_value_text_size(values[i]);
    }
    return count;
}

namespace {

// Formats the rows of one message by the rule of count_scalar_rows and
// hands each line to `emit`, with the offsets of its four tabs.
template <class Emit>
void format_scalar_rows(std::string_view run_key, const std::vector<std::string>& names,
                        const std::vector<double>& values, std::uint64_t step, double time, Emit&& emit) {
    if (!is_clean_name(run_key)) return;
    const SharedColumns shared(step, time);
    const std::string_view step_text(shared.step, shared.step_size);
    const std::string_view time_text(shared.time, shared.time_size);
    std::string long_line;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]) || !is_clean_name(names[i])) continue;
        const std::string& name = names[i];
        // The whole line in a local buffer; an unusually long key or name in
        // a string of its own.
        char local[kLineRoom + 24 + 2 * kFixedTextMax + 8];
        const bool fits = run_key.size() + name.size() <= kLineRoom;
        if (!fits) long_line.resize(run_key.size() + name.size() + 24 + 2 * kFixedTextMax + 8);
        char* const line = fits ? local : long_line.data();
        std::size_t tabs[4];
        char* p = std::copy(run_key.begin(), run_key.end(), line);
        tabs[0] = static_cast<std::size_t>(p - line);
        *p++ = '\t';
        p = std::copy(name.begin(), name.end(), p);
        tabs[1] = static_cast<std::size_t>(p - line);
        *p++ = '\t';
        p = std::copy(step_text.begin(), step_text.end(), p);
        tabs[2] = static_cast<std::size_t>(p - line);
        *p++ = '\t';
        p = write_scalar_value(p, values[i]);
        tabs[3] = static_cast<std::size_t>(p - line);
        *p++ = '\t';
        p = std::copy(time_text.begin(), time_text.end(), p);
        *p++ = '\n';
        emit(std::string_view(line, static_cast<std::size_t>(p - line)), tabs);
    }
}

}  // namespace

void append_scalar_rows(std::string& out, std::string_view run_key,
                        const std::vector<std::string>& names, const std::vector<double>& values,
                        std::uint64_t step, double time) {
    format_scalar_rows(run_key, names, values, step, time,
                       [&](std::string_view line, const std::size_t(&)[4]) { out += line; });
}

void append_scalar_rows_escaped(std::string& lines, std::string& escaped, std::string_view run_key,
                                const std::vector<std::string>& names, const std::vector<double>& values,
                                std::uint64_t step, double time) {
    format_scalar_rows(run_key, names, values, step, time, [&](std::string_view line, const std::size_t(&tabs)[4]) {
        lines += line;
        // The line once more with its four tabs and its newline escaped.
        const std::size_t at = escaped.size();
        escaped.resize(at + line.size() + 5);
        char* p = escaped.data() + at;
        std::size_t from = 0;
        for (std::size_t tab : tabs) {
            p = std::copy(line.data() + from, line.data() + tab, p);
            *p++ = '\\';
            *p++ = 't';
            from = tab + 1;
        }
        p = std::copy(line.data() + from, line.data() + line.size() - 1, p);
        *p++ = '\\';
        *p = 'n';
    });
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
