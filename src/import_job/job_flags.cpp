/*
 * Builds a job's cancellation by registering a callback on its token that sets the polled flag.
 */
#include "import_job/job_flags.hpp"

namespace velmora {

JobCancel new_job_cancel() {
    JobCancel c;
    c.flag = new_job_flag();
    c.raises_flag = std::make_shared<CancelRegistration>(
        c.token.on_cancel([flag = c.flag] { flag->store(true, std::memory_order_seq_cst); }));
    return c;
}

}  // namespace velmora
