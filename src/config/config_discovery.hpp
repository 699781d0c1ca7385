#pragma once
// Where the one configuration file is found and how it is loaded. There is no
// merging: the first candidate that exists is the whole configuration, and a
// missing, unreadable or invalid file behaves exactly like an empty one.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "config/config_file.hpp"

namespace velmora {

// VELMORA_CONFIG when something exists there, else the first "velmora.toml"
// from the working directory up to the root, else ~/.velmora/config.toml
// when it exists. Each folder up is held from the one below it, and what
// stands at "velmora.toml" there is judged as a settings file
// (Whose::Settings): another user's name there (a file, link, FIFO or
// device), or a file another user owns or others may write ("writable by
// other users", as writable_by_others judges), is skipped with a warning
// on standard error ("velmora: warning: ignoring {path} ({reason})") and
// the search goes on upward; the user's own link is followed. The per-user
// file that others may write is used, with a warning. The config folder or
// its `config.toml` (its name: a link of the user's or root's is followed)
// that neither the user nor root owns fails the search: "{path}: owned by
// another user (uid N)", and nothing is read from it.
Result<std::optional<std::filesystem::path>> find_config_file();

// The text of `.netrc` in the home folder, where it holds W&B keys: none
// when there is no home folder or no such file, or it cannot be read. One
// that neither the user nor root owns (the name itself, or where the
// user's own link leads), or that others may write, is ignored with a
// warning on standard error ("velmora: warning: ignoring {path}
// ({reason})"), as though it were not there.
std::optional<std::string> read_netrc_file();

// The configuration that applies, read afresh on every call: a missing,
// unreadable or invalid file is an empty one; fails only as
// find_config_file and read_config_file refuse another user's file.
Result<FileConfig> load_file_config();
// The same, from a file already found by find_config_file().
Result<FileConfig> load_file_config(const std::optional<std::filesystem::path>& path);

// Largest settings file read; anything bigger is not a settings file.
inline constexpr std::size_t kMaxTextFileBytes = 1 << 20;

// The whole file as UTF-8 text; an error when it cannot be read, is not a
// regular file (a FIFO or device is never opened for blocking reads), is
// larger than kMaxTextFileBytes or is not valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// read_text_file for a file find_config_file() gave. A project file
// ("velmora.toml") is judged again from its folder as the search judged
// it, and the very file judged is read: one that another user owns or may
// write by then is not read (the reason is the error, and a warning says it
// is ignored), so a name switched after it was found never brings another
// user's settings. The per-user file is read through its held folder,
// judged again as find_config_file judges its name.
Result<std::string> read_config_file(const std::filesystem::path& path);

// The text of the settings file `file` stands for, as read_text_file reads
// a file: the very file that was judged, a regular file only.
Result<std::string> read_settings_file(const OwnedName& file);

inline constexpr const char* kNoHomeDirectory = "Could not determine home directory";

// The per-user settings folder (home + ".velmora"); not created here. Fails
// with kNoHomeDirectory when there is no home directory.
Result<std::filesystem::path> config_dir();

// config_dir() + "config.toml": the file login and logout edit.
Result<std::filesystem::path> config_file_path();

// The name of the per-user file in the config folder.
inline constexpr const char* kConfigFileName = "config.toml";

// The config folder, held like any folder velmora works in: its name counts
// only when the user or root owns it (a link of theirs is followed), else
// "{path}: owned by another user (uid N)". None when nothing is there.
// HOME itself is the person's, taken whoever owns it.
Result<std::optional<HeldFolder>> open_config_folder();
// The same, made (mode 0700, whatever the umask) with HOME's missing
// folders when it is not there.
Result<HeldFolder> create_config_folder();

}  // namespace velmora
