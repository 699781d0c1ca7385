/*
 * Groups runs by the id function the upload itself uses, then turns each group of two or more into
 * one error keyed by that id.
 */
#include "import_wandb/shared_run_ids.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "import_wandb/upload_stages.hpp"

namespace velmora {

std::map<std::string, std::string> shared_run_id_errors(const std::vector<WandbImportRun>& runs) {
    std::map<std::string, std::vector<std::string>> folders;
    for (const WandbImportRun& run : runs) folders[scanned_run_external_id(run)].push_back(run.run_dir.string());
    std::map<std::string, std::string> errors;
    for (auto& [id, dirs] : folders) {
        // An id held by one folder gets no entry, so a missing key means no clash.
        if (dirs.size() < 2) continue;
        errors.emplace(id, fmt::format("Run folders {} would all be imported as platform run {}; none of them is "
                                       "imported",
                                       fmt::join(dirs, ", "), id));
    }
    return errors;
}

}  // namespace velmora
