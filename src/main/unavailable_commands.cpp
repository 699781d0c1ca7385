// Commands listed by the program whose trees are not part of this build:
// invoking one is a clear error rather than silence.
#include "cli/handlers.hpp"

namespace velmora {

namespace {

Status unavailable(const char* name) {
    return Error::msg(std::string("The ") + name + " command is not available in this build");
}

}  // namespace

boost::asio::awaitable<Status> run_get_command(GetArgs) { co_return unavailable("get"); }
boost::asio::awaitable<Status> run_export_command(ExportArgs) { co_return unavailable("export"); }
boost::asio::awaitable<Status> run_import_command(ImportArgs) { co_return unavailable("import"); }

}  // namespace velmora
