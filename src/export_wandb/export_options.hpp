#pragma once
// What `export wandb` makes of its options before it works: the W&B API key,
// the cut-off of `--started-after`, the filters over the listed runs, and
// the Ctrl-C watcher that lets running downloads finish.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// The key: `--api-key` when given (even empty), else a non-empty
// WANDB_API_KEY, else the `.netrc` entry of the host `base_url` names.
Result<std::string> resolve_wandb_api_key(const std::optional<std::string>& api_key, std::string_view base_url);

// The password of `machine <host>` in the text of a `.netrc` file.
std::optional<std::string> netrc_password(std::string_view netrc, std::string_view host);

// The W&B export and the W&B import read `--started-after` alike but word
// three of its errors differently.
enum class StartedAfterWording { Export, Import };

// "2024-03-01" (midnight UTC) or a span back from `now` ("90d", "2w",
// "3months", "1y"); milliseconds since the epoch.
Result<std::int64_t> parse_started_after(std::string_view text, std::chrono::system_clock::time_point now,
                                         StartedAfterWording wording = StartedAfterWording::Export);
Result<std::int64_t> parse_started_after(std::string_view text);

// An RFC 3339 date-time ("T", "t" or a blank between date and time,
// optional fraction) in milliseconds since the epoch. The zone ("Z" or
// ±HH:MM) is required unless `zone_optional`, which reads a time without
// one as UTC.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text, bool zone_optional = false);

void retain_export_run_by_id(std::vector<WandbRun>& runs, std::string_view id);
// Drops the runs created before `cutoff_ms`; a `createdAt` that does not
// read as a date-time keeps its run.
void retain_runs_started_after(std::vector<WandbRun>& runs, std::int64_t cutoff_ms);
void truncate_export_run_list(std::vector<WandbRun>& runs, std::uint64_t limit);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A thread that waits for SIGINT: the first sets `flag` (with a notice on
// standard error), the second ends the process with status 1. Installed at
// most once per process; a failure to install is ignored.
void install_export_ctrl_c_handler(CancelFlag flag);

}  // namespace velmora
