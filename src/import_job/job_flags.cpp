#include "import_job/job_flags.hpp"

#include <chrono>

#include "common/cancel.hpp"

namespace velmora {

boost::asio::awaitable<Status> follow_cancel_flag(JobFlag cancel, CancelToken token, CancelToken stop) {
    while (!stop.cancelled()) {
        if (cancel->load()) {
            token.cancel();
            co_return ok_status();
        }
        bool waited = co_await sleep_for(std::chrono::milliseconds(100), &stop);
        if (!waited) break;
    }
    co_return ok_status();
}

}  // namespace velmora
