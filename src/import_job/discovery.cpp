/*
 * Lists a job's W&B runs page by page and settles which to import and under which ids. Each page
 * is filtered by name, sorted, checked against earlier imports and registered as queued before the
 * next is fetched, so every run in the returned plan is known to the control plane. Errors in
 * listing, lookup or registration end discovery without a plan, whereas cancellation ends it early
 * with the runs planned so far. Counters gathered over all pages become at most one event per kind
 * at the end.
 */
#include "import_job/discovery.hpp"

#include <algorithm>
#include <set>

#include "logging/log.hpp"
#include "net/seen_tokens.hpp"
#include "import_wandb/imported_run_id.hpp"

namespace velmora {

namespace {

using boost::asio::awaitable;

// One instance covers the whole discovery, across pages and projects, so the closing events give
// totals.
struct Counters {
    std::uint64_t skipped = 0;
    std::uint64_t replaced = 0;
    std::uint64_t retried = 0;
};

// Sent before any decision is known, so the external id here is the one derived from the W&B ids.
// The state, line count and tail step describe the run as W&B lists it now.
ExistingRunLookupRequest lookup_request(const DiscoveredRun& d) {
    ExistingRunLookupRequest r;
    r.sourceProject = d.source_project;
    r.sourceRunName = d.run.name;
    r.sourceNodeId = d.run.id;
    r.velmoraExternalId = d.external_id;
    r.state = d.run.state;
    r.historyLineCount = d.run.historyLineCount;
    r.historyTailStep = d.run.history_tail_step;
    return r;
}

// Called after the lookup, so external_id is already the reused id where the control plane named
// one. The counts start at zero even for a run that was partly imported before.
UpsertRunRequest queued_run(const DiscoveredRun& d) {
    UpsertRunRequest r;
    r.sourceProject = d.source_project;
    r.sourceRunName = d.run.name;
    r.sourceNodeId = d.run.id;
    // An empty display name falls back to the run's name, so the registered run has something to
    // show.
    r.displayName = d.run.displayName.empty() ? d.run.name : d.run.displayName;
    r.status = "queued";
    r.velmoraExternalId = d.external_id;
    r.segmentsDiscovered = 0;
    r.segmentsCompleted = 0;
    r.mediaDiscovered = 0;
    r.mediaCompleted = 0;
    r.currentStep = 0;
    r.historyLineCount = d.run.historyLineCount;
    r.historyTailStep = d.run.history_tail_step;
    r.fileCount = d.run.fileCount;
    r.mediaProbe = d.run.media_status;
    r.sampledMediaTypes = d.run.media_kinds;
    return r;
}

// Asks about `runs` in chunks and applies the answers: the runs to keep, in
// order, with their ids and flags set.
awaitable<Result<std::vector<DiscoveredRun>>> apply_lookups(const ControlPlaneClient& cp,
                                                            std::vector<DiscoveredRun> runs, Counters& counters) {
    std::vector<DiscoveredRun> kept;
    // Lookups are split to bound the size of each request. With a chunk of 100, for example, 250
    // runs would be asked about as 0 to 99, 100 to 199 and 200 to 249.
    for (std::size_t start = 0; start < runs.size(); start += kLookupChunk) {
        const std::size_t end = std::min(runs.size(), start + kLookupChunk);
        Json list = Json::array();
        for (std::size_t i = start; i < end; ++i) list.push_back(existing_run_lookup_json(lookup_request(runs[i])));
        Json payload = Json::object();
        payload["runs"] = std::move(list);
        auto reply = co_await call_import_job_action<std::vector<std::optional<ExistingRunRecord>>>(
            cp, "lookup-existing-runs", std::move(payload), true, &decode_existing_run_lookup);
        if (!reply.ok()) co_return std::move(reply).take_error();
        // Answers carry meaning by position, so a shorter or longer list could attach one run's
        // decision to another. The whole discovery fails instead of guessing.
        if (reply->size() != end - start)
            co_return Error::msg(fmt::format("Control-plane lookup-existing-runs returned {} results for {} requested runs",
                                             reply->size(), end - start));
        for (std::size_t i = start; i < end; ++i) {
            DiscoveredRun& run = runs[i];
            // `i` indexes the full list while the reply covers just this chunk, hence the offset:
            // with start 100, run 103 reads answer 3.
            const auto& entry = (*reply)[i - start];
            // A null answer means there is no earlier import to deal with; the run is kept with
            // its derived id and both flags off.
            if (entry) {
                switch (entry->decision) {
                    case ExistingRunDecision::SkipUpToDate:
                        ++counters.skipped;
                        // Continues the enclosing for loop, not the switch, so the run never
                        // reaches `kept`.
                        continue;
                    case ExistingRunDecision::RetryFailed:
                        // The id from the answer replaces the derived one, so the new attempt
                        // writes under the id of the import it has to clear.
                        run.external_id = entry->externalId;
                        run.retry_failed_import = true;
                        ++counters.retried;
                        break;
                    case ExistingRunDecision::ReplaceExisting:
                        // Same id reuse as for a failed import, but the other flag is set, which
                        // tells a complete, stale import from a partial one.
                        run.external_id = entry->externalId;
                        run.replace_existing_import = true;
                        ++counters.replaced;
                        break;
                }
            }
            kept.push_back(std::move(run));
        }
    }
    co_return kept;
}

// Awaits the post, so events go out in order, but drops its status: a failed event must not turn a
// good plan into an error.
awaitable<void> post_job_info(const ControlPlaneClient& cp, std::string message, std::optional<Json> data) {
    // The outcome of a job event never matters to discovery.
    Status ignored = co_await post_import_job_event(cp, "info", "job", std::nullopt, std::nullopt,
                                                    std::move(message), std::move(data));
    (void)ignored;
}

Json count_data(const char* key, std::uint64_t n) {
    Json d = Json::object();
    d[key] = n;
    return d;
}

}  // namespace

awaitable<Result<std::vector<DiscoveredRun>>> plan_import_job_runs(ControlPlaneClient cp, WandbClient wandb,
                                                                   ClaimedJobConfig config, JobFlag cancel) {
    // No list means every run is wanted. A list that is present but empty still creates the
    // filter, and then no run passes.
    std::optional<std::set<std::string>> filter;
    if (config.runNames) filter.emplace(config.runNames->begin(), config.runNames->end());
    // Reads the shared flag anew on each call, so a cancellation raised during an await is noticed
    // at the next check.
    auto cancelled = [&cancel] { return cancel->load(); };

    std::vector<DiscoveredRun> planned;
    Counters counters;
    bool stopped = false;
    for (const std::string& project : config.projects) {
        std::optional<std::string> cursor;
        // Lives as long as one project's paging, like the cursor, so cursors of different projects
        // are not compared.
        SeenTokens cursors_seen;
        for (;;) {
            if (cancelled()) {
                stopped = true;
                break;
            }
            auto page = co_await fetch_wandb_runs_page(wandb, config.entity, project, cursor);
            if (!page.ok()) co_return std::move(page).take_error();
            // Checked again because the fetch may have taken a while. The page just read is
            // dropped before any of its runs is looked up or registered.
            if (cancelled()) {
                stopped = true;
                break;
            }
            // An empty page ends the project, even if it came with a cursor.
            if (page->runs.empty()) break;
            // A cursor handed out twice would page, look up and register
            // the same runs for ever.
            if (page->next_cursor && !cursors_seen.first_time(*page->next_cursor))
                co_return Error::msg(fmt::format(
                    "W&B returned a page cursor it had already given while listing the runs of project {}",
                    project));

            std::vector<DiscoveredRun> runs;
            for (auto& r : page->runs) {
                // Matches the run's name, not its display name. A page where nothing matches does
                // not end the project; paging goes on while there is a cursor.
                if (filter && filter->count(r.name) == 0) continue;
                DiscoveredRun d;
                // Must precede the move of `r` below, which takes its id away.
                d.external_id = imported_run_id(config.entity, r.id);
                d.source_project = project;
                d.run = std::move(r);
                runs.push_back(std::move(d));
            }
            // Oldest first, with the name breaking ties so the order is repeatable. Sorting covers
            // one page only; pages keep the order in which W&B returned them.
            std::stable_sort(runs.begin(), runs.end(), [](const DiscoveredRun& a, const DiscoveredRun& b) {
                if (a.run.createdAt != b.run.createdAt) return a.run.createdAt < b.run.createdAt;
                return a.run.name < b.run.name;
            });
            if (!runs.empty()) {
                auto kept = co_await apply_lookups(cp, std::move(runs), counters);
                if (!kept.ok()) co_return std::move(kept).take_error();
                // When every run of the page was up to date, there is nothing to register and no
                // request is made.
                if (!kept->empty()) {
                    Json list = Json::array();
                    for (const auto& d : *kept) list.push_back(upsert_run_json(queued_run(d)));
                    Json payload = Json::object();
                    payload["runs"] = std::move(list);
                    // Registration comes before the runs join the plan. If it fails, the whole
                    // call returns the error, though runs registered from earlier pages stay
                    // registered.
                    auto upserted = co_await call_import_job_action<ReplyDocument>(cp, "upsert-runs", std::move(payload), true,
                                                                          &decode_any_reply);
                    if (!upserted.ok()) co_return std::move(upserted).take_error();
                    // Moved only now, since the payload above was built from the same runs.
                    for (auto& d : *kept) planned.push_back(std::move(d));
                }
            }
            // This page's runs are already registered and planned, so stopping here keeps them and
            // skips only what follows.
            if (cancelled()) {
                stopped = true;
                break;
            }
            if (!page->next_cursor) break;
            cursor = page->next_cursor;
        }
        // The break inside the paging loop leaves just that loop; this one keeps the remaining
        // projects from being listed.
        if (stopped) break;
    }

    if (stopped)
        co_await post_job_info(cp, "Cancellation requested during W&B run discovery; remaining pages will be skipped.",
                               std::nullopt);
    // Zero counts send no event, so a first import with nothing to skip, replace or retry adds
    // none of these three.
    if (counters.skipped > 0)
        co_await post_job_info(cp, fmt::format("Skipped {} already imported up-to-date run(s)", counters.skipped),
                               count_data("skippedFreshRuns", counters.skipped));
    if (counters.replaced > 0)
        co_await post_job_info(
            cp, fmt::format("Replacing {} already imported run(s) with newer W&B data from W&B.", counters.replaced),
            count_data("staleImportedRuns", counters.replaced));
    if (counters.retried > 0)
        co_await post_job_info(cp, fmt::format("Retrying {} previously failed partial import(s)", counters.retried),
                               count_data("retriedFailedRuns", counters.retried));
    log::info(kImportJobLog, "discovered {} runs for import job", planned.size());
    co_return planned;
}

}  // namespace velmora
