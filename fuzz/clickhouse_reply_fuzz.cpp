// Feeds arbitrary ClickHouse replies (a status and a body) to the request
// loop's reading of them, the row check's reply and the key check's reply
// to their decoders: all come from servers outside our control. A message must carry at most 300
// bytes of the body without its final line ends, cut on a character boundary
// (then the count of the bytes left out), and only 5xx, 429 or the overload
// markers may be retried.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "basics/text.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/import_command.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (data[0] | (data[1] << 8)) % 500;
    const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
    // The loop reads bodies as text: invalid UTF-8 already replaced.
    const std::string text = utf8_lossy(raw);

    const std::string prefix = "ClickHouse insert into `datapoints_raw`";
    ClickHouseReply reply = classify_clickhouse_reply(prefix, status, text);
    if (reply.success != (status >= 200 && status < 300)) std::abort();
    if (!reply.success) {
        const std::string head = prefix + " error " + status_text(status) + ": ";
        if (!reply.message.starts_with(head)) std::abort();
        std::string_view cut = std::string_view(reply.message).substr(head.size());
        // The line ends that close the body are no part of what it says.
        std::string_view said = text;
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
        // A longer body is cut, and the bytes left out are counted after it.
        if (said.size() > 300) {
            const std::size_t note = cut.rfind("\u2026 (");
            if (note == std::string_view::npos || !cut.ends_with(" more bytes)")) std::abort();
            cut = cut.substr(0, note);
        }
        if (cut.size() > 300 || !said.starts_with(cut) || !is_valid_utf8(cut)) std::abort();
        const bool retryable = status == 429 || (status >= 500 && status <= 599) ||
                               text.find("MEMORY_LIMIT_EXCEEDED") != std::string::npos ||
                               text.find("OvercommitTracker") != std::string::npos ||
                               text.find("TOO_MANY_SIMULTANEOUS_QUERIES") != std::string::npos;
        if (reply.retry.has_value() != retryable) std::abort();
    }

    // A row check reads only one exact count: anything else is an error,
    // never "no rows", and its message shows the reply's first bytes at most.
    auto presence = parse_clickhouse_presence_reply(raw);
    if (presence.ok() && raw != "0" && raw != "0\n" && raw != "1" && raw != "1\n") std::abort();
    if (presence.ok() && *presence != raw.starts_with('1')) std::abort();

    // A key check succeeds only on a reply that says ok and names the org.
    auto org = decode_import_verify_reply(raw);
    if (org.ok() && (raw.find("\"ok\"") == std::string_view::npos || raw.find("\"orgId\"") == std::string_view::npos))
        std::abort();
    return 0;
}
