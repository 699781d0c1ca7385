/*
 * Cuts a parsed metadata document down to the members named in two lists, leaving out those of
 * another type.
 */
#include "import_job/wandb_metadata.hpp"


namespace velmora {

namespace {

constexpr const char* kTextMembers[] = {"host", "gpu", "program", "os", "startedAt", "email", "python", "cudaVersion"};
constexpr const char* kGitMembers[] = {"commit", "branch", "remote"};

// Copies the string members named; the readers take nothing else of them.
void copy_strings(JsonNode from, Json& to, const auto& names) {
    for (const char* name : names)
        if (JsonNode v = from.find(name); v.is_string()) to[name] = v.str();
}

}  // namespace

OptionalDoc wandb_metadata_fields(JsonNode root) {
    if (!root.is_object()) return std::nullopt;
    Json doc = Json::object();
    copy_strings(root, doc, kTextMembers);
    // A count keeps its sign and full unsigned range; a float or text leaves the member out.
    if (JsonNode n = root.find("gpu_count"); n.is_number_unsigned())
        doc["gpu_count"] = n.as_u64();
    else if (n.is_number_integer())
        doc["gpu_count"] = n.as_i64();
    if (JsonNode git = root.find("git"); git.is_object()) {
        Json g = Json::object();
        copy_strings(git, g, kGitMembers);
        doc["git"] = std::move(g);
    }
    // An object holding none of the members gives an empty document, not nullopt.
    return doc;
}

}  // namespace velmora
