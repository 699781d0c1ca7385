#include "reporter/socket_address.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/reporter_settings.hpp"

namespace velmora {

namespace fs = std::filesystem;

Result<PrivateSocketFolder> make_private_socket_folder(std::string_view run_id) {
    // A starting reporter whose new folder another process got at first
    // (a thing of theirs at the name) makes another.
    constexpr int kAttempts = 8;
    const std::string prefix = fmt::format("velmora-{}-", run_id);
    std::vector<std::string> refused;
    for (const SocketBase& base : socket_fallback_bases()) {
        const std::string shown = base.source.empty() ? base.path : base.source + " " + base.path;
        const auto refuse = [&](const std::string& why) { refused.push_back(fmt::format("{}: {}", shown, why)); };
        auto parent = HeldFolder::open_private(base.path);
        if (!parent) {
            refuse(parent.error().display());
            continue;
        }
        std::optional<MarkedFolder> made;
        std::string why = "another process took the name each time";
        for (int attempt = 0; attempt < kAttempts && !made; ++attempt) {
            auto tried = make_marked_folder(*parent, prefix);
            if (!tried) {
                why = tried.error().display();
                break;
            }
            made = std::move(*tried);
        }
        if (!made) {
            refuse(why);
            continue;
        }
        // From the resolved base: no link lies on the path the SDK walks.
        fs::path path = parent->path() / made->name;
        return PrivateSocketFolder{std::move(*parent), std::move(*made), std::move(path)};
    }
    return Error::msg(fmt::format("Failed to create socket folder: no place for it is private to this user: {}",
                                  fmt::join(refused, "; ")));
}

}  // namespace velmora
