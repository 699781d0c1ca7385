/*
 * Streams a replay file whose rows are one long JSON string. The writer opens that string after
 * the run id, appends escaped lines to it, and closes it in finish() with the other members behind
 * it. The reader either parses a file whole and slices its rows, or walks the string through a
 * sliding buffer, decoding one line per call. In the second case opening makes a full checking
 * pass, which also finds the closing quote, then rewinds, so a file is judged before its first
 * line is handed out.
 */
#include "sync_state/histogram_replay_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "json/json_escape.hpp"
#include "files/read_file.hpp"
#include "basics/text.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The least raw_fill asks for at a time (1 MiB), unless less of the file is left.
constexpr std::size_t kPiece = 1 << 20;
// The writer's layout: the rows follow the run id, first thing in the file.
constexpr std::string_view kOpening = "{\"run_id\":\"";
// Starts at the comma behind the run id's closing quote and ends with the rows' opening quote, so
// the offset just past it is the first byte of the rows.
constexpr std::string_view kRowsKey = ",\"histograms_tsv\":\"";
// Enough for any run id the layout starts with.
constexpr std::size_t kHead = 64 << 10;

Error parse_failure(const fs::path& path, std::string_view why) {
    return Error::msg(fmt::format("Failed to parse pending histogram replay {}: {}", path.string(), why));
}

Error utf8_failure(const fs::path& path) {
    return Error::msg(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
}

// Up to `length` bytes at `offset` into `out`: fewer at the end of the file.
Status read_piece(int fd, std::uint64_t offset, std::size_t length, std::string& out, const fs::path& path) {
    // Sized for the full request and then cut to what was read; a short read is no error here, so
    // callers check the length themselves.
    out.resize(length);
    auto got = read_at_most(fd, offset, out.data(), length);
    if (!got) return file_error(std::move(got).take_error(), "read", path.string());
    out.resize(*got);
    return ok_status();
}

// Where the rows' string starts in a file of the writer's layout, or none.
std::optional<std::size_t> rows_start(std::string_view head) {
    if (head.substr(0, kOpening.size()) != kOpening) return std::nullopt;
    for (std::size_t i = kOpening.size(); i < head.size(); ++i) {
        // Skips the escaped character too, so that a run id holding `\"` does not seem to end
        // there.
        if (head[i] == '\\') {
            ++i;
            continue;
        }
        if (head[i] != '"') continue;
        if (head.substr(i + 1, kRowsKey.size()) != kRowsKey) return std::nullopt;
        // For run id `r1` the opening takes 11 bytes, the closing quote is at 13, and the rows
        // start at 13 + 1 + 19 = 33.
        return i + 1 + kRowsKey.size();
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to four digits, `0041` giving 65. A shorter input is not refused here, so the caller
// must check that all four bytes were there.
std::optional<std::uint32_t> hex4(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s.substr(0, 4)) {
        const int h = hex_value(c);
        if (h < 0) return std::nullopt;
        v = v * 16 + std::uint32_t(h);
    }
    return v;
}

}  // namespace

// Leaves the file inside the rows' open string: until finish() closes it, only escaped string
// contents may be appended.
Result<HistogramReplayWriter> HistogramReplayWriter::open(const HeldFolder& folder, const fs::path& name,
                                                          const std::string& run_id) {
    auto out = AtomicFileWriter::open(folder, name, kRunFileOptions);
    if (!out) return out.error();
    HistogramReplayWriter w(std::move(*out));
    std::string head = "{\"run_id\":";
    append_json_string(head, run_id);
    head += kRowsKey;
    if (auto written = w.out_.append(head); !written) return written.error();
    return w;
}

// Escapes without adding quotes, so the pieces of successive calls join into a single JSON string.
Status HistogramReplayWriter::append_lines(std::string_view tsv) {
    escaped_.clear();
    append_json_string_contents(escaped_, tsv);
    return out_.append(escaped_);
}

// The first quote of the tail ends the rows' string, so no lines can follow. Absent limits and a
// false `wal_truncated` are left out of the file altogether. The commit comes last, and a failed
// append returns before it.
Status HistogramReplayWriter::finish(const Json& snapshot, std::uint32_t generation,
                                     const std::optional<BatchLimits>& limits, bool wal_truncated) {
    std::string tail = "\",\"snapshot\":";
    tail += json_compact(snapshot);
    tail += ",\"generation\":";
    tail += std::to_string(generation);
    if (limits) {
        tail += ",\"batch_limits\":";
        tail += json_compact(batch_limits_json(*limits));
    }
    if (wal_truncated) tail += ",\"wal_truncated\":true";
    tail += '}';
    if (auto written = out_.append(tail); !written) return written;
    return out_.commit();
}

// Folds damage into the error, for callers that need not tell the two apart.
Result<std::optional<HistogramReplayLines>> HistogramReplayLines::open(const HeldFolder& folder, const fs::path& name,
                                                                       std::uint64_t read_whole_up_to) {
    auto checked = open_checked(folder, name, read_whole_up_to);
    if (!checked) return checked.error();
    if (checked->damage) return std::move(*checked->damage);
    return std::move(checked->lines);
}

Result<CheckedReplayLines> HistogramReplayLines::open_checked(const HeldFolder& folder, const fs::path& name,
                                                              std::uint64_t read_whole_up_to) {
    const fs::path path = folder / name;
    if (!folder.stat(name, Open::LastLinkFollowed)) return CheckedReplayLines{};
    // One open, judged once, whichever way the file is then read.
    auto opened = folder.open_file(name, Open::Read | Open::RegularOnly | Open::OwnerWritesOnly | Open::ActedOn);
    if (!opened) {
        // The file can vanish between the stat and the open; that counts as missing too.
        if (const auto code = opened.error().os_code(); code && *code == ENOENT) return CheckedReplayLines{};
        return file_error(opened.error(), "read", path.string());
    }
    auto damaged = [](Error why) {
        CheckedReplayLines out;
        out.damage = std::move(why);
        return out;
    };
    HistogramReplayLines r;
    r.path_ = path;
    auto whole = [&](std::string text) -> Result<CheckedReplayLines> {
        if (!is_valid_utf8(text)) return damaged(utf8_failure(path));
        auto parsed = parse_pending_histogram_replay(text);
        if (!parsed) return damaged(parse_failure(path, parsed.error().display()));
        // The rows are moved out before the other members are, and counted in their new place, so
        // they are held only once.
        r.whole_ = std::move(parsed->histograms_tsv);
        r.line_count_ = count_lines(*r.whole_);
        r.fields_ = std::move(*parsed);
        r.fields_.histograms_tsv.clear();
        CheckedReplayLines out;
        out.lines.emplace(std::move(r));
        return out;
    };
    if (std::uint64_t(opened->status().st_size) <= read_whole_up_to) {
        auto text = read_and_close(std::move(opened));
        if (!text) return file_error(text.error(), "read", path.string());
        return whole(std::move(*text));
    }

    r.size_ = std::uint64_t(opened->status().st_size);
    // From here `r` owns the descriptor, and its destructor closes it on every early return below.
    r.fd_ = opened->release();
    std::string head;
    if (auto read = read_piece(r.fd_, 0, std::size_t(std::min<std::uint64_t>(kHead, r.size_)), head, path); !read)
        return read.error();
    const auto start = rows_start(head);
    if (!start) {
        // Another layout is read again from offset 0. The descriptor is closed and reset to -1
        // before parsing, so the destructor does not close it a second time.
        std::string text;
        if (auto read = read_piece(r.fd_, 0, std::size_t(r.size_), text, path); !read) return read.error();
        ::close(std::exchange(r.fd_, -1));
        return whole(std::move(text));
    }
    r.start_ = *start;

    // One pass over the rows checks them and finds where they end; the
    // rest of the file is then read as the whole file would be, with the
    // rows left out.
    r.raw_base_ = r.start_;
    while (true) {
        auto line = r.decode_line();
        if (!line) {
            // decode_line reports both kinds of failure as an error; the flag raw_fill sets keeps
            // a failed read from being taken for damage, which could get a good file set aside.
            if (r.read_failed_) return line.error();
            return damaged(line.error());
        }
        if (!*line) break;
        ++r.line_count_;
    }
    std::string tail;
    if (auto read = read_piece(r.fd_, r.string_end_, std::size_t(r.size_ - r.string_end_), tail, path); !read)
        return read.error();
    // The head ends with the rows' opening quote and the tail begins with their closing one, so
    // the parser sees `"histograms_tsv":""` and checks the other members without the rows in
    // memory.
    std::string rest = head.substr(0, r.start_);
    rest += tail;
    if (!is_valid_utf8(rest)) return damaged(utf8_failure(path));
    auto parsed = parse_pending_histogram_replay(rest);
    if (!parsed) return damaged(parse_failure(path, parsed.error().display()));
    r.fields_ = std::move(*parsed);

    // Rewinds to the first row for next_line. Without clearing `ended_` the first call would
    // report no lines; the line count of the checking pass is kept.
    r.raw_base_ = r.start_;
    r.raw_.clear();
    r.raw_pos_ = 0;
    r.ended_ = false;
    CheckedReplayLines out;
    out.lines.emplace(std::move(r));
    return out;
}

Result<CheckedReplayLines> open_replay_of_run(const HeldFolder& folder, const fs::path& name,
                                              const std::string& run_id) {
    auto checked = HistogramReplayLines::open_checked(folder, name);
    // Errors, a missing file and damage already found pass through unchanged; only a readable
    // replay with another run id is turned into damage, and its lines are dropped.
    if (!checked || !checked->lines || checked->lines->run_id() == run_id) return checked;
    CheckedReplayLines other;
    other.damage = Error::msg(fmt::format("{} is not a replay of run {}", (folder / name).string(), run_id));
    return other;
}

// The member initializers have set `fd_` to -1 by now, so the assignment finds no descriptor to
// close.
HistogramReplayLines::HistogramReplayLines(HistogramReplayLines&& other) noexcept { *this = std::move(other); }

HistogramReplayLines& HistogramReplayLines::operator=(HistogramReplayLines&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fields_ = std::move(other.fields_);
    line_count_ = other.line_count_;
    whole_ = std::move(other.whole_);
    whole_pos_ = other.whole_pos_;
    // Leaves -1 behind, so that the source's destructor does not close the descriptor now owned
    // here.
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    start_ = other.start_;
    raw_base_ = other.raw_base_;
    raw_ = std::move(other.raw_);
    raw_pos_ = other.raw_pos_;
    line_ = std::move(other.line_);
    ended_ = other.ended_;
    string_end_ = other.string_end_;
    read_failed_ = other.read_failed_;
    return *this;
}

HistogramReplayLines::~HistogramReplayLines() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string_view>> HistogramReplayLines::next_line() {
    if (!whole_) return decode_line();
    const std::string& tsv = *whole_;
    if (whole_pos_ >= tsv.size()) return std::optional<std::string_view>();
    const auto end = tsv.find('\n', whole_pos_);
    // Rows `a\nb` give a piece of 2 bytes with its line feed, then one of 1 byte that runs to the
    // end.
    const std::size_t len = end == std::string::npos ? tsv.size() - whole_pos_ : end + 1 - whole_pos_;
    std::string_view line(tsv.data() + whole_pos_, len);
    whole_pos_ += len;
    return std::optional<std::string_view>(line);
}

// Makes `bytes` unread bytes available from `raw_pos_`, dropping the consumed ones first.
// `raw_base_` is the file offset of raw_[0]: from base 33 with 1000 bytes consumed it becomes
// 1033. At the end of the file it succeeds with fewer bytes, so callers check what they got.
// `size_` was taken at the open, so nothing appended later is read.
Status HistogramReplayLines::raw_fill(std::size_t bytes) {
    if (raw_.size() - raw_pos_ >= bytes) return ok_status();
    raw_base_ += raw_pos_;
    raw_.erase(0, raw_pos_);
    raw_pos_ = 0;
    const std::uint64_t from = raw_base_ + raw_.size();
    if (from >= size_) return ok_status();
    const std::size_t want = std::size_t(std::min<std::uint64_t>(std::max(bytes, kPiece), size_ - from));
    std::string more;
    if (auto read = read_piece(fd_, from, want, more, path_); !read) {
        read_failed_ = true;
        return read;
    }
    raw_.append(more);
    return ok_status();
}

// Reuses `line_`, which is why a returned view lasts only until the next call.
Result<std::optional<std::string_view>> HistogramReplayLines::decode_line() {
    line_.clear();
    if (ended_) return std::optional<std::string_view>();
    auto finish_line = [&]() -> Result<std::optional<std::string_view>> {
        if (!is_valid_utf8(line_)) return utf8_failure(path_);
        return std::optional<std::string_view>(line_);
    };
    while (true) {
        if (auto f = raw_fill(1); !f) return f.error();
        if (raw_pos_ >= raw_.size()) return parse_failure(path_, "EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(raw_[raw_pos_]);
        if (c == '"') {
            // Taken before the quote is consumed, so the offset is that of the quote itself, where
            // opening starts reading the tail.
            string_end_ = raw_base_ + raw_pos_;
            ++raw_pos_;
            ended_ = true;
            // Rows that end with a line feed leave nothing here and yield no extra empty line; a
            // last line without one is returned now, and the next call stops at `ended_`.
            if (line_.empty()) return std::optional<std::string_view>();
            return finish_line();
        }
        // JSON allows no raw control characters in a string, so a line feed in the rows must come
        // as an escape.
        if (c < 0x20) return parse_failure(path_, fmt::format("control character (\\u{:04X}) in a string", c));
        if (c != '\\') {
            // Plain bytes up to the next quote, escape or control byte.
            std::size_t end = raw_pos_;
            while (end < raw_.size()) {
                const unsigned char b = static_cast<unsigned char>(raw_[end]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++end;
            }
            // A piece may end inside a multi-byte character; the rest is appended on the next
            // round, and UTF-8 is checked only on the complete line.
            line_.append(raw_, raw_pos_, end - raw_pos_);
            raw_pos_ = end;
            continue;
        }
        // An escape may straddle two pieces, so both its bytes are fetched before it is judged.
        if (auto f = raw_fill(2); !f) return f.error();
        if (raw_.size() - raw_pos_ < 2) return parse_failure(path_, "EOF while parsing a string");
        const char e = raw_[raw_pos_ + 1];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return parse_failure(path_, "invalid escape in a string");
        }
        if (plain != 0) {
            raw_pos_ += 2;
            line_ += plain;
            if (plain == '\n') return finish_line();
            continue;
        }
        if (auto f = raw_fill(6); !f) return f.error();
        // The two bytes checked above keep this substr in range; fewer than four digits are caught
        // by the size test that follows.
        auto cp = hex4(std::string_view(raw_).substr(raw_pos_ + 2));
        if (raw_.size() - raw_pos_ < 6 || !cp) return parse_failure(path_, "invalid \\u escape in a string");
        raw_pos_ += 6;
        if (*cp >= 0xdc00 && *cp <= 0xdfff) return parse_failure(path_, "lone surrogate in a string");
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
            if (auto f = raw_fill(6); !f) return f.error();
            std::optional<std::uint32_t> low;
            if (raw_.size() - raw_pos_ >= 6 && raw_[raw_pos_] == '\\' && raw_[raw_pos_ + 1] == 'u')
                low = hex4(std::string_view(raw_).substr(raw_pos_ + 2));
            if (!low || *low < 0xdc00 || *low > 0xdfff)
                return parse_failure(path_, "lone surrogate in a string");
            raw_pos_ += 6;
            cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(line_, char32_t(*cp));
        if (*cp == '\n') return finish_line();
    }
}

}  // namespace velmora
