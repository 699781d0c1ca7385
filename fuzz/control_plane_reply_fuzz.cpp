// Feeds arbitrary bytes to the readers of the control plane's replies
// (claim, heartbeat, lookup, and the any-JSON reply of the other actions).
// None may crash, the same bytes must give the same answer twice, and a
// failure text must never quote a string value of the reply: the claim
// reply carries the W&B key. Values holding a "#" (no fixed text of the
// readers does) and at least 12 bytes long are the ones looked for. The
// replies, read in place, are taken or refused as the JSON library's parser
// takes or refuses them, with the same value, and a refusal says what the
// library's parser says, without its excerpt of the reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_read.hpp"
#include "import_job/records.hpp"

using namespace velmora;

namespace {

void collect_marked_strings(const Json& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.size() >= 12 && s.find('#') != std::string::npos) out.push_back(s);
    } else if (v.is_array() || v.is_object()) {
        for (const auto& item : v) collect_marked_strings(item, out);
    }
}

template <class T>
void check(Result<T> (*decode)(std::string_view), std::string_view text, const std::vector<std::string>& secrets) {
    Result<T> a = decode(text);
    Result<T> b = decode(text);
    if (a.ok() != b.ok()) std::abort();
    if (a.ok()) return;
    const std::string shown = a.error().display();
    if (shown != b.error().display()) std::abort();
    for (const auto& s : secrets)
        if (shown.find(s) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> secrets;
    if (auto json = parse_json(text); json.ok()) collect_marked_strings(*json, secrets);
    check(&decode_claim_response, text, secrets);
    check(&decode_heartbeat_response, text, secrets);
    check(&decode_existing_run_lookup, text, secrets);
    check(&decode_any_reply, text, secrets);
    auto library = parse_json(text);
    auto any = decode_any_reply(text);
    if (text.find('\0') == std::string_view::npos) {
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (any.ok() != (library.ok() && !blank)) std::abort();
        if (any.ok() && any->root().dump(0) != json_compact(*library)) std::abort();
        if (!any.ok() && any.error().display().find("last read") != std::string::npos) std::abort();
    }
    if (auto runs = decode_existing_run_lookup(text); runs.ok()) {
        for (const auto& r : *runs)
            if (r && !is_plain_external_id(r->externalId)) std::abort();
    }
    return 0;
}
