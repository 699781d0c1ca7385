/*
 * Builds the JSON text of a run registration, posts it to /ingest/init and decodes the reply; a
 * separate call fetches a run's resume data. Live and imported runs share one payload builder and
 * one sender, and differ only in the inputs that their entry points clear beforehand. Nothing is
 * kept between calls: client and inputs are taken by value.
 */
#include "cloud/run_registration.hpp"

#include <fmt/format.h>

#include "cloud/run_config.hpp"

namespace velmora {

namespace {

// An absent or non-string member leaves `body` untouched, so a null hostname yields no
// sys_hostname at all.
void copy_string_member(Json& body, const Json& from, const char* member, const char* as) {
    auto it = from.find(member);
    if (it != from.end() && it->is_string()) body[as] = *it;
}

boost::asio::awaitable<Result<InitRunResponse>> post_init(IngestClient client, std::string body) {
    // Taken before the call below, whose arguments move `client` away in no fixed order.
    std::string url = client.url("/ingest/init");
    Result<HttpResponse> r = co_await post_json_text_with_retry(std::move(client), std::move(url), std::move(body));
    if (!r.ok()) co_return std::move(r).take_error();
    Result<InitRunResponse> reply = decode_init_run_response(std::move(r->body));
    if (!reply.ok())
        co_return Error::msg(fmt::format("Invalid /ingest/init response: {}", decoding_error_text(reply.error())));
    // A reply that arrives and decodes can still refuse the run, so `ok` is checked apart from the
    // transport result.
    if (!reply->ok) co_return Error::msg("/ingest/init returned ok=false");
    co_return std::move(*reply);
}

}  // namespace

std::string build_init_run_payload(const InitRunInputs& in) {
    // The members around the config are written by the library; the config,
    // which may be a service's reply, is set in as the text it already is.
    Json body = Json::object();
    body["run_id"] = in.run_id;
    body["project"] = in.project;
    body["name"] = in.name;
    if (in.auto_expire_seconds) body["auto_expire_seconds"] = *in.auto_expire_seconds;
    if (in.started_at) body["started_at"] = *in.started_at;
    // Null, non-object and empty tags are all left out.
    if (in.tags.is_object() && !in.tags.empty()) body["tags"] = in.tags;
    if (in.notes) body["notes"] = *in.notes;
    if (in.group) body["group"] = *in.group;
    if (in.job_type) body["job_type"] = *in.job_type;
    std::string text = json_compact(body);
    // "null" is the text of an UploadConfig nobody filled, and of a null config: neither sends a
    // member or warns.
    if (in.config.text != "null") {
        warn_if_config_sanitized(in.run_id, in.config);
        // Reopens the object by dropping its closing brace. The comma is valid because run_id,
        // project and name are always present.
        text.pop_back();
        text += ",\"config\":";
        text += in.config.text;
        text += '}';
    }
    body = Json::object();
    if (in.parent_run_id) body["parent_run_id"] = *in.parent_run_id;
    if (in.fork_step) body["fork_step"] = *in.fork_step;
    if (in.provenance_metadata) body["provenance_metadata"] = *in.provenance_metadata;
    if (in.sys && in.sys->is_object()) {
        const Json& sys = *in.sys;
        copy_string_member(body, sys, "hostname", "sys_hostname");
        copy_string_member(body, sys, "gpu", "sys_gpu");
        auto count = sys.find("gpu_count");
        // The library keeps signed and unsigned integers apart, so both are accepted; -1 and 2.0
        // are left out.
        if (count != sys.end() && count->is_number_unsigned()) body["sys_gpu_count"] = *count;
        else if (count != sys.end() && count->is_number_integer() && count->get<std::int64_t>() >= 0)
            body["sys_gpu_count"] = count->get<std::int64_t>();
        copy_string_member(body, sys, "program", "sys_program");
        copy_string_member(body, sys, "command", "sys_command");
        copy_string_member(body, sys, "workdir", "sys_workdir");
    }
    if (in.git && in.git->is_object()) {
        const Json& git = *in.git;
        copy_string_member(body, git, "commit", "git_commit");
        copy_string_member(body, git, "branch", "git_branch");
        copy_string_member(body, git, "remote", "git_remote");
        auto dirty = git.find("dirty");
        if (dirty != git.end() && dirty->is_boolean()) body["git_dirty"] = *dirty;
    }
    // Splices the second object in without its opening brace: {"run_id":"r"} and {"fork_step":5}
    // give {"run_id":"r","fork_step":5}. An empty one would leave a trailing comma, hence the
    // check.
    if (!body.empty()) {
        const std::string rest = json_compact(body);
        text.pop_back();
        text += ',';
        text.append(rest, 1);
    }
    return text;
}

boost::asio::awaitable<Result<InitRunResponse>> init_run(IngestClient client, InitRunInputs inputs) {
    // Provenance goes up only with imported runs.
    inputs.provenance_metadata.reset();
    co_return co_await post_init(std::move(client), build_init_run_payload(inputs));
}

boost::asio::awaitable<Result<InitRunResponse>> post_import_run_init(IngestClient client, InitRunInputs inputs) {
    // An import carries no expiry and no fork parent, even if the caller set them.
    inputs.auto_expire_seconds.reset();
    inputs.parent_run_id.reset();
    inputs.fork_step.reset();
    co_return co_await post_init(std::move(client), build_init_run_payload(inputs));
}

boost::asio::awaitable<Result<std::optional<JsonView>>> get_run_resume(IngestClient client, std::string run_id) {
    // Composed first, as `client` is moved into the request.
    std::string url = client.url("/ingest/resume?run_id=") + run_id;
    co_return co_await get_json_with_retry(std::move(client), std::move(url));
}

}  // namespace velmora
