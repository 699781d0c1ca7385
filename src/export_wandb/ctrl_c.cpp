// The export's Ctrl-C: the first lets the downloads in flight finish, the
// second ends the process at once. It stays in place for the rest of the
// process.

#include <signal.h>
#include <unistd.h>

#include "async/signals.hpp"
#include "export_wandb/export_options.hpp"

namespace velmora {

void install_export_ctrl_c_handler(CancelFlag flag) {
    // Made once, by the first call: a function-local static.
    static SignalListener listener(SignalPlan{
        .signals = {SIGINT},
        .on_first =
            [flag = std::move(flag)](int) {
                static constexpr char kNotice[] = "\nCtrl-C received, finishing in-flight downloads...\n";
                [[maybe_unused]] auto w = ::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
                flag->store(true);
            },
        .exit_on_second = 1,
    });
}

}  // namespace velmora
