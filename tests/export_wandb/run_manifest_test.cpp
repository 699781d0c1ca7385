// run.json as the export writes it: member order, null for absent values,
// number kinds kept, no final newline; and the import's reader takes it back.

#include <gtest/gtest.h>

#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "export_wandb/run_manifest.hpp"
#include "import_wandb/run_manifest.hpp"

namespace velmora {
namespace {

Json parse(std::string_view text) {
    auto j = parse_json(text);
    EXPECT_TRUE(j.ok()) << j.error().display();
    return j.ok() ? *j : Json();
}

RunManifest sample() {
    RunManifest m;
    m.source = "wandb";
    m.entity = "ent";
    m.wandb_node_id = "node-1";
    m.wandb_run_id = "abc";
    m.name = "Run \"one\" \xC3\xA9/\x01";
    m.project = "proj";
    m.state = "finished";
    m.created_at = "2024-01-01T00:00:00Z";
    m.runtime_seconds = 3600.0;
    m.job_type = "train";
    m.tags = {"x", "y"};
    m.files.history = {"history_0.parquet"};
    m.complete = true;
    return m;
}

WandbManifestJson sample_wandb() {
    WandbManifestJson w;
    w.config = R"({"b": 1, "a": 0.5, "big": 18446744073709551615, "neg": -3, "e": 1e3})";
    w.summary = R"({"loss": 0.25, "_step": 9})";
    w.metric_names = {"loss"};
    return w;
}

TEST(RunManifestWriter, ExactLayout) {
    auto text = serialize_run_manifest(sample(), sample_wandb());
    ASSERT_TRUE(text.ok());
    const std::string want = R"({
  "format_version": 1,
  "source": "wandb",
  "entity": "ent",
  "wandb_node_id": "node-1",
  "wandb_run_id": "abc",
  "name": "Run \"one\" )" "\xC3\xA9" R"(/\u0001",
  "project": "proj",
  "state": "finished",
  "created_at": "2024-01-01T00:00:00Z",
  "runtime_seconds": 3600.0,
  "group": null,
  "job_type": "train",
  "notes": null,
  "config": {
    "b": 1,
    "a": 0.5,
    "big": 18446744073709551615,
    "neg": -3,
    "e": 1000.0
  },
  "summary": {
    "loss": 0.25,
    "_step": 9
  },
  "tags": [
    "x",
    "y"
  ],
  "system": {},
  "metric_definitions": [
    {
      "name": "loss"
    }
  ],
  "files": {
    "history": [
      "history_0.parquet"
    ],
    "media": []
  },
  "complete": true
})";
    EXPECT_EQ(*text, want);
}

TEST(RunManifestWriter, AbsentValuesAreNullAndTheImportReadsItBack) {
    RunManifest m = sample();
    m.entity.reset();
    m.runtime_seconds.reset();
    m.job_type.reset();
    auto text = serialize_run_manifest(m, sample_wandb());
    ASSERT_TRUE(text.ok());
    Json j = parse(*text);
    EXPECT_EQ(j.size(), 20u);
    EXPECT_TRUE(j["entity"].is_null());
    EXPECT_TRUE(j["runtime_seconds"].is_null());
    EXPECT_TRUE(j["job_type"].is_null());

    auto back = read_run_manifest(*text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->wandb_run_id, "abc");
    EXPECT_EQ(back->name, m.name);
    EXPECT_FALSE(back->entity.has_value());
    EXPECT_EQ(back->files.history, m.files.history);
    auto values = read_run_manifest_values(*text);
    ASSERT_TRUE(values.ok()) << values.error().display();
    EXPECT_EQ(values->config.dump(0), json_compact(parse(sample_wandb().config)));
    EXPECT_TRUE(back->complete);
}

// W&B's values reach the manifest read in place, in pieces, laid out byte
// for byte as the library lays out a tree of the same texts.
TEST(RunManifestWriter, WandbValuesAsTheLibraryLaysThemOut) {
    const std::string long_text(100000, 'x');
    const std::string texts[] = {
        R"({"a": [1, 2.5, -3, 1E5, 1.2345678901234568e+22, true, null], "b": {}, "c": [], "d": {"e": [{"f": "\u00e9\n"}]}})",
        "[" + std::string(300, '[') + std::string(300, ']') + ", \"" + long_text + "\"]",
        R"({"dup": 1, "k": 2, "dup": 3})",
        "7",
    };
    for (const std::string& text : texts) {
        WandbManifestJson w;
        w.config = flatten_wandb_config(text);
        w.summary = text;
        auto view = JsonView::parse(text);
        ASSERT_TRUE(view.ok()) << text;
        w.system = std::move(*view);
        w.metric_names = {"m\"1", "m2"};
        RunManifest m = sample();
        std::string pieces;
        std::size_t count = 0;
        Status s = write_run_manifest(m, w, [&](std::string_view piece) {
            EXPECT_LE(piece.size(), kJsonChunkBytes + long_text.size() + 64);
            pieces += piece;
            ++count;
            return ok_status();
        });
        ASSERT_TRUE(s.ok()) << s.error().display();

        Json tree = Json::object();
        for (const char* key : {"format_version", "source", "entity", "wandb_node_id", "wandb_run_id", "name",
                                "project", "state", "created_at", "runtime_seconds", "group", "job_type", "notes"})
            tree[key] = parse(*serialize_run_manifest(m, WandbManifestJson()))[key];
        tree["config"] = parse(w.config);
        tree["summary"] = parse(text);
        tree["tags"] = m.tags;
        tree["system"] = parse(text);
        tree["metric_definitions"] = Json::array({{{"name", "m\"1"}}, {{"name", "m2"}}});
        tree["files"] = {{"history", m.files.history}, {"media", m.files.media}};
        tree["complete"] = m.complete;
        EXPECT_EQ(pieces, json_pretty(tree)) << text.substr(0, 200);
        EXPECT_EQ(pieces, *serialize_run_manifest(m, w));
        if (text.size() > kJsonChunkBytes) {
            EXPECT_GT(count, 1u);
        }
    }
}

TEST(FlattenWandbConfig, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"A": {"desc": null, "value": 0.001}, "B": {"value": 10}})", R"({"A":0.001,"B":10})"},
        {R"({"d": {"desc": "x"}, "n": {"value": null}, "p": 3})", R"({"d":{"desc":"x"},"n":null,"p":3})"},
        {R"({"_wandb": {"desc": null, "value": {"t": {"value": 1}}}})", R"({"_wandb":{"t":{"value":1}}})"},
        {"null", "null"},
        {"[1,{\"value\":2}]", "[1,{\"value\":2}]"},
        {"{}", "{}"},
        // The library's number form, and its last value of a repeated name.
        {R"({"x": {"value": 1E5}, "y": {"value": 1}, "y": {"value": 2, "value": 3}})", R"({"x":100000.0,"y":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(flatten_wandb_config(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora
