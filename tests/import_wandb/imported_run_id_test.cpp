#include "import_wandb/imported_run_id.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ImportedRunId, MatchesAnIndependentHashAndBase64) {
    // Expected values computed with Python's hashlib and base64 modules.
    struct Case {
        std::string entity, node, id;
    };
    for (const auto& c : {Case{"acme", "UnVuOnYxOmFiYzEyMzpwcm9qOmFjbWU=", "wandbimp_VpWls1Spyvk7a-ssAzM_y2gF"},
                          Case{"acme", "UnVu", "wandbimp_IUvuZnnbuj-oegltNsa6bLQI"},
                          // The separators keep a moved character apart.
                          Case{"acm", "eUnVu", "wandbimp_phn6Hi29AWawPeym80ZBs-1s"},
                          Case{"", "", "wandbimp_VvbBAVEpeJ3QgjUEc9K33vZg"},
                          Case{"\xc3\xbcn\xc3\xaf", "\xe8\x8a\x82\xe7\x82\xb9", "wandbimp_bGo7wao1arGV1EQ-lNuYLu83"},
                          Case{"e50", "n", "wandbimp_Tow2-QFFTBf_glvaoJVy3KkL"}}) {
        const std::string id = imported_run_id(c.entity, c.node);
        EXPECT_EQ(id, c.id) << c.entity << "/" << c.node;
        EXPECT_EQ(id.size(), 33u);
        EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
    }
}

TEST(ImportedRunId, KnownRunsKeepTheirIds) {
    // Every imported run is registered under this id: a run whose id changed
    // would be imported again. Node ids as W&B forms them, base64 of
    // "Run:v1:<run id>:<project>:<entity>".
    struct Known {
        std::string entity, project, run_id, node_id, id;
    };
    for (const auto& k : {Known{"acme", "vision", "3kq9x2ab", "UnVuOnYxOjNrcTl4MmFiOnZpc2lvbjphY21l",
                                "wandbimp_IZiymr2gpfps-dB1hF39SePK"},
                          Known{"lab-42", "llm-pretrain", "zz0w1e9t",
                                "UnVuOnYxOnp6MHcxZTl0OmxsbS1wcmV0cmFpbjpsYWItNDI=", "wandbimp_q4OsFqs5-2ntAW3P9JSjYEHz"},
                          Known{"my_team", "sweep test", "a1", "UnVuOnYxOmExOnN3ZWVwIHRlc3Q6bXlfdGVhbQ==",
                                "wandbimp_sEcD7312TGShFyPBpAwz3Sps"}}) {
        const WandbRunIdentity run{k.entity, k.node_id, k.run_id, k.project, k.project};
        EXPECT_EQ(scanned_run_external_id(run), k.id) << k.entity << "/" << k.project << "/" << k.run_id;
    }
}

TEST(ImportedRunId, ScannedRunsAndTheirSourceIdentity) {
    WandbRunIdentity full{"acme", "UnVu", "abc123", "proj-folder", std::nullopt};
    EXPECT_EQ(scanned_run_external_id(full), "wandbimp_IUvuZnnbuj-oegltNsa6bLQI");
    auto identity = build_wandb_source_identity(full);
    ASSERT_TRUE(identity.has_value());
    // Keys in this order; the folder name stands in for a missing manifest project.
    EXPECT_EQ(json_compact(*identity),
              R"({"source":"wandb","metadata":{"entity":"acme","project":"proj-folder","run_id":"abc123","node_id":"UnVu"}})");
    full.manifest_project = "Proj";
    EXPECT_EQ((*build_wandb_source_identity(full))["metadata"]["project"], "Proj");
    // The W&B run id and project do not enter the hash.
    WandbRunIdentity moved{"acme", "UnVu", "other", "elsewhere", "X"};
    EXPECT_EQ(scanned_run_external_id(moved), scanned_run_external_id(full));

    for (auto run : {WandbRunIdentity{"acme", std::nullopt, "abc123", "p", std::nullopt},
                     WandbRunIdentity{std::nullopt, "UnVu", "abc123", "p", "P"},
                     WandbRunIdentity{std::nullopt, std::nullopt, "abc123", "p", std::nullopt}}) {
        EXPECT_EQ(scanned_run_external_id(run), "wandb-abc123");
        EXPECT_FALSE(build_wandb_source_identity(run).has_value());
    }
    // Present but empty counts as present.
    EXPECT_EQ(scanned_run_external_id({"", "", "abc123", "p", std::nullopt}), "wandbimp_VvbBAVEpeJ3QgjUEc9K33vZg");
}

}  // namespace
}  // namespace velmora
