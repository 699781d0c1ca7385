// Placeholder until the account commands land: says so rather than
// pretending to succeed.
#include "main/handlers.hpp"

namespace velmora {

boost::asio::awaitable<Status> run_login_command(LoginArgs args) {
    co_return Error::msg("The login command is not available in this build");
}

}  // namespace velmora
