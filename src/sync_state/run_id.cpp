/*
 * Accepts a run id of eight ASCII hexadecimal digits in either letter case, leaves it unchanged,
 * and quotes a refused one in the error.
 */
#include "sync_state/run_id.hpp"

#include <fmt/format.h>

namespace velmora {

Status validate_run_id(std::string_view run_id) {
    bool ok = run_id.size() == 8;
    for (char c : run_id)
        ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (ok) return ok_status();
    return Error::msg(fmt::format("Invalid run id {}: expected 8 hexadecimal characters",
                                  quote_debug(run_id)));
}

}  // namespace velmora
