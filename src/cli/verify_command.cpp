// Placeholder until the account commands land: says so rather than
// pretending to succeed.
#include "main/handlers.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_verify_command(VerifyArgs args) {
    co_return Error::msg("The verify command is not available in this build");
}

}  // namespace velmora
