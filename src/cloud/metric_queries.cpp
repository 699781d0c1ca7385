#include "cloud/metric_queries.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json/json_pull.hpp"
#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"
#include "files/temp_file.hpp"

namespace velmora {

namespace {

// Beyond this many steps a raw series is too long to be useful.
constexpr std::uint64_t kRawResolutionMaxStep = 100000;

}  // namespace

Json metrics_query_body(const MetricsQuery& query) {
    Json body = Json::object();
    body["runs"] = query.runs;
    body["format"] = query.format;
    if (query.metrics && !query.metrics->empty()) body["metrics"] = *query.metrics;
    if (query.resolution) body["resolution"] = *query.resolution;
    if (query.after_step) body["step_range"] = Json{{"after", *query.after_step}};
    if (query.limit) body["limit"] = *query.limit;
    return body;
}

Status write_json_nested(JsonNode value, int indent, int depth, const QueryBytesSink& emit) {
    if (indent == 0 || depth == 0) return value.write_chunks(indent, emit);
    // Line breaks stand only between values: a string shows its own as \n.
    const std::size_t shift = std::size_t(indent) * std::size_t(depth);
    std::string shifted;
    return value.write_chunks(indent, [&](std::string_view piece) {
        shifted.clear();
        for (const char c : piece) {
            shifted += c;
            if (c == '\n') shifted.append(shift, ' ');
        }
        return emit(shifted);
    });
}

namespace {

void newline(std::string& out, int indent, std::size_t depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

int layout_indent(JsonLayout layout) { return layout == JsonLayout::PrettyLine ? 2 : 0; }

// Rows gather in memory up to this much before they are handed on.
constexpr std::size_t kHandOnBytes = std::size_t(1) << 20;

// The bytes of a file from its start, read a piece at a time and handed to
// the JSON reader a piece at a time: the reader's loop costs what it costs
// over memory.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

    // The pieces one after the other, each valid until the next.
    std::string_view next_piece() {
        const char* at = nullptr;
        const char* end = nullptr;
        fill(at, end);
        return {at, std::size_t(end - at)};
    }
    // A failed read ends the bytes early: the reader then meets an end of
    // input, which this explains.
    const std::optional<Error>& error() const { return error_; }

private:
    static constexpr std::size_t kPiece = 256 * 1024;

    // The next piece into the buffer, [at, end) what it holds (empty at the
    // end of the file or on a failure).
    void fill(const char*& at, const char*& end) {
        ssize_t n;
        do {
            n = ::pread(fd_, buffer_.get(), kPiece, off_t(offset_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_ = Error::last_os();
            n = 0;
        }
        offset_ += std::uint64_t(n);
        at = buffer_.get();
        end = at + n;
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t offset_ = 0;
    std::optional<Error> error_;
};

// A row a command keeps: at most this much of the page's text.
constexpr std::size_t kMaxRowBytes = 64 * 1024;
// A number of a page: at most this much text.
constexpr std::size_t kMaxNumberBytes = 1024;
// A member name of the page is one of the two it knows or another.
constexpr std::size_t kPageKeyBytes = sizeof "continuation";

void write_scalar(std::string& out, std::nullptr_t) { out += "null"; }
void write_scalar(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_scalar(std::string& out, double v) { out += format_json_float(v); }
void write_scalar(std::string& out, const std::string& v) { append_json_string(out, v); }
template <class T>
    requires std::is_integral_v<T>
void write_scalar(std::string& out, T v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// What a failed page spool says: its room is the temporary folder's.
Error page_file_failure(const Error& error) {
    if (!error.is_os()) return error;
    const int code = *error.os_code();
    if (code != ENOSPC && code != EDQUOT) return temp_file_write_error(error);
    return Error::msg(fmt::format(
        "No space left in {} (TMPDIR) to hold a page of the metrics reply: set TMPDIR to a folder with more room",
        temp_folder().string()));
}

// A page's file that could not be read.
Error page_read_failure(const Error& error) {
    return Error::msg(
        fmt::format("Failed to read a temporary file in {}: {}", temp_folder().string(), error.display()));
}

// The member names of the objects of a row open now, each object's names
// together after those of the objects around it, to tell whether a name
// repeats within its object in linear time without a string or an
// allocation a member: the names are copied into one text that keeps its
// room from row to row, an object of a few members is searched from end to
// end, and a wider one is looked up by a hash of its names. The objects
// open and close in turn, so the names of the innermost are always the
// last ones and leave in the reverse of their coming, each the newest of
// its bucket's chain when it goes: the buckets are restored as they go,
// and are never cleared.
class OpenNames {
public:
    // How many names the open objects hold: where the next object's begin.
    std::size_t size() const { return names_.size(); }

    // `name` as the next of the innermost object, whose names begin at
    // `first`; false when the object already holds it.
    bool add(std::size_t first, std::string_view name) {
        const std::size_t count = names_.size() - first;
        if (count < kSearched) {
            for (std::size_t i = first; i < names_.size(); ++i)
                if (text_of(names_[i]) == name) return false;
        } else {
            if (count == kSearched) index_from(first);
            const std::size_t hash = std::hash<std::string_view>{}(name);
            for (std::uint32_t i = heads_[hash & (heads_.size() - 1)]; i != kNone && i >= first; i = names_[i].next)
                if (names_[i].hash == hash && text_of(names_[i]) == name) return false;
            push(name);
            link(names_.size() - 1, hash);
            return true;
        }
        push(name);
        return true;
    }

    // The names from the `first`th on go, the newest first.
    void forget(std::size_t first) {
        while (names_.size() > first) {
            const Name& last = names_.back();
            if (last.next != kUnlinked) {
                heads_[last.hash & (heads_.size() - 1)] = last.next;
                --linked_;
            }
            names_.pop_back();
        }
        text_.resize(names_.empty() ? 0 : names_.back().at + names_.back().size);
    }

private:
    // An object of up to this many members is searched through.
    static constexpr std::size_t kSearched = 16;
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::uint32_t kUnlinked = UINT32_MAX - 1;

    struct Name {
        std::size_t hash;
        std::uint32_t at;    // in text_
        std::uint32_t size;
        std::uint32_t next;  // the one before it in its bucket, kNone, or kUnlinked when in none
    };

    std::string_view text_of(const Name& n) const { return std::string_view(text_).substr(n.at, n.size); }

    void push(std::string_view name) {
        names_.push_back({0, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
                          kUnlinked});
        text_.append(name);
    }

    // An object grown past what is searched: its names so far in buckets.
    void index_from(std::size_t first) {
        for (std::size_t i = first; i < names_.size(); ++i)
            link(i, std::hash<std::string_view>{}(text_of(names_[i])));
    }

    void link(std::size_t i, std::size_t hash) {
        if (heads_.empty() || linked_ >= heads_.size()) grow();
        Name& n = names_[i];
        n.hash = hash;
        std::uint32_t& head = heads_[hash & (heads_.size() - 1)];
        n.next = head;
        head = static_cast<std::uint32_t>(i);
        ++linked_;
    }

    // Twice the buckets, the names in them linked again oldest first, so
    // that each chain still runs from the newest.
    void grow() {
        heads_.assign(std::max<std::size_t>(64, heads_.size() * 2), kNone);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            Name& n = names_[i];
            if (n.next == kUnlinked) continue;
            std::uint32_t& head = heads_[n.hash & (heads_.size() - 1)];
            n.next = head;
            head = static_cast<std::uint32_t>(i);
        }
    }

    std::string text_;
    std::vector<Name> names_;
    std::vector<std::uint32_t> heads_;  // a power of two of them, or none yet
    std::size_t linked_ = 0;
};

}  // namespace

// Reads one metrics page and writes its rows into the pager's text as they
// are read, laid out exactly as the JSON writer lays out the rows of the
// page's tree (append_json at depth 2), without building the page. What
// the tree would make of the page holds: of a member repeated in the page
// its last value counts (a later "data" replaces the rows of an earlier
// one), a member name repeated in a row keeps its first place and its last
// value. Each row is written as it is read, its member names looked up as
// they come; at a repeated one the row's text so far goes, the rest of the
// row is checked without being written, and the whole row is then read
// again from the page's file, in place, and written as the tree would be,
// which costs the row's text and a few bytes a value. Nesting deeper than
// kMaxJsonNesting stops the reading, and so does a row longer than
// kMaxRowBytes, a number longer than kMaxNumberBytes or a token longer than
// kMaxPageTokenBytes: only the rows and the token are held, and a member
// passed over is read without being kept.
class JsonMetricsPager::PageReader {
public:
    enum class Stop { None, Syntax, TooDeep, Output, RowTooLong, NumberTooLong, TokenTooLong };
    enum class Token { Absent, Null, String, Other };

    PageReader(JsonMetricsPager& pager, int fd, const JsonPull& pull)
        : pager_(pager), out_(pager.out_.text), indent_(layout_indent(pager.layout_)), fd_(fd), pull_(pull) {}

    Stop stop = Stop::None;
    std::string syntax_error;
    std::optional<Error> output_error;
    bool page_is_object = false;
    bool data_is_array = false;  // of the last "data" member
    Token token_kind = Token::Absent;
    std::string token;

    // How much of the next string or member name is worth keeping: a
    // member name of the page, the token, or what a row holds (beyond its
    // bound, enough to fail it); nothing elsewhere.
    std::size_t string_cap() const {
        if (frames_.empty()) return 0;
        switch (frames_.back().role) {
            case Role::Page:
                return member_ == Member::Continuation ? kMaxPageTokenBytes : kPageKeyBytes;
            case Role::Skipped:
            case Role::Passed: return 0;
            case Role::Data:
            case Role::Shown: return kMaxRowBytes + 1;
        }
        return 0;
    }

    // The next event of the reader; false once the page stops.
    bool take(JsonPull::Event e) {
        using Event = JsonPull::Event;
        bool go = true;
        switch (e) {
            case Event::BeginObject: go = open(true); break;
            case Event::BeginArray: go = open(false); break;
            case Event::EndObject:
            case Event::EndArray: go = close(); break;
            case Event::Key: go = key(pull_.text(), pull_.cut()); break;
            case Event::String: go = string(pull_.text()); break;
            case Event::Number: go = number(pull_.text()); break;
            case Event::True: go = scalar(true); break;
            case Event::False: go = scalar(false); break;
            case Event::Null: go = scalar(nullptr); break;
            case Event::End: return false;
            case Event::Invalid: stop = Stop::Syntax; return false;
            case Event::TooDeep: stop = Stop::TooDeep; return false;
            case Event::TooLong: stop = Stop::NumberTooLong; return false;
        }
        if (!go) return false;
        if (row_start_ && pull_.end() - *row_start_ > kMaxRowBytes) {
            stop = Stop::RowTooLong;
            return false;
        }
        return true;
    }

private:
    bool string(const std::string& v) {
        if (!frames_.empty() && frames_.back().role == Role::Page && member_ == Member::Continuation &&
            pull_.cut()) {
            stop = Stop::TokenTooLong;
            return false;
        }
        return scalar(v);
    }

    // A number as the library reads it: an integer while it fits, else a
    // double; one the double cannot hold fails as the library fails it.
    bool number(const std::string& text) {
        const char* first = text.data();
        const char* last = first + text.size();
        if (text.find_first_of(".eE") == std::string::npos) {
            if (text[0] == '-') {
                std::int64_t v;
                if (std::from_chars(first, last, v).ec == std::errc()) return scalar(v);
            } else {
                std::uint64_t v;
                if (std::from_chars(first, last, v).ec == std::errc()) return scalar(v);
            }
        } else {
            double v;
            if (std::from_chars(first, last, v).ec == std::errc()) return scalar(v);
        }
        // The library's reading, or its words for a number past a double.
        const Result<Json> v = parse_json(text);
        if (!v) {
            stop = Stop::Syntax;
            syntax_error = v.error().display();
            return false;
        }
        if (v->is_number_unsigned()) return scalar(v->get<std::uint64_t>());
        if (v->is_number_integer()) return scalar(v->get<std::int64_t>());
        return scalar(v->get<double>());
    }

    bool key(const std::string& k, bool cut) {
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::Page:
                member_ = cut             ? Member::Other
                          : k == "data"   ? Member::Data
                          : k == "continuation" ? Member::Continuation
                                                : Member::Other;
                return true;
            case Role::Shown:
                if (!names_.add(f.keys_begin, k)) {
                    pass_row();
                    return true;
                }
                separate(f);
                append_json_string(out_, k);
                out_ += indent_ > 0 ? ": " : ":";
                return true;
            case Role::Skipped:
            case Role::Data:
            case Role::Passed: break;
        }
        return true;
    }
    enum class Member { Data, Continuation, Other };
    // What a container is to the page: the page itself, one not shown (a
    // member but "data", or inside a page that is no object), the data
    // array, or inside a row, written as read or passed over to be written
    // once the row has ended.
    enum class Role { Page, Skipped, Data, Shown, Passed };
    struct Frame {
        Role role;
        bool object;
        bool empty;              // nothing shown inside yet
        std::size_t keys_begin;  // where its member names begin in names_, when shown
    };

    template <class T>
    bool scalar(T&& v) {
        if (frames_.empty()) return true;  // a page that is no object
        switch (frames_.back().role) {
            case Role::Skipped:
            case Role::Passed: return true;
            case Role::Page: return member_value<T>(v);
            case Role::Data:
                begin_row();
                write_scalar(out_, v);
                return end_row();
            case Role::Shown:
                if (!frames_.back().object) separate(frames_.back());
                write_scalar(out_, v);
                return true;
        }
        return true;
    }

    // A scalar value of the page's own member.
    template <class T>
    bool member_value(const std::remove_cvref_t<T>& v) {
        if (member_ == Member::Data) {
            data_is_array = false;
            return drop_rows();
        }
        if (member_ == Member::Continuation) {
            if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>) {
                token_kind = Token::Null;
            } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::string>) {
                token_kind = Token::String;
                token = v;
            } else {
                token_kind = Token::Other;
            }
        }
        return true;
    }

    bool open(bool object) {
        if (frames_.size() >= std::size_t(kMaxJsonNesting)) {
            stop = Stop::TooDeep;
            return false;
        }
        if (frames_.empty()) {
            page_is_object = object;
            return push(object ? Role::Page : Role::Skipped, object);
        }
        Frame& top = frames_.back();
        switch (top.role) {
            case Role::Skipped: return push(Role::Skipped, object);
            case Role::Page:
                if (member_ == Member::Data) {
                    data_is_array = !object;
                    if (!drop_rows()) return false;
                    return push(object ? Role::Skipped : Role::Data, object);
                }
                if (member_ == Member::Continuation) token_kind = Token::Other;
                return push(Role::Skipped, object);
            case Role::Data:
                begin_row();
                out_ += object ? '{' : '[';
                return push(Role::Shown, object);
            case Role::Shown:
                if (!top.object) separate(top);
                out_ += object ? '{' : '[';
                return push(Role::Shown, object);
            case Role::Passed: return push(Role::Passed, object);
        }
        return true;
    }

    bool push(Role role, bool object) {
        frames_.push_back({role, object, true, names_.size()});
        return true;
    }

    bool close() {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (f.role == Role::Shown) {
            names_.forget(f.keys_begin);
            if (!f.empty && indent_ > 0) newline(out_, indent_, frames_.size());
            out_ += f.object ? '}' : ']';
            return frames_.back().role == Role::Data ? end_row() : true;
        }
        if (f.role == Role::Passed && frames_.back().role == Role::Data) return write_passed_row();
        return true;
    }

    // Separator and line break before a member or an element shown in `f`.
    void separate(Frame& f) {
        if (f.empty) {
            f.empty = false;
        } else {
            out_ += ',';
        }
        if (indent_ > 0) newline(out_, indent_, frames_.size());
    }

    void begin_row() {
        row_start_ = pull_.start();
        row_frame_ = frames_.size();
        if (!pager_.rows_) {  // else each row on its own
            if (pager_.count_ + pager_.page_rows_ > 0) out_ += ',';
            if (indent_ > 0) newline(out_, indent_, 2);
        }
        row_text_start_ = out_.size();
    }

    // A member name repeated in the row being read: what was written of it
    // goes, and the rest of it is only checked.
    void pass_row() {
        out_.resize(row_text_start_);
        names_.forget(frames_[row_frame_].keys_begin);
        for (std::size_t i = row_frame_; i < frames_.size(); ++i) frames_[i].role = Role::Passed;
    }

    // The row passed over, now that it has ended, read again from the
    // page's file and written as the tree of it would be.
    bool write_passed_row() {
        const std::uint64_t size = pull_.end() - *row_start_;
        if (size > kMaxRowBytes) {
            stop = Stop::RowTooLong;
            return false;
        }
        std::string text(std::size_t(size), '\0');
        for (std::size_t got = 0; got < text.size();) {
            const ssize_t n = ::pread(fd_, text.data() + got, text.size() - got, off_t(*row_start_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return output(page_read_failure(n < 0 ? Error::last_os() : Error::os(EIO)));
            got += std::size_t(n);
        }
        auto row = JsonView::parse(std::move(text));
        if (!row) return output(std::move(row).take_error());
        Status written = write_json_nested(row->root(), indent_, 2, [this](std::string_view piece) {
            out_.append(piece);
            return ok_status();
        });
        if (!written) return output(std::move(written));
        return end_row();
    }

    bool end_row() {
        if (pull_.end() - *row_start_ > kMaxRowBytes) {
            stop = Stop::RowTooLong;
            return false;
        }
        row_start_.reset();
        return output(pager_.row_done());
    }

    // A "data" member: the rows of any earlier one go, the last one counts.
    bool drop_rows() { return output(pager_.restart_page()); }

    bool output(Status s) {
        if (s) return true;
        output_error = std::move(s).take_error();
        stop = Stop::Output;
        return false;
    }

    JsonMetricsPager& pager_;
    std::string& out_;
    int indent_;
    int fd_;  // the page's file
    const JsonPull& pull_;
    std::optional<std::uint64_t> row_start_;  // of the row being read, in the page
    std::size_t row_frame_ = 0;               // its own frame
    std::size_t row_text_start_ = 0;          // its text in out_
    std::vector<Frame> frames_;
    Member member_ = Member::Other;
    OpenNames names_;  // of the shown objects
};

JsonMetricsPager::JsonMetricsPager(JsonLayout layout, QueryBytesSink sink, QueryBytesCut cut)
    : layout_(layout), sink_(std::move(sink)), cut_(std::move(cut)) {
    out_.text.reserve(kHandOnBytes + 64 * 1024);
    out_.text = layout == JsonLayout::PrettyLine ? "{\n  \"data\": [" : "{\"data\":[";
}

JsonMetricsPager::JsonMetricsPager(QueryRowSink rows, QueryRowCut cut)
    : layout_(JsonLayout::Compact), rows_(std::move(rows)), rows_cut_(std::move(cut)) {}

Status HeldOutput::hand_on(const QueryBytesSink& sink) {
    if (text.empty()) return ok_status();
    Status s = sink(text);
    handed += text.size();
    text.clear();
    return s;
}

Status HeldOutput::cut_back(std::uint64_t size, const QueryBytesCut& cut) {
    if (size >= handed) {
        text.resize(std::size_t(size - handed));
        return ok_status();
    }
    text.clear();
    handed = size;
    return cut(size);
}

Result<std::optional<std::string>> JsonMetricsPager::take_page(int fd) {
    page_start_ = out_.size();
    page_rows_ = 0;
    Result<std::optional<std::string>> next = read_page(fd);
    if (!next) {
        (void)restart_page();  // the error says what matters
        return next;
    }
    count_ += page_rows_;
    if (Status s = hand_on(); !s) return std::move(s).take_error();
    return next;
}

Result<std::optional<std::string>> JsonMetricsPager::read_page(int fd) {
    FileBytes bytes(fd);
    JsonPull pull([&bytes] { return bytes.next_piece(); }, std::size_t(kMaxJsonNesting), kMaxNumberBytes);
    PageReader reader(*this, fd, pull);
    for (;;) {
        pull.keep_next_string(reader.string_cap());
        if (!reader.take(pull.next())) break;
    }
    using Stop = PageReader::Stop;
    if (bytes.error()) return page_read_failure(*bytes.error());
    switch (reader.stop) {
        case Stop::Output: return Result<std::optional<std::string>>(*reader.output_error);
        case Stop::TooDeep:
            return Error::msg(fmt::format("Invalid JSON response: JSON nested deeper than {} levels", kMaxJsonNesting));
        case Stop::Syntax: {
            if (!reader.syntax_error.empty()) return Error::msg("Invalid JSON response: " + reader.syntax_error);
            // The library's own words for what the pull reader refused.
            FileBytes again(fd);
            std::optional<std::string> failure = json_refusal([&again] { return again.next_piece(); });
            if (again.error()) return page_read_failure(*again.error());
            return Error::msg("Invalid JSON response: " + failure.value_or("syntax error"));
        }
        case Stop::RowTooLong:
            return Error::msg(fmt::format("Invalid JSON metrics response: a row longer than {} bytes", kMaxRowBytes));
        case Stop::NumberTooLong:
            return Error::msg(
                fmt::format("Invalid JSON metrics response: a number longer than {} bytes", kMaxNumberBytes));
        case Stop::TokenTooLong:
            return Error::msg(fmt::format("Invalid JSON metrics response: continuation longer than {} bytes",
                                          kMaxPageTokenBytes));
        case Stop::None: break;
    }
    if (!reader.page_is_object || !reader.data_is_array) {
        return Error::msg("Invalid JSON metrics response: missing data array");
    }
    if (reader.token_kind == PageReader::Token::Other) {
        return Error::msg("Invalid JSON metrics response: continuation must be a string");
    }
    std::optional<std::string> token;
    if (reader.token_kind == PageReader::Token::String) token = std::move(reader.token);
    return next_token(page_rows_, token);
}

Result<std::optional<std::string>> JsonMetricsPager::next_token(std::size_t page_rows,
                                                                const std::optional<std::string>& token) {
    if (!token) return std::optional<std::string>{};
    if (page_rows == 0 || !seen_.first_time(*token)) {
        return Error::msg(fmt::format("Invalid JSON metrics response: pagination did not advance for continuation {}",
                                      quoted_outside_text(*token)));
    }
    return token;
}

Status JsonMetricsPager::row_done() {
    ++page_rows_;
    if (rows_) {
        // The row's own text, compact, read in place.
        Result<JsonView> row = JsonView::parse(std::exchange(out_.text, std::string()));
        if (!row) return std::move(row).take_error();
        return rows_(row->root(), count_);
    }
    return out_.text.size() >= kHandOnBytes ? hand_on() : ok_status();
}

Status JsonMetricsPager::hand_on() { return rows_ ? ok_status() : out_.hand_on(sink_); }

Status JsonMetricsPager::restart_page() {
    page_rows_ = 0;
    if (rows_) {
        out_.text.clear();
        return rows_cut_(count_);
    }
    return out_.cut_back(page_start_, cut_);
}

Status JsonMetricsPager::finish() {
    if (rows_) return ok_status();
    if (layout_ == JsonLayout::PrettyLine) {
        out_.text += count_ > 0 ? "\n  ],\n  \"count\": " : "],\n  \"count\": ";
        out_.text += std::to_string(count_);
        out_.text += "\n}\n";
    } else {
        out_.text += "],\"count\":";
        out_.text += std::to_string(count_);
        out_.text += '}';
    }
    return hand_on();
}

namespace {

// Each page is received into a file and its rows go out as they are read
// from there, before the next page is asked for: memory holds a row at a
// time, however large the pages or many the rows.
template <class Pager>
boost::asio::awaitable<Status> take_pages(const ReadApiClient& client, Json body, Pager& pager) {
    const std::string url = client.metrics_url + "/v1/metrics/query";
    auto page_file = TempFile::create();
    if (!page_file) co_return std::move(page_file).take_error();
    const int page_fd = page_file->fd();
    for (;;) {
        HttpRequest req = read_api_post_request(client, url, body);
        req.response_fd = [page_fd] { return page_fd; };
        Result<HttpResponse> page = co_await read_api_send(client, std::move(req));
        if (!page) co_return page_file_failure(page.error());
        auto next = pager.take_page(page_fd);
        if (!next) co_return std::move(next).take_error();
        if (!*next) co_return ok_status();
        body["continuation"] = std::move(**next);  // appended the first time, replaced in place after
    }
}

}  // namespace

boost::asio::awaitable<Status> query_metrics_into(const ReadApiClient& client, MetricsQuery query, JsonLayout layout,
                                                  const QueryOutput& out) {
    const std::string url = client.metrics_url + "/v1/metrics/query";
    Json body = metrics_query_body(query);
    if (query.format != "json") {
        HttpRequest req = read_api_post_request(client, url, body);
        if (out.fd) req.response_fd = [fd = *out.fd] { return fd; };
        Result<HttpResponse> r = co_await read_api_send(client, std::move(req), "Failed to read response");
        if (!r) co_return std::move(r).take_error();
        if (!out.fd) co_return out.sink(r->body);
        if (out.written) out.written(r->body_size);
        co_return ok_status();
    }

    JsonMetricsPager pager(layout, out.sink, out.cut);
    if (Status s = co_await take_pages(client, std::move(body), pager); !s) co_return s;
    co_return pager.finish();
}

Result<JsonNode> pick_run_summary(JsonNode reply, std::string_view run_id) {
    if (const JsonNode entry = reply.find(run_id)) return entry;
    return Error::msg(fmt::format("Metrics summary response did not include run '{}'", run_id));
}

boost::asio::awaitable<Result<JsonView>> get_metric_summary(const ReadApiClient& client, std::string run_id) {
    Json body = Json::object();
    body["run_ids"] = Json::array({run_id});
    co_return co_await read_api_post_view(client, client.metrics_url + "/v1/metrics/summary", body);
}

Result<std::uint64_t> current_step_from_run(JsonNode summary) {
    for (const char* key : {"query_current_step", "queryCurrentStep", "current_step", "currentStep"}) {
        const JsonNode step = summary.find(key);
        if (step.is_number_unsigned()) return step.as_u64();
    }
    return Error::msg("Run response did not include query_current_step/queryCurrentStep/current_step/currentStep");
}

boost::asio::awaitable<Result<std::string>> parse_resolution(const ReadApiClient& client, std::string run_id,
                                                             std::optional<std::string> resolution) {
    std::string requested = resolution.value_or("auto");
    if (requested == "raw" || requested == "bucketed") co_return requested;
    if (requested != "auto") {
        co_return Error::msg(
            fmt::format("Invalid resolution '{}'. Expected 'auto', 'raw', or 'bucketed'", requested));
    }
    Result<JsonView> reply = co_await get_metric_summary(client, run_id);
    if (!reply) co_return std::move(reply).take_error();
    Result<JsonNode> summary = pick_run_summary(reply->root(), run_id);
    if (!summary) co_return std::move(summary).take_error();
    auto step = current_step_from_run(*summary);
    if (!step) co_return std::move(step).take_error();
    co_return std::string(*step <= kRawResolutionMaxStep ? "raw" : "bucketed");
}

JsonNode MetricPoint::find(std::string_view name) const {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) return members[i];
    }
    return {};
}

MetricPointPager::MetricPointPager(std::string head, MetricPointRender render, QueryBytesSink sink,
                                   QueryBytesCut cut)
    : render_(std::move(render)),
      sink_(std::move(sink)),
      cut_(std::move(cut)),
      rows_([this](JsonNode row, std::size_t page_start) { return take_row(row, page_start); },
            [this](std::size_t count) { return cut_rows(count); }),
      out_{std::move(head)} {}

Result<std::optional<std::string>> MetricPointPager::take_page(int fd) {
    auto next = rows_.take_page(fd);
    if (!next) return next;
    if (Status s = out_.hand_on(sink_); !s) return std::move(s).take_error();
    return next;
}

Result<std::size_t> MetricPointPager::finish() {
    if (non_object_) return Error::msg("Metrics query response contained a non-object row");
    if (Status s = out_.hand_on(sink_); !s) return std::move(s).take_error();
    return points_;
}

Status MetricPointPager::take_row(JsonNode row, std::size_t page_start) {
    // The first point of a page: where a cut of the page goes back to.
    if (!page_mark_ || page_mark_->first != page_start) page_mark_.emplace(page_start, out_.size());
    MetricPoint point;
    if (row.is_object()) {
        for (std::size_t i = 0; i < MetricPoint::kNames.size(); ++i) {
            point.members[i] = row.find(MetricPoint::kNames[i]);
        }
    } else if (!non_object_) {
        non_object_ = points_;
    }
    const QueryBytesSink emit = [this](std::string_view piece) { return this->emit(piece); };
    if (Status s = render_(point, points_, emit); !s) return s;
    ++points_;
    return ok_status();
}

Status MetricPointPager::cut_rows(std::size_t count) {
    if (non_object_ && *non_object_ >= count) non_object_.reset();
    if (points_ <= count) return ok_status();
    points_ = count;
    // Points of this page were taken, so the mark is this page's.
    return out_.cut_back(page_mark_->second, cut_);
}

Status MetricPointPager::emit(std::string_view piece) {
    out_.text.append(piece);
    return out_.text.size() >= kHandOnBytes ? out_.hand_on(sink_) : ok_status();
}

boost::asio::awaitable<Status> query_metric_points(const ReadApiClient& client, std::string run_id,
                                                   std::string metric, std::string resolution,
                                                   std::optional<std::uint64_t> after_step,
                                                   std::optional<std::uint64_t> limit, MetricPointPager& pager) {
    MetricsQuery query;
    query.runs = {std::move(run_id)};
    query.format = "json";
    query.metrics = std::vector<std::string>{std::move(metric)};
    query.resolution = std::move(resolution);
    query.after_step = after_step;
    query.limit = limit;
    co_return co_await take_pages(client, metrics_query_body(query), pager);
}

}  // namespace velmora
