// Feeds arbitrary bytes to everything that reads a reply of the read
// services: the JSON decoder, every listing, the summary decoder, and the
// pager (the input cut at NUL bytes into pages, each read
// from a file). The pager must answer as the pages read into trees would,
// its document must be theirs as the JSON writer lays it out, and must read
// back as {"data": [...], "count": N}.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "cli/get_output.hpp"
#include "cloud/metric_queries.hpp"
#include "json/json_read.hpp"
#include "secrets/secret_redaction.hpp"
#include "files/temp_file.hpp"

using namespace velmora;

namespace {

// A listing printed as it is made must be the listing kept whole, in
// pieces no larger than a chunk and a row.
template <class Reply>
void same_as_made(const std::function<Printed(Reply, const PrintedEmit&)>& render, Reply v) {
    const Printed whole = render(v, {});
    std::string streamed;
    Printed rest = render(v, [&streamed](std::string_view piece) {
        if (piece.size() > kJsonChunkBytes + 16384) std::abort();
        streamed.append(piece);
        return ok_status();
    });
    if (!rest.handed.ok() || rest.out.size() > kJsonChunkBytes + 16384) std::abort();
    if (streamed + rest.out != whole.out || rest.err != whole.err) std::abort();
}

using ViewRender = std::function<Printed(JsonNode, const PrintedEmit&)>;

// The listings read the reply in place: it must print what its tree prints.
void render_view(JsonNode n, const Json& v) {
    if (n.dump(2) != json_pretty(v) || n.dump(0) != json_compact(v)) std::abort();
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_projects(r, to); }), n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_project(r, "p", to); }),
                           n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_runs(r, to); }), n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_run(r, "r", to); }), n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_files(r, "r", to); }),
                           n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_media(r, "r", to); }),
                           n);
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_assets(r, to); }), n);
    (void)describe_run_stop(n);
}

// The metric summary reads the reply in place too.
void render_summary(JsonNode n) {
    same_as_made<JsonNode>(ViewRender([](JsonNode r, const PrintedEmit& to) { return render_metric_summary(r, "r", to); }),
                           n);
    if (auto entry = pick_run_summary(n, "r1")) {
        (void)current_step_from_run(*entry);
        (void)render_metric_summary(*entry, "r1");
    }
}

// The library's reading of a reply, worded as the read API words a refusal.
Result<Json> tree_reply(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return Error::msg("Invalid JSON response: " + value.error().display());
    return value;
}

// The reply nested inside `levels` members, each beside another: a few
// bytes of input make a pretty form of megabytes. The deep member goes in
// last, as an ordered object copies its members when it grows.
Json nested_in(const Json& v, int levels) {
    Json out = v;
    for (int i = 0; i < levels; ++i) {
        Json level = Json::object();
        level["z"] = i;
        level["k"] = std::move(out);
        out = std::move(level);
    }
    return out;
}

// The pages as trees: their rows gathered, the pager's answers given.
class TreePager {
public:
    Result<std::optional<std::string>> take_page(std::string_view text) {
        auto page = tree_reply(text);
        if (!page) return std::move(page).take_error();
        auto data = page->is_object() ? page->find("data") : page->end();
        if (!page->is_object() || data == page->end() || !data->is_array())
            return Error::msg("Invalid JSON metrics response: missing data array");
        std::optional<std::string> token;
        auto cont = page->find("continuation");
        if (cont != page->end() && !cont->is_null()) {
            if (!cont->is_string()) return Error::msg("Invalid JSON metrics response: continuation must be a string");
            token = cont->get<std::string>();
        }
        if (token && (data->empty() || !seen_.insert(*token).second)) {
            return Error::msg("Invalid JSON metrics response: pagination did not advance for continuation " +
                              quoted_outside_text(*token));
        }
        for (const auto& row : *data) rows_.push_back(row);
        return token;
    }
    std::string document(JsonLayout layout) const {
        Json doc = Json::object();
        doc["data"] = rows_;
        doc["count"] = rows_.size();
        return layout == JsonLayout::PrettyLine ? json_pretty(doc) + "\n" : json_compact(doc);
    }

private:
    Json rows_ = Json::array();
    std::set<std::string> seen_;
};

// Whether the text opens more than kMaxJsonNesting containers at once
// before anything in it fails to read, and the most it holds open.
class Depth : public nlohmann::json_sax<Json> {
public:
    int depth = 0;
    int deepest = 0;
    bool too_deep = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return --depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t&) override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open() {
        deepest = std::max(deepest, ++depth);
        too_deep = depth > kMaxJsonNesting;
        return !too_deep;
    }
};

bool nests_too_deep(std::string_view text) {
    Depth depth;
    (void)Json::sax_parse(text.begin(), text.end(), &depth);
    return depth.too_deep;
}

// How many arrays and objects a text that reads holds open at once.
int own_depth(std::string_view text) {
    Depth depth;
    (void)Json::sax_parse(text.begin(), text.end(), &depth);
    return depth.deepest;
}

// The pager's own bounds, which the trees do not know, in their own words.
bool past_pager_bound(const Error& error) {
    const std::string shown = error.display();
    for (const char* bound : {"a row longer than 65536 bytes", "a number longer than 1024 bytes",
                              "continuation longer than 65536 bytes"}) {
        if (shown == std::string("Invalid JSON metrics response: ") + bound) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto view = decode_read_api_view(std::string(text));
    auto reply = tree_reply(text);
    // The view takes what the tree takes, and refuses in its words.
    if (view.ok() != reply.ok()) std::abort();
    if (!reply && view.error().display() != reply.error().display()) std::abort();
    if (reply) {
        render_summary(view->root());
        render_view(view->root(), *reply);
        // Within the reader's bound, counting the reply's own depth.
        const int levels = std::min(int(data[0] % 64) * 32, kMaxJsonNesting - own_depth(text));
        if (levels > 0) {
            const Json deep = nested_in(*reply, levels);
            auto deep_view = JsonView::parse(json_compact(deep));
            if (!deep_view) std::abort();
            same_as_made<JsonNode>(
                ViewRender([](JsonNode r, const PrintedEmit& to) { return render_projects(r, to); }),
                deep_view->root());
        }
    }

    for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::PrettyLine}) {
        std::string document;
        JsonMetricsPager pager(
            layout,
            [&document](std::string_view piece) {
                document.append(piece);
                return ok_status();
            },
            [&document](std::uint64_t size) {
                if (size > document.size()) std::abort();
                document.resize(std::size_t(size));
                return ok_status();
            });
        TreePager trees;
        std::size_t from = 0;
        bool done = false;
        while (!done && from <= text.size()) {
            std::size_t cut = text.find('\0', from);
            std::string_view page =
                text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
            from = cut == std::string_view::npos ? text.size() + 1 : cut + 1;
            auto file = TempFile::create();
            if (!file || !file->append(page)) std::abort();
            auto next = pager.take_page(file->fd());
            if (!next && next.error().display().ends_with("nested deeper than 2048 levels")) {
                if (!nests_too_deep(page)) std::abort();
                return 0;
            }
            if (nests_too_deep(page)) std::abort();
            // The pager's own bounds, which the trees do not know: only a
            // page past a kilobyte can reach one.
            if (!next && past_pager_bound(next.error())) {
                if (page.size() <= 1024) std::abort();
                return 0;
            }
            auto expected = trees.take_page(page);
            if (next.ok() != expected.ok()) std::abort();
            if (!next) {
                if (next.error().display() != expected.error().display()) std::abort();
                return 0;
            }
            if (*next != *expected) std::abort();
            done = !next->has_value();
        }
        const std::size_t rows = pager.row_count();
        if (!pager.finish()) std::abort();
        if (document != trees.document(layout)) std::abort();
        auto again = parse_json(document);
        if (!again || !again->is_object() || (*again)["count"] != rows) std::abort();
        if (!(*again)["data"].is_array() || (*again)["data"].size() != rows) std::abort();
    }
    return 0;
}
