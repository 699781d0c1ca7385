/*
 * Gives each test derived from FolderTest an empty directory of its own, made in SetUp and deleted
 * in TearDown, which write and mkdir fill by relative path. The free functions stand apart from
 * the class: they find checked-in fixtures through source_dir, read a file whole and build
 * manifest text. A derived class with its own SetUp must call this one first, because dir_ is
 * empty until then.
 */
#pragma once
// A scratch folder per test, with helpers to lay out export folders.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace velmora::testing {

class FolderTest : public ::testing::Test {
public:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized and typed tests carry slashes in their names ("Suite/0"), which would
        // become nested folders.
        for (char& c : name)
            if (c == '/') c = '_';
        // The process id keeps test binaries that run at the same time out of each other's
        // folders.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-iw-" + std::to_string(::getpid()) + "-" + name);
        // Clears what a killed process with the same id may have left; a missing folder is no
        // error here.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes a file below the folder, creating its parents.
    std::filesystem::path write(const std::filesystem::path& rel, const std::string& bytes) const {
        std::filesystem::path p = dir_ / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path mkdir(const std::filesystem::path& rel) const {
        std::filesystem::create_directories(dir_ / rel);
        return dir_ / rel;
    }

    std::filesystem::path dir_;
};

inline std::string source_dir() {
    const char* env = std::getenv("VELMORA_SOURCE_DIR");
    // The environment variable wins over the path compiled in, so a built binary can run against
    // another source tree.
    return env ? env : VELMORA_SOURCE_DIR;
}

inline std::filesystem::path history_fixture(const std::string& name) {
    return std::filesystem::path(source_dir()) / "tests/import_wandb/fixtures" / name;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A manifest as the export writes it, with the given history and media.
inline std::string manifest_json(const std::string& run_id, const std::string& history, const std::string& media = "") {
    return R"({
  "format_version": 1,
  "source": "wandb",
  "entity": "ent",
  "wandb_node_id": "node-)" + run_id + R"(",
  "wandb_run_id": ")" + run_id + R"(",
  "name": "Run )" + run_id + R"(",
  "project": "proj",
  "state": "finished",
  "created_at": "2024-01-15T10:30:00",
  "runtime_seconds": 3600.0,
  "group": null,
  "job_type": "train",
  "notes": null,
  "config": {"lr": 0.001},
  "summary": {"_runtime": 12.5},
  "tags": ["a", "b"],
  "system": {"host": "box"},
  "metric_definitions": [],
  "files": {"history": [)" + history + R"(], "media": [)" + media + R"(]},
  "complete": true
})";
}

}  // namespace velmora::testing
