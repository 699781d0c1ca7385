// Feeds arbitrary bytes to the readers of the ingest service's replies: the
// init and write replies, the key check, a presign, a cleanup, and the
// resume reply applied to a run state. None may crash; a reply that reads
// must hand over exactly the members its JSON holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/verify_key.hpp"
#include "cloud/ingest_replies.hpp"
#include "cloud/write_gate.hpp"
#include "common/json_read.hpp"
#include "reporter/registration.hpp"

using namespace velmora;

namespace {

// The member `name` of an object, or null.
Json member(const Result<Json>& reply, const char* name) {
    if (!reply.ok() || !reply->is_object()) return Json();
    auto it = reply->find(name);
    return it == reply->end() ? Json() : *it;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Result<Json> reply = parse_json(text);

    if (auto init = decode_init_run_response(text)) {
        check(reply.ok() && reply->is_object());
        check(member(reply, "ok") == init->ok && member(reply, "generation") == init->generation);
        check(member(reply, "externalId") == init->external_id && member(reply, "storageKey") == init->storage_key);
    }
    if (auto write = decode_ingest_write_response(text)) {
        check(member(reply, "ok") == write->ok);
        check(write->snapshot_ok ? member(reply, "snapshot_ok") == *write->snapshot_ok
                                 : member(reply, "snapshot_ok").is_null());
    }
    if (auto key = decode_verify_key_response(text)) {
        check(key->org_name ? member(reply, "orgName") == *key->org_name : member(reply, "orgName").is_null());
    }

    HttpResponse response;
    response.status = 200;
    response.body = std::string(text);
    if (auto deleted = parse_cleanup_response(response)) check(member(reply, "deleted") == *deleted);

    if (!reply.ok()) return 0;
    if (auto presigned = parse_presign_response(*reply)) {
        check(member(reply, "put_url") == presigned->put_url && member(reply, "s3_key") == presigned->s3_key);
    }
    auto generation = parse_resume_generation(*reply, "r1");
    auto storage_key = parse_resume_storage_key(*reply, "r1");
    if (generation && storage_key) {
        RunState state;
        apply_resume_reply(state, *reply, *generation, *storage_key);
        check(state.registration.storage_key() == *storage_key && state.registration.generation() == *generation);
    }
    if (reply->is_object())
        for (const auto& [name, value] : reply->items()) (void)resume_step(value);
    return 0;
}
