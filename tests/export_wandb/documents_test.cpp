// The five GraphQL documents, checked by the reference GraphQL parser in
// tests/oracle: they parse, validate against a schema of the fields we
// read, and equal the expected documents token for token.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "export_wandb/client.hpp"

namespace velmora {
namespace {

TEST(GraphqlDocuments, ParseValidateAndMatch) {
    Json docs = {{"Runs", kRunsQuery},
                 {"RunFiles", kRunFilesQuery},
                 {"RunFileByName", kRunFileByNameQuery},
                 {"ParquetHistory", kParquetHistoryQuery},
                 {"HistoryPage", kHistoryPageQuery}};
    auto path = std::filesystem::temp_directory_path() / ("wandb-docs-" + std::to_string(::getpid()) + ".json");
    { std::ofstream(path) << json_compact(docs); }
    // A path, not a string built with +: GCC 12 at -O2 takes the moved
    // string's copy for a read past its inline buffer (-Warray-bounds).
    const auto oracle = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "oracle";
    std::string cmd = "cd '" + oracle.string() + "' && node graphql_check.mjs '" + path.string() + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = pclose(p);
    std::filesystem::remove(path);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velmora
