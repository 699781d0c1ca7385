// The run's metadata file through lookup, download and parse.

#include <gtest/gtest.h>

#include "export_wandb/client.hpp"
#include "export_wandb/wandb_test_support.hpp"

namespace velmora {
namespace {

using testing::run_coro;

class Metadata : public testing::WandbTest {
protected:
    void SetUp() override {
        WandbTest::SetUp();
        fake().add_runs("E", "P", 1);
    }
    Result<std::optional<JsonView>> fetch() {
        return run_coro(fetch_wandb_metadata(client_, "E", "P", "run-0000", "finished"));
    }
};

TEST_F(Metadata, AbsentArrayAndBrokenJson) {
    auto none = fetch();
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_FALSE(none->has_value());

    fake().add_file("run-0000", "wandb-metadata.json", "[1,2]");
    auto arr = fetch();
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    ASSERT_TRUE(arr->has_value());
    EXPECT_EQ((*arr)->root().dump(0), "[1,2]");

    fake().add_file("run-0000", "wandb-metadata.json", "{\"host\": ");
    auto bad = fetch();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display().rfind("Failed to parse wandb-metadata.json: ", 0), 0u) << bad.error().display();
}

TEST_F(Metadata, ExpiredPresignedUrlIsRenewedByName) {
    // Only a presigned URL, already expired when W&B hands it out first.
    std::string key = fake().add_file("run-0000", "wandb-metadata.json", R"({"os": "Linux"})", "none", true);
    fake().presign(key);
    fake().stale(key, 1);  // the lookup hands out the URL minted above...
    fake().expire(key);    // ...which has expired
    auto r = fetch();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ((*r)->root().dump(0), R"({"os":"Linux"})");
    std::size_t lookups = 0;
    for (const auto& q : fake().requests_of("api"))
        lookups += q["body"].get<std::string>().find("RunFileByName") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lookups, 2u);
    EXPECT_EQ(fake().requests_of("storage").size(), 2u);
}

TEST_F(Metadata, LookupFailurePassesThrough) {
    fake().script("graphql:RunFileByName", R"([{"status": 400, "body": "bad"}])");
    auto r = fetch();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "GraphQL request failed (400 Bad Request): bad");
}

}  // namespace
}  // namespace velmora
