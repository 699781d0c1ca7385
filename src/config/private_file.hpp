#pragma once
// Writing the credentials file by the atomic-write rule, with mode 0600 from
// its first byte and flushed to disk: no other user can ever read a key, a
// crash never leaves half a file, and no copy of the key stays beside it.

#include <filesystem>
#include <string_view>

#include "files/held_folder.hpp"
#include "basics/result.hpp"

namespace velmora {

// Replaces the file `at` stands for with `text`, in the folder held for it:
// where the name is a link that counts, the file it leads to is replaced,
// so the link stays. The final file has mode 0600.
Status write_private_file(const OwnedName& at, std::string_view text);

// Creates `name` in `folder` with `text` and mode 0600, whole or not at all;
// fails (with the EEXIST error) when anything already exists there.
Status write_new_private_file(const HeldFolder& folder, const std::filesystem::path& name, std::string_view text);

}  // namespace velmora
