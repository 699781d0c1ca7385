#include "cloud/metric_queries.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "common/json_pull.hpp"
#include "common/json_read.hpp"
#include "common/secret_redaction.hpp"
#include "common/temp_file.hpp"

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

namespace {

void newline(std::string& out, int indent, std::size_t depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

int layout_indent(JsonLayout layout) { return layout == JsonLayout::PrettyLine ? 2 : 0; }

// Rows gather in memory up to this much before they are handed on.
constexpr std::size_t kHandOnBytes = std::size_t(1) << 20;

// The bytes of a file from its start, read a piece at a time and handed to
// the JSON reader a piece at a time, or to the library's parser one by one
// through an iterator, which keeps its place in the piece itself: the
// reader's loop costs what it costs over memory.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        explicit Iterator(FileBytes* from) : from_(from) { from_->fill(at_, end_); }
        const char& operator*() const { return *at_; }
        Iterator& operator++() {
            if (++at_ == end_) from_->fill(at_, end_);
            return *this;
        }
        bool operator==(const Iterator& other) const { return (at_ == end_) == (other.at_ == other.end_); }

    private:
        FileBytes* from_ = nullptr;
        const char* at_ = nullptr;
        const char* end_ = nullptr;
    };

    // Only one iterator reads: the one begin() gives; or, instead, pieces
    // one after the other.
    Iterator begin() { return Iterator(this); }
    std::string_view next_piece() {
        const char* at = nullptr;
        const char* end = nullptr;
        fill(at, end);
        return {at, std::size_t(end - at)};
    }
    Iterator end() { return Iterator(); }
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

// The words parse_json has for the same text: the parser's own after its
// bracketed code, quoting what it last read; a number out of range as its
// exception says it. Outside text either way: bounded, its credentials
// taken out.
std::string parse_failure_text(const nlohmann::detail::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::detail::parse_error*>(&e)) return json_parse_error_text(*parse);
    return quoted_outside_text(e.what());
}

// Finds nothing but the first failure, for its words: the pull reader
// found the page is no JSON and says nothing of why.
class FailureOnly : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> failure;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool end_array() override { return true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        failure = parse_failure_text(e);
        return false;
    }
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

}  // namespace

// Reads one metrics page and writes its rows into the pager's text as they
// are read, laid out exactly as the JSON writer lays out the rows of the
// page's tree (append_json at depth 2), without building the page. What
// the tree would make of the page holds: of a member repeated in the page
// its last value counts (a later "data" replaces the rows of an earlier
// one), a member name repeated in a row keeps its first place and its last
// value. The fast way writes each row as it is read and stops at such a
// name; the page is then read again with each row built as a tree and
// written from it, which costs a row's tree at a time. Nesting deeper than
// kMaxJsonNesting stops the reading, and so does a row longer than
// kMaxRowBytes, a number longer than kMaxNumberBytes or a token longer than
// kMaxPageTokenBytes: only the rows and the token are held, and a member
// passed over is read without being kept.
class JsonMetricsPager::PageReader {
public:
    enum class Stop { None, Syntax, TooDeep, Repeated, Output, RowTooLong, NumberTooLong, TokenTooLong };
    enum class Token { Absent, Null, String, Other };

    PageReader(JsonMetricsPager& pager, bool trees, const JsonPull& pull)
        : pager_(pager), out_(pager.text_), indent_(layout_indent(pager.layout_)), trees_(trees), pull_(pull) {}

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
            case Role::Skipped: return 0;
            case Role::Data:
            case Role::Shown:
            case Role::Built: return kMaxRowBytes + 1;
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
            case Event::String: {
                std::string v = pull_.text();
                go = string(std::move(v));
                break;
            }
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
    bool string(std::string v) {
        if (!frames_.empty() && frames_.back().role == Role::Page && member_ == Member::Continuation &&
            pull_.cut()) {
            stop = Stop::TokenTooLong;
            return false;
        }
        return scalar(std::move(v));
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
        try {
            const Json v = Json::parse(text);
            if (v.is_number_unsigned()) return scalar(v.get<std::uint64_t>());
            if (v.is_number_integer()) return scalar(v.get<std::int64_t>());
            return scalar(v.get<double>());
        } catch (const nlohmann::detail::exception& e) {
            stop = Stop::Syntax;
            syntax_error = parse_failure_text(e);
            return false;
        }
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
                for (std::size_t i = f.keys_begin; i < keys_used_; ++i) {
                    if (keys_[i] == k) {
                        stop = Stop::Repeated;
                        return false;
                    }
                }
                if (keys_used_ == keys_.size()) keys_.emplace_back();
                keys_[keys_used_++].assign(k);
                separate(f);
                append_json_string(out_, k);
                out_ += indent_ > 0 ? ": " : ":";
                return true;
            case Role::Built:
                // As the tree reader does: a repeated name keeps its place.
                element_ = &(*built_.back())[k];
                return true;
            case Role::Skipped:
            case Role::Data: break;
        }
        return true;
    }
    enum class Member { Data, Continuation, Other };
    // What a container is to the page: the page itself, one not shown (a
    // member but "data", or inside a page that is no object), the data
    // array, or inside a row, written as read or built as a tree.
    enum class Role { Page, Skipped, Data, Shown, Built };
    struct Frame {
        Role role;
        bool object;
        bool empty;              // nothing shown inside yet
        std::size_t keys_begin;  // its member names in keys_, when shown
    };

    template <class T>
    bool scalar(T&& v) {
        if (frames_.empty()) return true;  // a page that is no object
        switch (frames_.back().role) {
            case Role::Skipped: return true;
            case Role::Page: return member_value<T>(v);
            case Role::Data:
                begin_row();
                write_scalar(out_, v);
                return end_row();
            case Role::Shown:
                if (!frames_.back().object) separate(frames_.back());
                write_scalar(out_, v);
                return true;
            case Role::Built: add(std::forward<T>(v)); return true;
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
                if (trees_) {
                    built_.push_back(add(object ? Json::object() : Json::array()));
                    return push(Role::Built, object);
                }
                out_ += object ? '{' : '[';
                return push(Role::Shown, object);
            case Role::Shown:
                if (!top.object) separate(top);
                out_ += object ? '{' : '[';
                return push(Role::Shown, object);
            case Role::Built:
                built_.push_back(add(object ? Json::object() : Json::array()));
                return push(Role::Built, object);
        }
        return true;
    }

    bool push(Role role, bool object) {
        frames_.push_back({role, object, true, keys_used_});
        return true;
    }

    bool close() {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (f.role == Role::Shown) {
            keys_used_ = f.keys_begin;
            if (!f.empty && indent_ > 0) newline(out_, indent_, frames_.size());
            out_ += f.object ? '}' : ']';
            return frames_.back().role == Role::Data ? end_row() : true;
        }
        if (f.role == Role::Built) {
            built_.pop_back();
            if (!built_.empty()) return true;
            append_json(out_, row_, indent_, 2);
            row_ = Json();
            return end_row();
        }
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
        if (pager_.rows_) return;  // each row on its own
        if (pager_.count_ + pager_.page_rows_ > 0) out_ += ',';
        if (indent_ > 0) newline(out_, indent_, 2);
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

    // Places a value in the row's tree as the tree reader would, and
    // returns where it went (stable until its container takes another).
    template <class T>
    Json* add(T&& v) {
        if (built_.empty()) {
            row_ = Json(std::forward<T>(v));
            return &row_;
        }
        Json& parent = *built_.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<T>(v));
            return &parent.back();
        }
        *element_ = Json(std::forward<T>(v));
        return element_;
    }

    JsonMetricsPager& pager_;
    std::string& out_;
    int indent_;
    bool trees_;
    const JsonPull& pull_;
    std::optional<std::uint64_t> row_start_;  // of the row being read
    std::vector<Frame> frames_;
    Member member_ = Member::Other;
    std::vector<std::string> keys_;  // member names of the shown objects, reused
    std::size_t keys_used_ = 0;
    Json row_;                  // the row being built, as a tree
    std::vector<Json*> built_;  // its open containers
    Json* element_ = nullptr;   // the member whose value comes next
};

JsonMetricsPager::JsonMetricsPager(JsonLayout layout, QueryBytesSink sink, QueryBytesCut cut)
    : layout_(layout), sink_(std::move(sink)), cut_(std::move(cut)) {
    text_.reserve(kHandOnBytes + 64 * 1024);
    text_ = layout == JsonLayout::PrettyLine ? "{\n  \"data\": [" : "{\"data\":[";
}

JsonMetricsPager::JsonMetricsPager(QueryRowSink rows, QueryRowCut cut)
    : layout_(JsonLayout::Compact), rows_(std::move(rows)), rows_cut_(std::move(cut)) {}

Result<std::optional<std::string>> JsonMetricsPager::take_page(int fd) {
    page_start_ = handed_ + text_.size();
    page_rows_ = 0;
    auto read = read_page(fd, false);
    if (!read) {
        // A member name repeated in a row: the page again, row by row as trees.
        if (Status s = restart_page(); !s) return std::move(s).take_error();
        read = read_page(fd, true);
    }
    Result<std::optional<std::string>> next = std::move(*read);
    if (!next) {
        (void)restart_page();  // the error says what matters
        return next;
    }
    count_ += page_rows_;
    if (Status s = hand_on(); !s) return std::move(s).take_error();
    return next;
}

std::optional<Result<std::optional<std::string>>> JsonMetricsPager::read_page(int fd, bool trees) {
    FileBytes bytes(fd);
    JsonPull pull([&bytes] { return bytes.next_piece(); }, std::size_t(kMaxJsonNesting), kMaxNumberBytes);
    PageReader reader(*this, trees, pull);
    for (;;) {
        pull.keep_next_string(reader.string_cap());
        if (!reader.take(pull.next())) break;
    }
    using Stop = PageReader::Stop;
    auto read_failure = [&bytes] {
        return Error::msg(fmt::format("Failed to read a temporary file in {}: {}", temp_folder().string(),
                                      bytes.error()->display()));
    };
    if (bytes.error()) return read_failure();
    switch (reader.stop) {
        case Stop::Repeated: return std::nullopt;
        case Stop::Output: return Result<std::optional<std::string>>(*reader.output_error);
        case Stop::TooDeep:
            return Error::msg(fmt::format("Invalid JSON response: JSON nested deeper than {} levels", kMaxJsonNesting));
        case Stop::Syntax: {
            if (!reader.syntax_error.empty()) return Error::msg("Invalid JSON response: " + reader.syntax_error);
            // The library's own words for what the pull reader refused.
            FileBytes again(fd);
            FailureOnly failure;
            (void)Json::sax_parse(again.begin(), again.end(), &failure);
            if (again.error()) return read_failure();
            return Error::msg("Invalid JSON response: " + failure.failure.value_or("syntax error"));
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
        // The row's own text, compact: read back, it is the row's tree.
        Result<Json> row = parse_json(text_);
        text_.clear();
        if (!row) return std::move(row).take_error();
        return rows_(std::move(*row));
    }
    return text_.size() >= kHandOnBytes ? hand_on() : ok_status();
}

Status JsonMetricsPager::hand_on() {
    if (text_.empty() || rows_) return ok_status();
    Status s = sink_(text_);
    handed_ += text_.size();
    text_.clear();
    return s;
}

Status JsonMetricsPager::restart_page() {
    page_rows_ = 0;
    if (rows_) {
        text_.clear();
        rows_cut_(count_);
        return ok_status();
    }
    if (page_start_ >= handed_) {
        text_.resize(std::size_t(page_start_ - handed_));
        return ok_status();
    }
    text_.clear();
    handed_ = page_start_;
    return cut_(page_start_);
}

Status JsonMetricsPager::finish() {
    if (rows_) return ok_status();
    if (layout_ == JsonLayout::PrettyLine) {
        text_ += count_ > 0 ? "\n  ],\n  \"count\": " : "],\n  \"count\": ";
        text_ += std::to_string(count_);
        text_ += "\n}\n";
    } else {
        text_ += "],\"count\":";
        text_ += std::to_string(count_);
        text_ += '}';
    }
    return hand_on();
}

namespace {

// Each page is received into a file and its rows go out as they are read
// from there, before the next page is asked for: memory holds a row at a
// time, however large the pages or many the rows.
boost::asio::awaitable<Status> take_pages(const ReadApiClient& client, Json body, JsonMetricsPager& pager) {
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

Result<Json> pick_run_summary(const Json& reply, std::string_view run_id) {
    if (reply.is_object()) {
        auto it = reply.find(std::string(run_id));
        if (it != reply.end()) return *it;
    }
    return Error::msg(fmt::format("Metrics summary response did not include run '{}'", run_id));
}

boost::asio::awaitable<Result<Json>> get_metric_summary(const ReadApiClient& client, std::string run_id) {
    Json body = Json::object();
    body["run_ids"] = Json::array({run_id});
    Result<Json> reply = co_await read_api_post_json(client, client.metrics_url + "/v1/metrics/summary", body);
    if (!reply) co_return std::move(reply).take_error();
    co_return pick_run_summary(*reply, run_id);
}

Result<std::uint64_t> current_step_from_run(const Json& summary) {
    if (summary.is_object()) {
        for (const char* key : {"query_current_step", "queryCurrentStep", "current_step", "currentStep"}) {
            auto it = summary.find(key);
            if (it != summary.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
        }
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
    Result<Json> summary = co_await get_metric_summary(client, std::move(run_id));
    if (!summary) co_return std::move(summary).take_error();
    auto step = current_step_from_run(*summary);
    if (!step) co_return std::move(step).take_error();
    co_return std::string(*step <= kRawResolutionMaxStep ? "raw" : "bucketed");
}

namespace {

// What a series keeps of a row.
Json metric_point(const Json& row) {
    Json point = Json::object();
    if (!row.is_object()) return point;
    for (const char* key : {"step", "value", "wall_time", "min_value", "max_value"}) {
        auto it = row.find(key);
        if (it != row.end()) point[key] = *it;
    }
    return point;
}

}  // namespace

boost::asio::awaitable<Result<Json>> get_metric_series(const ReadApiClient& client, std::string run_id,
                                                       std::string metric, std::optional<std::string> resolution,
                                                       std::optional<std::uint64_t> after_step,
                                                       std::optional<std::uint64_t> limit) {
    Result<std::string> resolved = co_await parse_resolution(client, run_id, std::move(resolution));
    if (!resolved) co_return std::move(resolved).take_error();
    MetricsQuery query;
    query.runs = {run_id};
    query.format = "json";
    query.metrics = std::vector<std::string>{metric};
    query.resolution = *resolved;
    query.after_step = after_step;
    query.limit = limit;
    // The points a row gives are kept, nothing else of it; a row of
    // another kind fails the series once every page is in, as it did when
    // the pages were read whole first.
    Json points = Json::array();
    std::optional<std::size_t> non_object;  // the first such row
    JsonMetricsPager pager(
        [&](Json row) {
            if (!row.is_object() && !non_object) non_object = points.size();
            points.push_back(metric_point(row));
            return ok_status();
        },
        [&](std::size_t count) {
            points.erase(points.begin() + std::ptrdiff_t(count), points.end());
            if (non_object && *non_object >= count) non_object.reset();
        });
    Status taken = co_await take_pages(client, metrics_query_body(query), pager);
    if (!taken) co_return std::move(taken).take_error();
    if (non_object) co_return Error::msg("Metrics query response contained a non-object row");
    Json out = Json::object();
    out["metric"] = metric;
    out["resolution"] = *resolved;
    out["datapoints"] = std::move(points);
    co_return out;
}

Result<Json> decode_metrics_query_rows(const Json& reply, std::string_view metric, std::string_view resolution) {
    auto data = reply.is_object() ? reply.find("data") : reply.end();
    if (!reply.is_object() || data == reply.end() || !data->is_array()) {
        return Error::msg("Metrics query response did not contain a 'data' array");
    }
    Json points = Json::array();
    for (const auto& row : *data) {
        if (!row.is_object()) return Error::msg("Metrics query response contained a non-object row");
        points.push_back(metric_point(row));
    }
    Json out = Json::object();
    out["metric"] = std::string(metric);
    out["resolution"] = std::string(resolution);
    out["datapoints"] = std::move(points);
    return out;
}

}  // namespace velmora
