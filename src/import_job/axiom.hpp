#pragma once
// The job's event stream to an Axiom dataset. The parts of the job push
// events explicitly (log lines are not copied); they wait in a bounded
// buffer and go out, all at once, when a flush is asked for. Shipping is
// best effort: nothing here fails the job, and a flush that fails loses its
// records.
//
// A job holds one AxiomHandle, shared by all its tasks; a null handle (no
// token or dataset configured) makes every operation a no-op.

#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "json/json_write.hpp"
#include "async/semaphore.hpp"
#include "export_wandb/wandb_records.hpp"

namespace velmora {

// The public Axiom API, unless VELMORA_AXIOM_URL names another.
inline constexpr std::string_view kDefaultAxiomUrl = "https://api.axiom.co";
// Records kept between two flushes; later ones are dropped and counted.
inline constexpr std::size_t kAxiomBufferLimit = 10000;

struct AxiomSettings {
    // Where the ingest request goes: https, or http to a loopback host.
    std::string base_url = std::string(kDefaultAxiomUrl);
    std::string dataset;
    std::string token;
    std::string environment = "unknown";
    std::string job_id;
    std::size_t buffer_limit = kAxiomBufferLimit;
};

class AxiomLogSink {
public:
    explicit AxiomLogSink(AxiomSettings settings);

    const AxiomSettings& settings() const { return settings_; }

    // Appends one record, or counts it as dropped when the buffer is full.
    void append(Json record);
    // Takes every buffered record, and the number dropped since the last take.
    std::pair<std::vector<Json>, std::uint64_t> take();

    const HttpClient& http() const { return http_; }

    // Flushes started in the background and not yet finished hold one
    // permit each; the job's last flush waits until all are back.
    static constexpr std::size_t kBackgroundFlushLimit = std::size_t{1} << 20;
    const std::shared_ptr<Semaphore>& background_flushes() const { return background_; }

private:
    AxiomSettings settings_;
    HttpClient http_;
    std::shared_ptr<Semaphore> background_ = std::make_shared<Semaphore>(kBackgroundFlushLimit);
    std::mutex mu_;
    std::vector<Json> buffer_;
    std::uint64_t dropped_ = 0;
};

using AxiomHandle = std::shared_ptr<AxiomLogSink>;

// A sink from AXIOM_TOKEN, AXIOM_DATASET (both required and non-empty),
// ENVIRONMENT ("unknown" when unset) and VELMORA_AXIOM_URL; none without a
// token or dataset. A VELMORA_AXIOM_URL that is neither https nor http to a
// loopback host gives none too, with one warning: the token is never sent
// anywhere else.
AxiomHandle axiom_sink_from_env(std::string job_id);

// The record's time: UTC, three fractional digits, "Z".
std::string axiom_time(std::chrono::system_clock::time_point t);

// Builds the record (_time, level, message, environment, source, jobId, then
// the details: an object's keys merged in, any other value under "detail")
// and buffers it.
void push_axiom_event(const AxiomHandle& sink, std::string_view level, std::string_view message,
                      std::optional<Json> details = std::nullopt);

// Sends every buffered record as one JSON array; nothing when there is none.
// A failure is a warning; the records are gone either way.
boost::asio::awaitable<void> flush_axiom_events(AxiomHandle sink);

// Starts flush_axiom_events on `ex` and returns at once, so shipping never
// holds what the caller holds (a run's slot); final_axiom_flush waits for it.
void start_axiom_flush(const AxiomHandle& sink, const boost::asio::any_io_executor& ex);

// The job's last flush: waits for the flushes started in the background,
// then sends what is buffered, so that Axiom gets the job's events in order.
// The background flushes run side by side, each within the request's
// time-out, so a hung Axiom delays the job's end by about two time-outs
// however many runs it had.
boost::asio::awaitable<void> final_axiom_flush(AxiomHandle sink);

// Ships one diagnostic of the W&B download engine: "warn" and "error" keep
// their level, anything else becomes "info".
void forward_download_diagnostic_to_axiom(const AxiomHandle& sink, const DownloadDiagnostic& diagnostic);

// The diagnostics sink a job hands to its W&B client.
DownloadDiagnosticsSink axiom_download_diagnostics(AxiomHandle sink);

}  // namespace velmora
