#pragma once
// The hand-over of a replay's batches through `.velmora-inflight-batches.json`,
// as every replayer of a run's log keeps it (a sync, and a reporter, which
// replays its own log and an earlier process's): each body on disk before
// it is posted, each confirmed there before anything else is posted, and
// the batches an earlier replayer left out sent again first, byte for byte.
// The service is reached only through ReplayIngest.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "basics/result.hpp"
#include "sync_state/replay_ingest.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/replay_feed.hpp"

namespace velmora {

// What a replay of the log keeps in the file while it sends, so that
// whoever replays the log next (a reporter of the run or another sync)
// neither loses nor sends twice a batch this one had out when it ended,
// however it ended: the entries an earlier replayer left (all confirmed by
// now), one entry for the batches the service confirmed to this replay, and
// the body being posted. Each write holds at most one body, so it stays
// small however long the log.
class ReplayHandover {
public:
    // `earlier`: the file as the earlier replayer left it, with the batch
    // this replay sent again already marked confirmed.
    ReplayHandover(HeldFolder run_dir, InflightBatches earlier);

    // On disk before it is posted: `body_text`, the compact JSON of the
    // batch exactly as it is posted, as the last (unconfirmed) entry, behind
    // this replay's entry, which already holds the batch confirmed before.
    // Unwritten, the batch must not be posted: the error says so
    // (inflight_write_failure).
    Status before_post(const std::string& storage_key, std::string_view body_text);
    // The service confirmed `batch`, with which this replay has carried
    // `records` from the first record no earlier entry carried. On disk
    // with the next before_post, or settle.
    void confirmed(const InflightBatch& batch, InflightBatch::Replayed records);
    // Writes the file with no batch out. Not needed when the log is
    // emptied next: the last batch then stays out on disk until the file
    // goes, and whoever finds it resends it, dropped by its id.
    Status settle();

private:
    HeldFolder run_dir_;
    InflightBatches file_;
    bool has_entry_ = false;  // this replay's entry is the last of file_
};

// Writes the file of a process that cuts its own batches (a reporter): the
// confirmed batches whose rows its log still holds, then the one out, if
// any. `unconfirmed_text`, when not empty, is that batch's body as the
// compact JSON text to be posted (its `body` is then not read): a batch of
// a megabyte goes to disk as it stands. No batch at all removes the file.
Status persist_inflight_batches(const HeldFolder& run_dir, const std::string& run_id,
                                const std::vector<InflightBatch>& confirmed, const InflightBatch* unconfirmed,
                                std::string_view unconfirmed_text);

// The words of an in-flight file that cannot be written, a batch then
// going nowhere: the file, why, and what to remove.
std::string inflight_write_failure(const HeldFolder& run_dir, const Error& cause);

// The in-flight file as an earlier process (`who`) left it, none when
// there is none. One that cannot be read, or that is not all run
// `run_id`'s (check_inflight_batches_of_run), is moved aside for a person
// to look at, as `<file>.unreadable-<ms>`, and taken as none: nothing of it
// is posted, its batches may be sent again, and their rows stay in the log
// until the service confirms them. The warning, to `log_target`, names
// both paths.
Result<std::optional<InflightBatches>> read_inflight_batches_or_set_aside(const HeldFolder& run_dir,
                                                                         std::string_view who,
                                                                         const std::string& run_id,
                                                                         const char* log_target);

// Batches an earlier replayer (a reporter, or a sync) had posted when it
// ended go out first, with their exact bodies: the service drops those it
// already applied by their batch ids. Each is marked confirmed in the file
// once its reply comes, before anything else is posted. Their rows, and
// those of the confirmed entries, are added to `skips`: the log still holds
// them, and they must not be sent a second time inside differently cut
// batches. Gives the file as this replay hands it on. A damaged file is
// set aside (read_inflight_batches_or_set_aside); anything but a file at
// its name stops the replay before it posts anything.
boost::asio::awaitable<Result<InflightBatches>> resend_inflight_batches(const std::string& run_id,
                                                                        ReplayIngest& ingest,
                                                                        const RecoveredRun& recovered,
                                                                        ReplaySkips& skips, const char* log_target);

}  // namespace velmora
