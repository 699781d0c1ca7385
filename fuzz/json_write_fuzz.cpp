// Escapes arbitrary bytes as a JSON string and reads the text back with the
// strict JSON reader: it must parse, and give the bytes with each invalid
// UTF-8 byte replaced by U+FFFD as the writer replaces it, with no DEL, C1
// control nor any character visible_text escapes left raw. The same bytes are
// also escaped after a plain run that ends a few bytes short of the
// escaper's buffer, so that every input meets the buffer's end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_escape.hpp"
#include "json/json_read.hpp"
#include "json/json_write.hpp"
#include "basics/text.hpp"
#include "basics/visible_text.hpp"

using namespace velmora;

namespace {

std::string replaced_as_written(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) append_utf8(out, next_utf8_scalar(text, i));
    return out;
}

void check(std::string_view text) {
    std::string literal;
    append_json_string(literal, text);
    auto back = parse_json(literal);
    if (!back.ok() || !back->is_string()) std::abort();
    if (back->get_ref<const std::string&>() != replaced_as_written(text)) std::abort();

    // Nothing a terminal would act on, nor a character that hides text,
    // goes out raw.
    for (std::size_t i = 0; i < literal.size();) {
        const char32_t c = next_utf8_scalar(literal, i);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || is_hidden_scalar(c))
            std::abort();
    }

    std::string contents;
    append_json_string_contents(contents, text);
    if (literal != '"' + contents + '"') std::abort();
    if (json_string_plain(text) && contents != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    // The escaper's buffer holds 4096 bytes; the lead puts the input's first
    // byte anywhere in the last 24 of them.
    const std::size_t lead = 4072 + (size ? data[0] % 24 : 0);
    check(std::string(lead, 'a') + std::string(text));
    return 0;
}
