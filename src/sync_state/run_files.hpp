#pragma once
// The files of a run that velmora reads as its own record and acts on
// (sends from, truncates, removes, renames, sets the mode of), and their
// judgement in one pass: `sync` and the reporter, once they hold the run's
// lock, judge every one of them that is there before they act on any, so
// that a refusal comes before anything is sent, emptied, removed, kept
// aside, written or set back. A file that appears later is judged by the
// same rule (Open::ActedOn) where it is opened.

#include <filesystem>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
#include "files/held_folder.hpp"

namespace velmora {

// Their names below the run folder of the run `run_id`: its log, every
// `.velmora-*.json` state file, `init.status`, `socket.path` and
// `files/velmora-metadata.json`. What the SDK writes under `files` (its
// config, summary, console log, media) is not among them.
std::vector<std::filesystem::path> acted_on_run_files(std::string_view run_id);

// Judges each of `names` that stands in `run_dir` as a regular file now as
// it would be opened (Open::ActedOn): the first refusal, in its own words.
// Nothing there, or something else (a link, a FIFO, a folder), is left to
// the open that meets it, which refuses it or sets it aside in its own
// words; a move aside left half done is finished here.
Status judge_acted_on_files(const HeldFolder& run_dir, const std::vector<std::filesystem::path>& names);

}  // namespace velmora
