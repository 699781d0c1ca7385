// The real ingest requests of a sync. The shared ingest client is not part
// of this build yet: until it is, every request fails with a clear message
// and the run stays unsynced for a later sync.
#include "sync/sync_run.hpp"

#include "config/reporter_settings.hpp"

namespace velmora {

namespace {

class UnavailableIngest : public SyncIngest {
public:
    boost::asio::awaitable<Result<SyncInitReply>> init_run(const std::string&, const InitMessage&) override {
        co_return unavailable();
    }
    boost::asio::awaitable<Status> post_batch(const std::string&, const std::string&, std::uint32_t,
                                              const std::string&, const std::string&) override {
        co_return unavailable();
    }
    boost::asio::awaitable<Status> post_batch_body(const Json&) override { co_return unavailable(); }
    boost::asio::awaitable<Status> post_snapshot(const Json&) override { co_return unavailable(); }
    boost::asio::awaitable<Status> post_config(const std::string&, const Json&, const std::optional<Json>&) override {
        co_return unavailable();
    }
    boost::asio::awaitable<Status> upload_console_log(const std::string&, const std::string&,
                                                      const std::filesystem::path&) override {
        co_return unavailable();
    }
    boost::asio::awaitable<Status> upload_git_diff(const std::string&, const std::string&,
                                                   const std::filesystem::path&) override {
        co_return unavailable();
    }
    boost::asio::awaitable<Status> post_stop(const std::string&, const Json&) override { co_return unavailable(); }

private:
    static Error unavailable() { return Error::msg("The ingest client is not available in this build"); }
};

}  // namespace

std::unique_ptr<SyncIngest> make_sync_ingest_client(const ReporterSettings&) {
    return std::make_unique<UnavailableIngest>();
}

}  // namespace velmora
