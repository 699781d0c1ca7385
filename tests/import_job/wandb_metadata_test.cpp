// The few members of wandb-metadata.json the import job takes, read in
// place: every reader of them gives what it gives over the whole file
// parsed by the JSON library.

#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "import_wandb/metadata.hpp"

namespace velmora {
namespace {

std::string readings(const OptionalDoc& doc) {
    const OptionalDoc tags = Json{{"tags", {"t1", "t2"}}};
    const auto started = parse_started_at(doc);
    return json_compact(host_info_to_json(read_host_info(doc))) + json_compact(git_info_to_json(read_git_info(doc))) +
           json_compact(build_env_and_tags(doc, tags)) + (started ? std::to_string(*started) : "none");
}

TEST(WandbMetadataFields, ReadAsTheWholeFileIs) {
    const char* texts[] = {
        R"({"host": "h", "gpu": "A100", "gpu_count": 8, "program": "train.py", "os": "Linux", "email": "a@b",
            "python": "3.11", "cudaVersion": "12.1", "startedAt": "2024-01-01T00:00:00.5",
            "git": {"commit": "c0ffee", "branch": "main", "remote": "git@x:y.git", "other": [1]}, "big": [0, {}, []]})",
        R"({"gpu_count": -2, "host": 7, "git": {"commit": 1, "branch": "b"}, "os": null})",
        R"({"gpu_count": 2.0, "git": "not an object", "startedAt": "yesterday"})",
        R"({"gpu_count": 18446744073709551615, "host": "first", "host": "last", "git": {"commit": "a", "commit": "b"}})",
        R"({"gpu_count": -9223372036854775808, "email": "\u00e9\n"})",
        R"([{"host": "h"}])",
        R"("host")",
        "{}",
    };
    for (const char* text : texts) {
        auto tree = parse_json(text);
        ASSERT_TRUE(tree.ok()) << text;
        auto view = JsonView::parse(text);
        ASSERT_TRUE(view.ok()) << text;
        EXPECT_EQ(readings(wandb_metadata_fields(view->root())), readings(OptionalDoc(*tree))) << text;
    }
}

}  // namespace
}  // namespace velmora
