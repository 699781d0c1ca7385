// Runs every seed of one fuzz target's corpus through the target, as a CTest
// entry of the ordinary (g++) build: a regression on a known input fails the
// suite in seconds, with no clang or libFuzzer needed. All the targets live
// in this one program, each entry point renamed at compile time.
//
//   fuzz_replay NAME CORPUS_DIR

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_replay_targets.inc"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> corpus_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto target = std::find_if(std::begin(kReplayTargets), std::end(kReplayTargets),
                                     [&](const ReplayTarget& t) { return name == t.name; });
    if (target == std::end(kReplayTargets)) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    const auto files = corpus_files(argv[2]);
    if (files.empty()) {
        std::fprintf(stderr, "no seed in %s\n", argv[2]);
        return 1;
    }

    // Targets that read paths write their scratch files under the temporary
    // folder: a folder of this run's own, removed at the end.
    std::string scratch = (fs::temp_directory_path() / "velmora-fuzz-replay-XXXXXX").string();
    if (!::mkdtemp(scratch.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("TMPDIR", scratch.c_str(), 1);

    for (const auto& file : files) {
        // Named before it runs, so that a crash or an abort shows the seed.
        std::fprintf(stderr, "%s: %s\n", argv[1], file.filename().c_str());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    std::printf("%s: %zu seeds replayed\n", argv[1], files.size());
    return 0;
}
