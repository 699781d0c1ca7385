// Builds JSON nested deep from a few bytes and feeds it to every reader of
// JSON from outside the process, each in the reply it reads: a read
// service's listing, an ingest reply, a control-plane claim, a Convex
// transition, W&B's GraphQL data (also as the JSON text W&B puts in a
// string), an exported run's file. The first two bytes give the depth
// (0..4399, so that the 2048-level cap is within reach of a short input);
// each further byte gives one level's shape, cycled: bit 0 object or array,
// bit 1 a value before the deep one, bit 2 one after it (the member that
// made ordered_json copy what came before), bits 3-5 the key. A reader must
// read the reply when it nests at most 2048 levels, and fail with the
// nesting error when it nests deeper; whatever reads must render.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/get_output.hpp"
#include "cli/verify_key.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/read_api.hpp"
#include "json/json_read.hpp"
#include "export_wandb/replies.hpp"
#include "fuzz_temp_file.hpp"
#include "import_job/history_transfer.hpp"
#include "import_job/records.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/import_command.hpp"
#include "import_wandb/media.hpp"
#include "import_wandb/run_metadata.hpp"
#include "watch/agent_run.hpp"
#include "watch/convex_protocol.hpp"

using namespace velmora;

namespace {

const std::string kRefused = "JSON nested deeper than 2048 levels";

// The value `levels` deep, shaped level by level by `shape`.
std::string nested(int levels, std::string_view shape) {
    static const char* const kKeys[] = {"data", "config", "value", "k", "_wandb", "m", "history", "result"};
    std::string text;
    std::vector<const char*> close;
    close.reserve(static_cast<std::size_t>(levels));
    for (int i = 0; i < levels; ++i) {
        const auto s = shape.empty() ? 0u : static_cast<unsigned char>(shape[static_cast<std::size_t>(i) % shape.size()]);
        const bool object = s & 1, before = s & 2, after = s & 4;
        if (object) {
            text += before ? "{\"b\":0,\"" : "{\"";
            text += kKeys[(s >> 3) & 7];
            text += "\":";
            close.push_back(after ? ",\"z\":2}" : "}");
        } else {
            text += before ? "[0," : "[";
            close.push_back(after ? ",2]" : "]");
        }
    }
    text += "1";
    for (auto it = close.rbegin(); it != close.rend(); ++it) text += *it;
    return text;
}

// How deep `text` nests; the texts built here hold no bracket in a string.
int nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// A reader's answer to `text`: read when it nests within the cap, the
// nesting error otherwise.
template <class T>
void expect(const Result<T>& answer, std::string_view text) {
    if (nesting(text) <= kMaxJsonNesting) {
        if (!answer.ok()) std::abort();
    } else if (answer.ok() || answer.error().display().find(kRefused) == std::string::npos) {
        std::abort();
    }
}

void render(JsonNode reply) {
    (void)reply.write_chunks(2, [](std::string_view) { return ok_status(); });
    (void)render_projects(reply);
    (void)render_runs(reply);
    (void)render_run(reply, "r1");
    (void)describe_run_stop(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int levels = ((data[0] << 8) | data[1]) % 4400;
    const std::string deep = nested(levels, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    const std::string as_string = json_compact(Json(deep));  // the JSON text in a JSON string

    expect(parse_json(deep), deep);

    const std::string listing = "{\"data\":[{\"id\":\"r1\",\"config\":" + deep + "}],\"has_more\":false}";
    auto reply = decode_read_api_view(listing);
    expect(reply, listing);
    if (reply) render(reply->root());
    auto whole = decode_read_api_view(deep);
    if (whole) render(whole->root());

    const std::string init =
        "{\"ok\":true,\"generation\":1,\"externalId\":\"e1\",\"storageKey\":\"sk\",\"x\":" + deep + ",\"y\":1}";
    expect(decode_init_run_response(init), init);
    expect(decode_ingest_write_response(init), init);
    const std::string key_check = "{\"ok\":true,\"orgName\":\"o\",\"orgId\":\"i\",\"x\":" + deep + "}";
    expect(decode_verify_key_response(key_check), key_check);
    expect(decode_import_verify_reply(key_check), key_check);
    const std::string resume = "{\"runId\":\"r1\",\"generation\":2,\"storageKey\":\"sk\",\"config\":" + deep + "}";
    expect(parse_json(resume), resume);  // read whole, then as the ingest reply target reads it

    const std::string claim =
        "{\"job\":{\"id\":\"j\",\"config\":{\"entity\":\"E\",\"projects\":[\"P\"],\"includeMedia\":false,"
        "\"maxRunConcurrency\":1,\"extra\":" + deep + "}},\"connection\":{\"wandb_api_key\":\"k\","
        "\"wandb_base_url\":\"http://127.0.0.1:1\",\"wandb_entity\":\"E\"},\"zz\":" + deep +
        ",\"ingest_base_url\":\"http://127.0.0.1:1\",\"org_id\":\"o\"}";
    expect(decode_claim_response(claim), claim);
    expect(decode_any_reply(claim), claim);

    TransitionChunks chunks;
    const std::string transition =
        "{\"type\":\"Transition\",\"startVersion\":{\"querySet\":0,\"ts\":\"AAAAAAAAAAA=\",\"identity\":0},"
        "\"endVersion\":{\"querySet\":1,\"ts\":\"AgAAAAAAAAA=\",\"identity\":0},\"modifications\":[{\"type\":"
        "\"QueryUpdated\",\"queryId\":0,\"value\":[{\"externalId\":\"r1\",\"tags\":" + deep + "}],\"logLines\":[],"
        "\"journal\":null}]}";
    auto message = decode_convex_server_message(transition, chunks);
    expect(message, transition);
    if (message)
        for (const auto& update : message->updates) (void)read_agent_runs(update.result.value);

    const std::string runs_page = "{\"project\":{\"runs\":{\"edges\":[{\"cursor\":\"r0\",\"node\":{\"id\":\"n\","
                                  "\"name\":\"a\",\"state\":\"finished\",\"config\":" + as_string +
                                  ",\"summaryMetrics\":" + as_string + ",\"x\":" + deep +
                                  "}}],\"pageInfo\":{\"hasNextPage\":false}}}}";
    auto page = JsonView::parse(runs_page);
    expect(page, runs_page);
    if (page) (void)read_wandb_runs_page(page->root(), std::nullopt);
    const std::string history = "{\"project\":{\"run\":{\"history\":[" + as_string + "]}}}";
    auto rows = JsonView::parse(history);
    if (!rows) std::abort();  // the deep text is a string here
    auto decoded = decode_live_history_page(rows->root());
    expect(decoded, deep);
    if (decoded) {
        HistoryMediaIndex index;
        merge_history_media_entries(index, index_media_captions(*decoded));
        (void)history_rows_to_points("run", *decoded);
    }

    static const auto file = fuzzing::scratch_path("nesting.json");
    fuzzing::write_scratch(file, reinterpret_cast<const uint8_t*>(deep.data()), deep.size());
    static const HeldFolder folder = *HeldFolder::open(file.parent_path());
    auto read = read_run_folder_json(folder, file.filename().string());
    if (!read || read->has_value() != (nesting(deep) <= kMaxJsonNesting)) std::abort();
    return 0;
}
