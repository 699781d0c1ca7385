#pragma once
// errors.log in the run directory's logs folder: one line per problem the
// reporter met ("<secs>.<nanos 9 digits>\t<message>\n"), only ever appended.

#include <string_view>

#include "files/held_folder.hpp"

namespace velmora {

// Appends one line; failures are ignored (the logs folder is created by the
// reporter command, not here), and so is a line whose file or folder turned
// out to be a link.
void append_error_log(const HeldFolder& run_dir, std::string_view message);

}  // namespace velmora
