#pragma once
// errors.log in the run directory's logs folder: one line per problem the
// reporter met ("<secs>.<nanos 9 digits>\t<message>\n"), only ever appended.

#include <filesystem>
#include <string_view>

namespace velmora {

// Appends one line; failures are ignored (the logs folder is created by the
// reporter command, not here).
void append_error_log(const std::filesystem::path& run_dir, std::string_view message);

}  // namespace velmora
