#include "import_wandb/history_tsv.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "basics/huge_pages.hpp"
#include "basics/shortest_decimal.hpp"
#include "import_wandb/history_walk.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// Rounds a·10^d to an integer as exact decimal rounding of the binary value
// would, or reports that the fast product lies too close to a half for the
// answer to be sure (the caller then takes the exact, slower road).
bool round_scaled(double a, int d, std::uint64_t& out) {
    double scaled = a * kPow10[d];
    if (!(scaled < 9.0e15)) return false;
    double fl = std::floor(scaled);
    double frac = scaled - fl;
    if (std::fabs(frac - 0.5) < 1e-6 * std::max(1.0, scaled * 1e-9)) return false;
    out = static_cast<std::uint64_t>(fl) + (frac > 0.5 ? 1 : 0);
    return true;
}

}  // namespace

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10Int[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                       10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                       100000000000ull, 1000000000000ull, 10000000000000ull,
                                       100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                       100000000000000000ull, 1000000000000000000ull,
                                       10000000000000000000ull};

// Decimal digits of s (s > 0).
int decimal_digits(std::uint64_t s) {
    const int guess = (std::bit_width(s) * 1233) >> 12;  // log10(2) ~ 1233 / 4096
    return guess + (s >= kPow10Int[guess] ? 1 : 0);
}

// Writes the decimal digits of s so that they end just before `end`.
void put_digits(char* end, std::uint64_t s) {
    while (s >= 100) {
        const unsigned pair = unsigned(s % 100);
        s /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * pair, 2);
    }
    if (s >= 10) {
        std::memcpy(end - 2, kDigitPairs + 2 * s, 2);
    } else {
        end[-1] = char('0' + s);
    }
}

// Powers of ten that are exact doubles.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The shortest digits of `a` (1e-8 <= a < 1e15) when they number at most 15,
// without the general search: false when they may be more, or `a` lies
// outside that range.
//
// Why this is the same answer: a decimal of at most 15 significant digits
// that reads back as `a` lies within half an ulp of `a`, less than a ninth
// of the spacing of 15-digit decimals there (an ulp is at most 2^-52 of the
// value, that spacing 10^-14 of its leading digit's place). So it is the
// 15-digit decimal nearest to `a`, padded with zeros, and it is the only
// decimal of so few digits that reads back; a shorter one would be that
// same nearest decimal too. That nearest decimal is a * 10^k (k exact, the
// product in [1e14, 1e15) and off by at most 1/16 of a unit) rounded, and
// whether it reads back is one division of exact doubles, which rounds as
// a reader of the text would.
bool shortest_up_to_15_digits(double a, std::uint64_t& digits, int& exp10) {
    if (!(a >= 1e-8 && a < 1e15)) return false;
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int e2 = int((bits >> 52) & 0x7ff) - 1023;
    const int p = (e2 * 78913) >> 18;  // floor(e2 * log10(2)): the leading place, or one below it
    int k = 14 - p;
    if (k > 22) return false;
    double scaled = a * kExactPow10[k];
    if (scaled >= 1e15) scaled = a * kExactPow10[--k];
    // Below 2^50 either way: the signed conversions are single instructions.
    std::uint64_t c = std::uint64_t(static_cast<std::int64_t>(scaled + 0.5));
    if (static_cast<double>(static_cast<std::int64_t>(c)) / kExactPow10[k] != a) return false;
    int zeros = 0;
    if (c % 100000000 == 0) {
        c /= 100000000;
        zeros += 8;
    }
    if (c % 10000 == 0) {
        c /= 10000;
        zeros += 4;
    }
    if (c % 100 == 0) {
        c /= 100;
        zeros += 2;
    }
    if (c % 10 == 0) {
        c /= 10;
        zeros += 1;
    }
    digits = c;
    exp10 = zeros - k;
    return true;
}

}  // namespace

// The layout is the one these lines have always had: the shortest digits
// that read back as v (nearest to v among them), in plain notation or with
// an exponent, whichever is shorter, plain on a tie; an exponent without
// "+" or leading zeros; a whole number too large for its digits alone
// written with the exact digits of its binary value. Those digits come from
// fmt's shortest-digit search, or for most values of a few digits from one
// product and one division (see shortest_up_to_15_digits), and are laid out
// here, straight into `out`.
std::size_t format_tsv_value(double v, char* out) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    char* p = out;
    if (std::signbit(v)) *p++ = '-';
    const double a = std::fabs(v);
    if (std::isinf(a)) {
        std::memcpy(p, "inf", 3);
        return std::size_t(p + 3 - out);
    }
    if (a == 0) {
        *p = '0';
        return std::size_t(p + 1 - out);
    }
    std::uint64_t digits;
    int exp10;
    if (!shortest_up_to_15_digits(a, digits, exp10)) {
        const auto shortest = fmt::detail::dragonbox::to_decimal(a);
        digits = shortest.significand;
        exp10 = shortest.exponent;
        while (digits % 10 == 0) {
            digits /= 10;
            ++exp10;
        }
    }
    const int n = decimal_digits(digits);
    const int point = exp10 + n - 1;  // the exponent of the first digit
    // "d.ddde-XX": the exponent as the standard library writes it, with a
    // sign and at least two digits, before it is trimmed.
    const int exponent_len = n + (n > 1 ? 1 : 0) + 2 + (point >= 100 || point <= -100 ? 3 : 2);
    if (point < 0) {
        if (n + 1 - point <= exponent_len) {  // "0.000ddd"
            *p++ = '0';
            *p++ = '.';
            std::memset(p, '0', std::size_t(-point - 1));
            p += -point - 1;
            put_digits(p + n, digits);
            return std::size_t(p + n - out);
        }
    } else if (point < n - 1) {  // "ddd.ddd"
        put_digits(p + n + 1, digits);
        std::memmove(p, p + 1, std::size_t(point + 1));
        p[point + 1] = '.';
        return std::size_t(p + n + 1 - out);
    } else if (point + 1 <= exponent_len) {  // a whole number in plain digits
        if (point < 16) {
            put_digits(p + point + 1, digits * kPow10Int[point + 1 - n]);
        } else {
            // Past 2^53 the digits are the binary value's own, not the
            // shortest digits padded with zeros.
            unsigned __int128 whole = static_cast<unsigned __int128>(a);
            for (char* q = p + point + 1; q > p; whole /= 10) *--q = char('0' + unsigned(whole % 10));
        }
        return std::size_t(p + point + 1 - out);
    }
    put_digits(p + n + 1, digits);
    p[0] = p[1];
    if (n > 1) {
        p[1] = '.';
        p += n + 1;
    } else {
        p += 1;
    }
    *p++ = 'e';
    int e = point;
    if (e < 0) {
        *p++ = '-';
        e = -e;
    }
    if (e >= 100) {
        *p++ = char('0' + e / 100);
        e %= 100;
        std::memcpy(p, kDigitPairs + 2 * e, 2);
        p += 2;
    } else if (e >= 10) {
        std::memcpy(p, kDigitPairs + 2 * e, 2);
        p += 2;
    } else {
        *p++ = char('0' + e);
    }
    return std::size_t(p - out);
}

std::size_t format_tsv_time(double seconds, char* out) {
    // ClickHouse cannot read "NaN" or "inf" as a time.
    if (!std::isfinite(seconds)) { std::memcpy(out, "0.000", 5); return 5; }
    std::uint64_t r;
    double a = std::fabs(seconds);
    if (round_scaled(a, 3, r)) {
        char* p = out;
        if (std::signbit(seconds)) *p++ = '-';
        p = std::to_chars(p, p + 24, r / 1000).ptr;
        *p++ = '.';
        unsigned f = unsigned(r % 1000);
        *p++ = char('0' + f / 100);
        *p++ = char('0' + f / 10 % 10);
        *p++ = char('0' + f % 10);
        return size_t(p - out);
    }
    auto res = std::to_chars(out, out + 400, seconds, std::chars_format::fixed, 3);
    return size_t(res.ptr - out);
}

void append_tsv_edge(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
    } else if (std::isinf(v)) {
        out.append(v > 0 ? "inf" : "-inf");
    } else {
        char buf[kShortestPlainMax];
        out.append(buf, write_shortest_plain_decimal(buf, v));
    }
}

std::string format_tsv_edge(double v) {
    std::string text;
    append_tsv_edge(text, v);
    return text;
}

void append_tsv_escaped(std::string& out, std::string_view field) {
    size_t start = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        const char* rep = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (rep == nullptr) continue;
        out.append(field.substr(start, i - start));
        out.append(rep, 2);
        start = i + 1;
    }
    out.append(field.substr(start));
}

namespace {

// A short text kept inline: the step and time of one row, shared by every
// column of the batch.
struct Cell {
    std::array<char, 48> text;
    std::uint8_t len = 0;
    std::string_view view() const { return {text.data(), len}; }
};

// The short fields of a line are copied in whole blocks of kBlock bytes,
// each copy a fixed-size move rather than a call: a source is kept with
// kBlock bytes to spare after its text, and the line's room has as many
// past its end (written over by what comes next, never handed on).
constexpr std::size_t kBlock = 16;

char* put_blocks(char* p, const char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; i += kBlock) std::memcpy(p + i, from + i, kBlock);
    return p + n;
}

// A text followed by kBlock spare bytes.
struct Padded {
    std::string bytes;
    std::size_t len = 0;
    void assign(std::string_view text) {
        bytes.assign(text);
        bytes.append(kBlock, '\0');
        len = text.size();
    }
    std::string_view view() const { return {bytes.data(), len}; }
};

// Lines are put together in one reused buffer and leave it in pieces of
// whole lines: one copy per piece instead of one capacity check per field,
// and no fresh memory touched per line.
class LineBuffer {
public:
    LineBuffer(const HistoryPieceSink& sink, HistoryTable table)
        : sink_(sink), table_(table), buf_(new char[kSize]) {}
    static constexpr std::size_t kSize = kHistoryPieceBytes;
    // Room for at most `n` bytes (n <= kSize) at the end of the buffer.
    char* room(std::size_t n) {
        if (used_ + n > kSize) flush();
        return buf_.get() + used_;
    }
    void commit(const char* end) { used_ = std::size_t(end - buf_.get()); }
    // One whole line, however long.
    void line(std::string_view text) {
        if (text.size() > kSize) {
            flush();
            sink_(table_, text);
            handed_ += text.size();
            return;
        }
        char* p = room(text.size());
        std::memcpy(p, text.data(), text.size());
        commit(p + text.size());
    }
    void flush() {
        if (used_ == 0) return;
        sink_(table_, std::string_view(buf_.get(), used_));
        handed_ += used_;
        used_ = 0;
    }
    std::uint64_t size() const { return handed_ + used_; }

private:
    const HistoryPieceSink& sink_;
    HistoryTable table_;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::uint64_t handed_ = 0;
};

struct TsvSink {
    TsvSink(const HistoryPieceSink& sink, std::string_view run) : run_field(run), scalar_lines(sink, HistoryTable::Scalars),
                                                                   histogram_lines(sink, HistoryTable::Histograms) {}

    std::string_view run_field;
    HistorySummary out;
    std::set<std::string> scalar_names;
    std::set<std::string> histogram_names;
    std::string prefix;  // run id, tab, escaped name of the current column, tab
    Padded padded_prefix;
    std::string long_line;  // a line too long for the buffer, or a histogram's
    std::vector<Cell> steps;
    std::vector<Padded> times;
    LineBuffer scalar_lines;
    LineBuffer histogram_lines;
    // Told once, as soon as the first scalar column has lines, how many
    // scalar bytes the whole history will take: a line for each scalar cell
    // that the footers say holds a value, each with its column's prefix and
    // the rest of a line as long as that first column's.
    std::function<void(double)> expect_scalar_bytes;
    std::uint64_t expected_cells = 0;
    double expected_prefix_bytes = 0;  // over every expected line

    void expect_from(const std::vector<std::pair<std::string, std::uint64_t>>& cells) {
        for (const auto& [name, n] : cells) {
            expected_cells += n;
            expected_prefix_bytes += double(n) * double(run_field.size() + 2 + name.size());
        }
    }

    void batch(const formats::RecordBatch& b, const history::BatchRows& rows) {
        size_t n = size_t(b.num_rows);
        steps.resize(n);
        times.resize(n);
        for (size_t r = 0; r < n; ++r) {
            if (!rows.usable[r]) continue;
            auto res = std::to_chars(steps[r].text.data(), steps[r].text.data() + 48, rows.step[r]);
            steps[r].len = std::uint8_t(res.ptr - steps[r].text.data());
            const double t = rows.seconds[r];
            if (!rows.timed[r]) {
                times[r].assign("0.000");
            } else if (std::fabs(t) < 1e15) {
                char buf[48];
                times[r].assign(std::string_view(buf, format_tsv_time(t, buf)));
            } else {
                char buf[400];
                times[r].assign(std::string_view(buf, format_tsv_time(t, buf)));
            }
        }
    }
    void column(const formats::Field& f, history::ColumnKind kind) {
        if (expect_scalar_bytes && out.scalar_rows != 0) {
            // Only the lines of one column have been written so far.
            const double lines = double(out.scalar_rows);
            const double rest = std::max(0.0, double(scalar_lines.size()) / lines - double(prefix.size()));
            expect_scalar_bytes(expected_prefix_bytes + rest * double(expected_cells));
            expect_scalar_bytes = nullptr;
        }
        (kind == history::ColumnKind::Scalar ? scalar_names : histogram_names).insert(f.name);
        prefix.assign(run_field);
        prefix.push_back('\t');
        append_tsv_escaped(prefix, f.name);
        prefix.push_back('\t');
        padded_prefix.assign(prefix);
    }
    void scalar(const std::string&, std::int64_t row, std::int64_t, double value, std::int64_t) {
        const Cell& step = steps[size_t(row)];
        const Padded& time = times[size_t(row)];
        const std::size_t need = prefix.size() + step.len + 1 + 32 + 1 + time.len + 1 + kBlock;
        ++out.scalar_rows;
        if (need > LineBuffer::kSize) {  // a name too long for the buffer
            char buf[40];
            long_line.assign(prefix);
            long_line.append(step.view());
            long_line.push_back('\t');
            long_line.append(buf, format_tsv_value(value, buf));
            long_line.push_back('\t');
            long_line.append(time.view());
            long_line.push_back('\n');
            scalar_lines.line(long_line);
            return;
        }
        char* p = scalar_lines.room(need);
        p = put_blocks(p, padded_prefix.bytes.data(), padded_prefix.len);
        p = put_blocks(p, step.text.data(), step.len);  // a step has at most 20 digits of its 48
        *p++ = '\t';
        p += format_tsv_value(value, p);
        *p++ = '\t';
        p = put_blocks(p, time.bytes.data(), time.len);
        *p++ = '\n';
        scalar_lines.commit(p);
    }
    void histogram(const std::string&, std::int64_t row, std::int64_t, std::vector<double>&& edges,
                   std::vector<std::uint64_t>&& counts, std::int64_t) {
        std::string& text = long_line;
        text.assign(prefix);
        text.append(steps[size_t(row)].view());
        text.push_back('\t');
        text.push_back('[');
        for (size_t k = 0; k < edges.size(); ++k) {
            if (k) text.push_back(',');
            append_tsv_edge(text, edges[k]);
        }
        text.append("]\t[");
        char buf[24];
        for (size_t k = 0; k < counts.size(); ++k) {
            if (k) text.push_back(',');
            text.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, counts[k]).ptr - buf));
        }
        text.append("]\t");
        text.append(times[size_t(row)].view());
        text.push_back('\n');
        histogram_lines.line(text);
    }
};

Result<HistorySummary> stream_with(TsvSink& sink, const std::vector<HistoryPart>& history_files) try {
    Status s = history::walk_points(history_files, sink, sink.out.max_step);
    sink.scalar_lines.flush();
    sink.histogram_lines.flush();
    if (!s) return std::move(s).take_error();
    sink.out.scalar_metrics.assign(sink.scalar_names.begin(), sink.scalar_names.end());
    sink.out.histogram_metrics.assign(sink.histogram_names.begin(), sink.histogram_names.end());
    return std::move(sink.out);
} catch (const std::bad_alloc&) {
    return history::out_of_memory(history_files);
}

// Sizing ahead only where the footers tell how many cells hold a value.
void expect_cells(TsvSink& tsv, const std::vector<HistoryPart>& history_files,
                  const std::function<void(double)>& expect_scalar_bytes) {
    if (!expect_scalar_bytes) return;
    auto cells = history::count_scalar_cells(history_files);
    if (!cells) return;
    tsv.expect_from(*cells);
    tsv.expect_scalar_bytes = expect_scalar_bytes;
}

}  // namespace

Result<HistorySummary> stream_history_tsv(std::string_view run_field, const std::vector<HistoryPart>& history_files,
                                          const HistoryPieceSink& sink) {
    TsvSink tsv(sink, run_field);
    return stream_with(tsv, history_files);
}

Result<HistoryTsv> convert_history_to_tsv(const std::string& run_id, const std::vector<HistoryPart>& history_files) try {
    HistoryTsv out;
    HistoryPieceSink gather = [&out](HistoryTable table, std::string_view lines) {
        std::string& text = table == HistoryTable::Scalars ? out.scalar_tsv : out.histogram_tsv;
        make_room_in_large_text(text, lines.size());
        text.append(lines);
    };
    std::string run_field;
    append_tsv_escaped(run_field, run_id);
    TsvSink tsv(gather, run_field);
    // Growing a text of gigabytes step by step copies it over and over into
    // fresh memory: once the first column has shown how long its lines
    // are, the text is sized for the lines the footers announce. Only
    // address space is taken ahead; pages are touched as lines arrive.
    // Only advice: where the room cannot be had, the text grows as it goes.
    expect_cells(tsv, history_files, [&out](double bytes) {
        const double want = bytes * 1.05 + double(kHistoryPieceBytes);
        if (want <= double(out.scalar_tsv.capacity()) || want >= double(std::uint64_t(1) << 46)) return;
        try {
            reserve_large_text(out.scalar_tsv, std::size_t(want));
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    });
    auto summary = stream_with(tsv, history_files);
    if (!summary.ok()) return std::move(summary).take_error();
    out.scalar_metrics = std::move(summary->scalar_metrics);
    out.histogram_metrics = std::move(summary->histogram_metrics);
    out.scalar_rows = summary->scalar_rows;
    out.max_step = summary->max_step;
    return out;
} catch (const std::bad_alloc&) {
    return history::out_of_memory(history_files);
}

std::vector<std::string_view> split_text_by_lines(std::string_view text, std::size_t max_lines) {
    std::vector<std::string_view> pieces;
    if (max_lines == 0) max_lines = 1;
    size_t start = 0, count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const void* nl = std::memchr(text.data() + i, '\n', text.size() - i);
        if (nl == nullptr) break;
        i = size_t(static_cast<const char*>(nl) - text.data());
        if (++count == max_lines) {
            pieces.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
            count = 0;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace velmora
