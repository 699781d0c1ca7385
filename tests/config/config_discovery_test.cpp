#include "config/config_discovery.hpp"

#include <gtest/gtest.h>

#include "config_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ConfigDiscoveryTest = testing::ConfigEnv;

TEST_F(ConfigDiscoveryTest, CandidatesInOrder) {
    EXPECT_EQ(find_config_file(), std::nullopt);
    EXPECT_TRUE(load_file_config().hosts.empty());

    write(user_config(), "[hosts.user]\napi_key = \"u\"\n");
    EXPECT_EQ(find_config_file(), user_config());
    EXPECT_EQ(load_file_config().hosts.at("user").api_key, "u");

    // A project file in a parent wins over the per-user file, and one in the
    // working directory over the parent's; neither needs a hosts table.
    write(root_ / "velmora.toml", "[reporter]\nmode = \"offline\"\n");
    EXPECT_EQ(find_config_file(), root_ / "velmora.toml");
    EXPECT_TRUE(load_file_config().hosts.empty());
    write(work_ / "velmora.toml", "[hosts.cwd]\napi_key = \"c\"\n");
    EXPECT_EQ(find_config_file(), work_ / "velmora.toml");

    // VELMORA_CONFIG wins when something exists there, else it is skipped.
    set("VELMORA_CONFIG", (root_ / "missing.toml").string());
    EXPECT_EQ(find_config_file(), work_ / "velmora.toml");
    set("VELMORA_CONFIG", "");
    EXPECT_EQ(find_config_file(), work_ / "velmora.toml");
    write(root_ / "explicit.toml", "[hosts.explicit]\napi_key = \"e\"\n");
    set("VELMORA_CONFIG", "../explicit.toml");
    EXPECT_EQ(find_config_file(), fs::path("../explicit.toml"));
    EXPECT_EQ(load_file_config().hosts.at("explicit").api_key, "e");

    // A directory exists, reads as nothing, and stops the search.
    set("VELMORA_CONFIG", home_.string());
    EXPECT_EQ(find_config_file(), home_);
    EXPECT_TRUE(load_file_config().hosts.empty());

    // A dangling link does not exist.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling.toml");
    set("VELMORA_CONFIG", (root_ / "dangling.toml").string());
    EXPECT_EQ(find_config_file(), work_ / "velmora.toml");
}

TEST_F(ConfigDiscoveryTest, BadFilesLoadAsEmpty) {
    for (const char* text : {"[hosts.a]\napi_key = \"k\"\n[reporter]\nmode = 1\n", "[hosts.a]\napi_key = \"\xff\"\n",
                             "[hosts.a\n"}) {
        write(user_config(), text);
        const FileConfig config = load_file_config();
        EXPECT_TRUE(config.hosts.empty()) << text;
        EXPECT_FALSE(config.reporter.has_value());
    }
}

TEST_F(ConfigDiscoveryTest, HomeDirectory) {
    EXPECT_EQ(*config_dir(), home_ / ".velmora");
    EXPECT_EQ(*config_file_path(), home_ / ".velmora" / "config.toml");
    // An empty HOME defers to the password database.
    set("HOME", "");
    auto dir = config_dir();
    if (dir.ok()) {
        EXPECT_NE(*dir, fs::path(".velmora"));
        EXPECT_TRUE(dir->is_absolute());
    } else {
        EXPECT_EQ(dir.error().display(), kNoHomeDirectory);
    }
}

}  // namespace
}  // namespace velmora
