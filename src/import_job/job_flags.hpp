#pragma once
// The job-wide flags: the job's cancellation (raised by a cancellation
// request from the control plane, or by SIGTERM; never undone) and the
// heartbeat's stop flag (raised by the executor at the end). The stages
// poll plain flags rather than break their requests on a token: a
// cancellation lets work in flight finish its current step.

#include <utility>

#include <atomic>
#include <memory>

#include "async/cancel.hpp"

namespace velmora {

using JobFlag = std::shared_ptr<std::atomic<bool>>;

inline JobFlag new_job_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The job's cancellation. Raising it cancels `token`, which wakes the waits
// that take one (the write gate), and in the same call raises `flag`, which
// the stages poll. Copies share both.
struct JobCancel {
    CancelToken token;
    JobFlag flag;
    std::shared_ptr<CancelRegistration> raises_flag;

    void raise() const { token.cancel(); }
    bool raised() const { return flag->load(); }
};

JobCancel new_job_cancel();

}  // namespace velmora
