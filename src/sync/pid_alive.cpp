#include "sync/pid_alive.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// The state letter follows the command name, which is in parentheses and may
// itself hold parentheses and blanks: take the last ')'.
std::optional<char> proc_state(std::int32_t pid) {
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

bool option_value_matches(const std::vector<std::string>& args, std::string_view option,
                          std::string_view value) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == option && i + 1 < args.size() && args[i + 1] == value) return true;
        if (a.size() == option.size() + 1 + value.size() && a.compare(0, option.size(), option) == 0 &&
            a[option.size()] == '=' && a.compare(option.size() + 1, std::string::npos, value) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> split_cmdline(std::string_view raw) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string_view::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool proc_facts_say_reporter(std::optional<char> state,
                             const std::optional<std::vector<std::string>>& cmdline,
                             std::string_view run_id) {
    // A zombie (or a dead task the kernel still lists) answers signal 0 but
    // will never write again.
    if (state && (*state == 'Z' || *state == 'X' || *state == 'x')) return false;
    if (!cmdline) return true;  // nothing to compare: trust the signal
    // An empty command line is a kernel thread or a process being torn down.
    if (cmdline->empty()) return false;
    bool has_reporter_command = false;
    for (size_t i = 1; i < cmdline->size(); ++i)
        if ((*cmdline)[i] == "reporter") has_reporter_command = true;
    if (!has_reporter_command) return false;
    if (option_value_matches(*cmdline, "--run-id", run_id)) return true;
    // The short form, given apart ("-r ID") or glued ("-rID").
    for (size_t i = 0; i < cmdline->size(); ++i) {
        const std::string& a = (*cmdline)[i];
        if (a == "-r" && i + 1 < cmdline->size() && (*cmdline)[i + 1] == run_id) return true;
        if (a.size() == 2 + run_id.size() && a.compare(0, 2, "-r") == 0 &&
            a.compare(2, std::string::npos, run_id) == 0)
            return true;
    }
    return false;
}

bool reporter_pid_alive(std::int32_t pid, std::string_view run_id) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;

    std::optional<std::vector<std::string>> cmdline;
    if (auto raw = read_small_file("/proc/" + std::to_string(pid) + "/cmdline"))
        cmdline = split_cmdline(*raw);
    return proc_facts_say_reporter(proc_state(pid), cmdline, run_id);
}

}  // namespace velmora
