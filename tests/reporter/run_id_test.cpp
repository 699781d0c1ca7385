/*
 * Checks which run ids are accepted and what text the init status takes, without touching any
 * file. The status text is compared first with fixed strings, then with what the JSON library
 * writes for its own parse of the same reply. The second comparison matters because
 * init_status_text works from a JsonView node and has to match that library's output exactly.
 */
#include "sync_state/run_id.hpp"

#include <gtest/gtest.h>

#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "reporter/init_status.hpp"

namespace velmora {
namespace {

TEST(RunId, EightHexCharactersOnly) {
    for (auto ok : {"abcd1234", "ABCDEF09", "00000000"}) EXPECT_TRUE(validate_run_id(ok).ok()) << ok;
    // The first three have the wrong length. The others are all eight characters long, so only the
    // check of each character can refuse them.
    for (auto bad : {"", "abcd123", "abcd12345", "abcd123g", "../x1234", "abcd 234", "abcd\n234"}) {
        auto st = validate_run_id(bad);
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_NE(st.error().display().find("expected 8 hexadecimal characters"), std::string::npos);
    }
    EXPECT_EQ(validate_run_id("../x1234").error().display(),
              "Invalid run id \"../x1234\": expected 8 hexadecimal characters");
}

TEST(InitStatus, TheThreeForms) {
    EXPECT_EQ(init_status_text(true, std::nullopt, nullptr), R"({"ok":true})");
    EXPECT_EQ(init_status_text(false, std::string(R"(resume="must" but run x not found on server)"), nullptr),
              R"({"ok":false,"error":"resume=\"must\" but run x not found on server"})");
    auto view = JsonView::parse(R"({"generation":3,"config":{"a":1},"currentStep":5,"other":1})").value();
    const JsonNode reply = view.root();
    // Members outside the known set, here generation and other, are left out. The rest follow a
    // fixed order, so currentStep comes before config although the reply has them the other way
    // round.
    EXPECT_EQ(init_status_text(true, std::nullopt, &reply),
              R"({"ok":true,"resumed":true,"currentStep":5,"config":{"a":1}})");
    // Written as the JSON library writes its tree of the same reply, byte for
    // byte: its number forms, its escapes, the last of a repeated name at the
    // place of its first.
    for (const char* text : {
             R"({"summary":{"x":1E5,"y":-0.0,"z":1e22,"x":"\u00e9\/\u0001"},"currentStep":1.5e300})",
             R"({"metricNames":["a",3,null],"nextImplicitStep":-7,"metricDefinitions":{"m":{"goal":"min"}}})",
             R"([{"config":1}])",
             R"({"config":null,"summary":[[[]],{}],"config":[0.1,1e-7,12345678901234567890123]})",
         }) {
        auto other = JsonView::parse(text).value();
        const JsonNode node = other.root();
        const Json tree = Json::parse(text);
        Json expected = Json::object();
        expected["ok"] = true;
        expected["resumed"] = true;
        // This list sets the order in which members are added, after ok and resumed. For the array
        // reply no member is added, which leaves just those two.
        for (const char* key : {"currentStep", "nextImplicitStep", "config", "summary", "metricNames",
                                "metricDefinitions"})
            if (tree.is_object() && tree.contains(key)) expected[key] = tree[key];
        EXPECT_EQ(init_status_text(true, std::nullopt, &node), json_compact(expected)) << text;
    }
}

}  // namespace
}  // namespace velmora
