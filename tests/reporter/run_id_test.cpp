#include "sync_state/run_id.hpp"

#include <gtest/gtest.h>

#include "reporter/init_status.hpp"

namespace velmora {
namespace {

TEST(RunId, EightHexCharactersOnly) {
    for (auto ok : {"abcd1234", "ABCDEF09", "00000000"}) EXPECT_TRUE(validate_run_id(ok).ok()) << ok;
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
    EXPECT_EQ(init_status_text(true, std::nullopt, &reply),
              R"({"ok":true,"resumed":true,"currentStep":5,"config":{"a":1}})");
}

}  // namespace
}  // namespace velmora
