// Run listing, run nodes, run files and history URLs.

#include <gtest/gtest.h>

#include "export_wandb/client.hpp"
#include "export_wandb/wandb_test_support.hpp"

namespace velmora {
namespace {

using testing::run_coro;

WandbRun node(const std::string& json) {
    auto view = JsonView::parse(json);
    EXPECT_TRUE(view.ok()) << json;
    return view.ok() ? parse_wandb_run_node(view->root()) : WandbRun();
}

TEST(RunNode, DefaultsForMissingOrMistypedMembers) {
    WandbRun r = node(R"({"state": null, "tags": ["a", 1, "b"], "config": "{not json", "group": "",
                          "heartbeatAt": "", "historyLineCount": 12.0, "fileCount": -1})");
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.state, "unknown");
    EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.config, "{}");
    EXPECT_EQ(r.summary, "{}");
    EXPECT_FALSE(r.group.has_value());
    ASSERT_TRUE(r.heartbeatAt.has_value());
    EXPECT_EQ(*r.heartbeatAt, "");
    EXPECT_EQ(r.historyLineCount, 0u);
    EXPECT_FALSE(r.fileCount.has_value());
    EXPECT_EQ(r.media_status, "absent");
    EXPECT_EQ(node("null").state, "unknown");
    EXPECT_EQ(parse_wandb_run_node(JsonNode()).state, "unknown");
}

TEST(RunNode, ConfigKeepsKeyOrderAndNumberKinds) {
    WandbRun r = node(R"({"config": "{\"z\": {\"value\": 1}, \"a\": {\"value\": 1.0}}", "fileCount": 3})");
    EXPECT_EQ(r.config, R"({"z": {"value": 1}, "a": {"value": 1.0}})");
    EXPECT_EQ(r.fileCount, 3u);
}

TEST(RunNode, HistoryTailStep) {
    struct Case {
        const char* tail;
        std::optional<std::uint64_t> step;
    };
    const Case cases[] = {
        {R"("[{\"_step\": 40}, {\"_step\": 41}]")", 41},
        {R"("[{\"_step\": 40}, {\"x\": 1}]")", 40},
        {R"("[{\"_step\": 40}, {\"_step\": 41.5}]")", 40},
        {R"("[\"{\\\"_step\\\": 40}\", \"not json\", 7]")", 40},
        {R"("[{\"_step\": -1}]")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("{}")", std::nullopt},
        {"12", std::nullopt},
    };
    for (const auto& c : cases) {
        WandbRun r = node((std::string(R"({"historyTail": )") + c.tail + "}").c_str());
        EXPECT_EQ(r.history_tail_step, c.step) << c.tail;
    }
}

TEST(RunNode, MediaStatusAndKinds) {
    struct Case {
        const char* names;
        bool more;
        const char* status;
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {R"(["media/images/a.png", "x.txt", "media/audio/b.wav", "media/images/c.jpg"])", false, "present",
         {"image", "audio"}},
        {R"(["media/audio/clip.png", "media/table.json", "media/v.MP4"])", false, "present",
         {"audio", "unknown", "video"}},
        {R"(["MEDIA/images/a.png"])", false, "absent", {}},
        {R"(["a", "b"])", true, "unknown", {}},
        {R"([])", false, "absent", {}},
    };
    for (const auto& c : cases) {
        Json files = {{"edges", Json::array()}, {"pageInfo", {{"hasNextPage", c.more}}}};
        for (const auto& n : Json::parse(c.names)) files["edges"].push_back({{"node", {{"name", n}}}});
        WandbRun r = node(json_compact(Json{{"files", files}}));
        EXPECT_EQ(r.media_status, c.status) << c.names;
        EXPECT_EQ(r.media_kinds, c.kinds) << c.names;
    }
}

TEST(RunsPage, PagingRules) {
    auto page = [](const char* j, std::optional<std::string> sent = std::nullopt) {
        auto view = JsonView::parse(j);
        EXPECT_TRUE(view.ok()) << j;
        return read_wandb_runs_page(view->root(), sent);
    };
    auto none = page(R"({"project": null})");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), "No edges in runs response");
    auto empty = page(R"({"project": {"runs": {"edges": [], "pageInfo": {"hasNextPage": true}}}})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->runs.empty());
    EXPECT_FALSE(empty->next_cursor);
    auto last = page(R"({"project": {"runs": {"edges": [{"cursor": "a", "node": {}}, {"node": {"name": "n"}}],
                                               "pageInfo": {"hasNextPage": true}}}})");
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->runs.size(), 2u);
    EXPECT_EQ(last->next_cursor, "a");
    auto end = page(R"({"project": {"runs": {"edges": [{"cursor": "a", "node": {}}], "pageInfo": {}}}})");
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->next_cursor);
    // Another page claimed with no way to reach it, or with the cursor just sent.
    auto no_cursor = page(R"({"project": {"runs": {"edges": [{"cursor": "", "node": {}}],
                                                   "pageInfo": {"hasNextPage": true}}}})");
    ASSERT_FALSE(no_cursor.ok());
    EXPECT_NE(no_cursor.error().display().find("W&B Runs pagination"), std::string::npos);
    auto repeated = page(R"({"project": {"runs": {"edges": [{"cursor": "c7", "node": {}}],
                                                  "pageInfo": {"hasNextPage": true}}}})",
                         "c7");
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error().display(), "W&B Runs pagination repeated the cursor c7");
}

// A run held costs hundreds of bytes where its edge may cost two: a reply
// may list a hundred pages' worth, and one more fails it.
TEST(RunsPage, AtMostAHundredPagesOfRunsInOneReply) {
    auto page = [](std::size_t edges) {
        std::string j = R"({"project": {"runs": {"edges": [)";
        for (std::size_t i = 0; i < edges; ++i) j += i == 0 ? "{}" : ",{}";
        j += "]}}}";
        auto view = JsonView::parse(j);
        EXPECT_TRUE(view.ok());
        return read_wandb_runs_page(view->root(), std::nullopt);
    };
    auto full = page(kMaxWandbRunsPerReply);
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->runs.size(), kMaxWandbRunsPerReply);
    EXPECT_EQ(full->runs.back().state, "unknown");
    auto over = page(kMaxWandbRunsPerReply + 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().display(), "W&B Runs page held more than 10000 runs");
}

class Listing : public testing::WandbTest {};

TEST_F(Listing, TwoHundredFiftyRunsInThreePages) {
    fake().add_runs("E", "P", 250);
    std::vector<WandbRun> runs;
    std::optional<std::string> cursor;
    do {
        auto page = run_coro(fetch_wandb_runs_page(client_, "E", "P", cursor));
        ASSERT_TRUE(page.ok()) << page.error().display();
        for (auto& r : page->runs) runs.push_back(std::move(r));
        cursor = page->next_cursor;
    } while (cursor);
    ASSERT_EQ(runs.size(), 250u);
    EXPECT_EQ(runs.front().name, "run-0000");
    EXPECT_EQ(runs.back().name, "run-0249");
    auto reqs = fake().requests_of("api");
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> vars;
    for (const auto& r : reqs) vars.push_back(json_compact(Json::parse(r["body"].get<std::string>())["variables"]));
    EXPECT_EQ(vars, (std::vector<std::string>{R"({"entity":"E","project":"P","cursor":null})",
                                              R"({"entity":"E","project":"P","cursor":"r99"})",
                                              R"({"entity":"E","project":"P","cursor":"r199"})"}));
}

TEST_F(Listing, FilesInPagesWithPrefix) {
    fake().add_runs("E", "P", 1);
    for (int i = 0; i < 1012; ++i)
        fake().add_file("run-0000", (i % 3 == 0 ? "media/f" : "other/f") + std::to_string(i), "x");
    auto all = run_coro(list_wandb_run_files(client_, "E", "P", "run-0000", std::nullopt));
    ASSERT_TRUE(all.ok()) << all.error().display();
    EXPECT_EQ(all->size(), 1012u);
    EXPECT_EQ(fake().requests_of("api").size(), 3u);
    auto media = run_coro(list_wandb_run_files(client_, "E", "P", "run-0000", std::string("media/")));
    ASSERT_TRUE(media.ok());
    ASSERT_EQ(media->size(), 338u);
    EXPECT_EQ(media->at(1).name, "media/f3");
    EXPECT_EQ(media->at(0).sizeBytes, 1u);
}

TEST_F(Listing, FilesErrorTable) {
    struct Case {
        const char* replies;  // data members of successive pages
        const char* error;    // empty: success
        std::size_t files;
    };
    const Case cases[] = {
        {R"([{"project": {"run": null}}])", "Run not found in files response", 0},
        {R"([{"project": {"run": {"fileCount": 3, "files": null}}}])", "Missing files connection in files response", 0},
        {R"([{"project": {"run": {"fileCount": 0, "files": null}}}])", "", 0},
        {R"([{"project": {"run": {"files": {"edges": 5}}}}])", "No edges in files response", 0},
        {R"([{"project": {"run": {"files": {"edges": [{"cursor": "a", "node": {"name": "x", "url": "u"}}],
              "pageInfo": {"hasNextPage": true}}}}},
             {"project": {"run": {"files": {"edges": [], "pageInfo": {"hasNextPage": true}}}}}])",
         "W&B files pagination returned an empty page before completion", 0},
        {R"([{"project": {"run": {"files": {"edges": [{"cursor": "a", "node": {"name": "x"}}]}}}}])",
         "W&B file x is missing both url and directUrl", 0},
        {R"([{"project": {"run": {"files": {"edges": [{"node": {"url": ""}}]}}}}])",
         "W&B file <unknown> is missing both url and directUrl", 0},
        {R"([{"project": {"run": {"files": {"edges": [{"cursor": "a", "node": {"name": "x", "url": "", "directUrl": "d"}}]}}}}])",
         "", 1},
        {R"([{"project": {"run": {"files": {"edges": [{"cursor": "a", "node": {"name": "x", "url": "u"}}],
              "pageInfo": {"hasNextPage": true}}}}},
             {"project": {"run": {"files": {"edges": [{"cursor": "a", "node": {"name": "y", "url": "u"}}],
              "pageInfo": {"hasNextPage": true}}}}}])",
         "W&B RunFiles pagination repeated the cursor a", 0},
    };
    for (const auto& c : cases) {
        fake().reset();
        std::string steps = "[";
        for (const auto& d : Json::parse(c.replies)) steps += json_compact(Json{{"data", d}}) + ",";
        steps.back() = ']';
        fake().script("graphql:RunFiles", steps);
        auto r = run_coro(list_wandb_run_files(client_, "E", "P", "r", std::nullopt));
        if (*c.error == '\0') {
            ASSERT_TRUE(r.ok()) << c.replies << r.error().display();
            EXPECT_EQ(r->size(), c.files);
        } else {
            ASSERT_FALSE(r.ok()) << c.replies;
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST_F(Listing, LookupByNameAndRefresh) {
    fake().script("graphql:RunFileByName",
                  R"([{"data": {"project": {"run": {"files": {"edges": [{"node": {"name": "other", "url": "u1"}},
                                                                        {"node": {"name": "want", "url": "u2"}}]}}}}},
                      {"data": {"project": {"run": {"files": null}}}},
                      {"data": {"project": {"run": {"files": null}}}},
                      {"data": {"project": {"run": null}}}])");
    auto found = run_coro(find_wandb_run_file(client_, "E", "P", "r", "want"));
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->url, "u2");
    auto missing = run_coro(find_wandb_run_file(client_, "E", "P", "r", "want"));
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
    auto refresh = run_coro(refresh_wandb_file_url(client_, "E", "P", "r", "want"));
    ASSERT_FALSE(refresh.ok());
    EXPECT_EQ(refresh.error().display(), "W&B file want not found while refreshing download URL");
    auto no_run = run_coro(find_wandb_run_file(client_, "E", "P", "r", "want"));
    ASSERT_FALSE(no_run.ok());
    EXPECT_EQ(no_run.error().display(), "Run not found in files response");
}

TEST_F(Listing, ParquetHistoryUrls) {
    fake().add_runs("E", "P", 1);
    auto keys = fake().set_history("run-0000", {"a", "b"});
    auto urls = run_coro(fetch_parquet_history_urls(client_, "E", "P", "run-0000"));
    ASSERT_TRUE(urls.ok());
    ASSERT_EQ(urls->size(), 2u);
    EXPECT_NE(urls->at(1).find("part-1.parquet?X-Amz-"), std::string::npos);
    fake().script("graphql:ParquetHistory", R"([{"data": {"project": {"run": {"parquetHistory": {"parquetUrls": null}}}}},
                                                {"data": {"project": {"run": {"parquetHistory": {"parquetUrls": ["a", 1, "b"]}}}}}])");
    auto none = run_coro(fetch_parquet_history_urls(client_, "E", "P", "run-0000"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    auto mixed = run_coro(fetch_parquet_history_urls(client_, "E", "P", "run-0000"));
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(*mixed, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmora
