#pragma once
// The last name of a path a person gave for velmora to write to (`-o`,
// `--output`). The folders on its way are the person's: opened following
// links, none judged. At the last name, a link, FIFO, socket or device
// counts only when the user running velmora or root owns it, whatever
// folder holds it: another user's would lead the data to where they read it,
// or hand it to them as it is written. A regular file or a folder there is
// judged as the command writes it.

#include <filesystem>
#include <optional>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// Where `path` leads, judged as above (HeldFolder::owned), named `path` in
// messages: "{path}: owned by another user (uid N)". A path ending in a slash
// names a folder (ENOTDIR when something else stands there). The system's
// errors bare.
Result<OwnedName> output_name(const std::filesystem::path& path);

// The folder named by `path` as an output folder, its last name judged as
// above; a folder there is taken whoever owns it. None when nothing is there;
// with `create`, made with its missing parents instead. A link to nothing:
// "it is a symbolic link to a missing {target}", and nothing is made.
Result<std::optional<HeldFolder>> open_output_folder(const std::filesystem::path& path, bool create);

}  // namespace velmora
