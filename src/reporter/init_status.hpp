#pragma once
// init.status in the run directory: the SDK's only feedback on whether its
// run was registered. Three forms: {"ok":true}; {"ok":true,"resumed":true,…}
// with members copied from the resume reply; {"ok":false,"error":"…"}.

#include <filesystem>
#include <optional>
#include <string>

#include "files/held_folder.hpp"
#include "json/json_view.hpp"

namespace velmora {

// The file's text for the given outcome.
std::string init_status_text(bool ok, const std::optional<std::string>& error,
                             const JsonNode* resume_reply);

// Writes the file whole (temporary sibling, rename); a failure is logged.
void write_init_status(const HeldFolder& run_dir, bool ok,
                       const std::optional<std::string>& error, const JsonNode* resume_reply);

}  // namespace velmora
