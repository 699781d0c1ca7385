// Builds a metric query page from a few bytes and reads it with the pager:
// a member passed over of up to 256 KiB (a string, a member name, a number
// or one nested up to 4095 levels), a row of up to 128 KiB, a continuation
// token of up to 128 KiB, and the rest of the input as the page's tail. The
// pager must take the page exactly when it is JSON within the bounds (2048
// levels, a row of 64 KiB, a number of 1 KiB, a token of 64 KiB), and then
// give the rows the library's tree of the page gives; a page that is no
// JSON (a NUL byte anywhere included) fails in the library's words.
//
// Bytes: 0 the member's kind, 1-2 its length (x 4), 3-4 the row's length
// (x 2), 5-6 the token's length (x 2, 0: none), the rest appended after the
// data array, before the page closes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/metric_queries.hpp"
#include "json/json_read.hpp"
#include "files/temp_file.hpp"

using namespace velmora;

namespace {

std::size_t two_bytes(const uint8_t* at) { return (std::size_t(at[0]) << 8) | at[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const unsigned kind = data[0] % 4;
    const std::size_t member = two_bytes(data + 1) * 4;
    const std::size_t row = two_bytes(data + 3) * 2;
    const std::size_t token = two_bytes(data + 5) * 2;
    const std::string_view tail(reinterpret_cast<const char*>(data) + 7, size - 7);

    std::string page = "{";
    bool within = true;
    switch (kind) {
        case 0: page += "\"x\":\"" + std::string(member, 'x') + "\","; break;
        case 1: page += "\"" + std::string(member, 'k') + "\":1,"; break;
        case 2:
            page += "\"x\":" + std::string(member + 1, '7') + ",";
            within = member + 1 <= 1024;
            break;
        default: {
            const std::size_t levels = member % 4096;
            page += "\"x\":" + std::string(levels, '[') + "\"deep\"" + std::string(levels, ']') + ",";
            within = levels + 1 <= std::size_t(kMaxJsonNesting);
        }
    }
    // A row of exactly `row` + 2 bytes: a string of `row` bytes.
    page += "\"data\":[1,\"" + std::string(row, 'r') + "\",2]";
    within = within && row + 2 <= 64 * 1024;
    if (token > 0) {
        page += ",\"continuation\":\"" + std::string(token, 't') + "\"";
        within = within && token <= kMaxPageTokenBytes;
    }
    page.append(tail);
    page += "}";

    auto file = TempFile::create();
    if (!file || !file->append(page)) std::abort();
    std::string document;
    JsonMetricsPager pager(
        JsonLayout::Compact,
        [&document](std::string_view piece) {
            document.append(piece);
            return ok_status();
        },
        [&document](std::uint64_t cut) {
            document.resize(std::size_t(cut));
            return ok_status();
        });
    auto next = pager.take_page(file->fd());
    auto tree = parse_json(page);
    if (!tree) {
        // Not JSON: refused, whatever else it holds, in the library's words
        // unless a bound of the pager's came first.
        if (next) std::abort();
        const std::string shown = next.error().display();
        if (shown != "Invalid JSON response: " + tree.error().display() &&
            !shown.starts_with("Invalid JSON metrics response: "))
            std::abort();
        return 0;
    }
    if (!within) {
        if (next) std::abort();
        return 0;
    }
    // Within the bounds, the tail may still make it no page, or repeat a
    // member: the tree's answer.
    auto rows = tree->find("data");
    if (rows == tree->end() || !rows->is_array()) {
        if (next) std::abort();
        return 0;
    }
    auto cont = tree->find("continuation");
    const bool token_ok = cont == tree->end() || cont->is_null() ||
                          (cont->is_string() && cont->get_ref<const std::string&>().size() <= kMaxPageTokenBytes);
    if (!token_ok || (rows->empty() && cont != tree->end() && cont->is_string())) {
        if (next) std::abort();
        return 0;
    }
    // The tail may hold rows or numbers of its own past a bound.
    if (!next) {
        if (tail.size() + 64 <= 1024) std::abort();
        return 0;
    }
    if (!pager.finish()) std::abort();
    Json expected = Json::object();
    expected["data"] = *rows;
    expected["count"] = rows->size();
    if (document != json_compact(expected)) std::abort();
    return 0;
}
