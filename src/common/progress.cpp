/*
 * Draws a one-line progress bar on a terminal and redraws it in place. Public methods that change
 * or render the bar take mu_ and then call the _locked helpers, which expect it to be held.
 * Changing the total, position or message redraws at once, and tick redraws so that the clock
 * moves. Without an output stream, or after finish, drawing does nothing.
 */
#include "common/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/output.hpp"
#include "common/text.hpp"

namespace velmora {

ProgressTarget ProgressBar::from_environment() {
    ProgressTarget t;
    if (::isatty(STDERR_FILENO) == 0) return t;
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    if (no_color != nullptr && *no_color != '\0') return t;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return t;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) t.width = ws.ws_col;
    // Set last, so the early returns above hand back a target with no stream assigned here. A
    // failed size query only leaves width at its default.
    t.out = stderr;
    return t;
}

ProgressBar::ProgressBar(ProgressTarget target, std::uint64_t total) : target_(target), total_(total) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::set_total(std::uint64_t total) {
    std::lock_guard lock(mu_);
    total_ = total;
    draw_locked();
}

void ProgressBar::set_position(std::uint64_t position) {
    std::lock_guard lock(mu_);
    position_ = position;
    draw_locked();
}

void ProgressBar::inc(std::uint64_t delta) {
    std::lock_guard lock(mu_);
    position_ += delta;
    draw_locked();
}

void ProgressBar::set_message(std::string message) {
    std::lock_guard lock(mu_);
    message_ = std::move(message);
    draw_locked();
}

void ProgressBar::tick() {
    std::lock_guard lock(mu_);
    draw_locked();
}

// The bar is cleared, the line written and the bar drawn again under one lock, so no other update
// can draw in between. With no stream for the bar, the line still goes to standard error.
void ProgressBar::println(std::string_view line) {
    std::lock_guard lock(mu_);
    clear_locked();
    write_line(target_.out != nullptr ? target_.out : stderr, line);
    draw_locked();
}

// May be called again, as the destructor does: by then drawn_ is false and nothing is erased.
void ProgressBar::finish() {
    std::lock_guard lock(mu_);
    clear_locked();
    finished_ = true;
}

std::string ProgressBar::render() const {
    std::lock_guard lock(mu_);
    return render_locked();
}

std::string ProgressBar::render_locked() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    char clock[32];
    // 3725 seconds show as [01:02:05].
    std::snprintf(clock, sizeof clock, "[%02lld:%02lld:%02lld]", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string line = clock;
    // An unknown total is 0: only the count is shown, and the division below is avoided.
    if (total_ > 0) {
        constexpr std::size_t kBar = 30;
        // Only the bar is clamped; the count beside it shows the real position, such as 12/10. At
        // 50 of 200, filled is 7: seven `#`, one `>` and 22 `-` make 30. A full bar has no `>`.
        const std::uint64_t pos = std::min(position_, total_);
        const auto filled = static_cast<std::size_t>(static_cast<double>(pos) / static_cast<double>(total_) * kBar);
        line += " [";
        line.append(filled, '#');
        if (filled < kBar) {
            line += '>';
            line.append(kBar - filled - 1, '-');
        }
        line += "] " + std::to_string(position_) + "/" + std::to_string(total_);
    } else {
        line += " " + std::to_string(position_);
    }
    if (!message_.empty()) line += " " + message_;
    // A line wider than the terminal would wrap, and the carriage return
    // would then redraw only its last row.
    if (target_.width > 1) line = truncate_scalars(line, target_.width - 1);
    return line;
}

void ProgressBar::draw_locked() {
    if (target_.out == nullptr || finished_) return;
    const std::string line = render_locked();
    // Back to the first column and erase the row, so a shorter line leaves nothing of the longer
    // one. No line break follows, which keeps the cursor on the row for the next redraw.
    std::fputs("\r\x1b[2K", target_.out);
    std::fwrite(line.data(), 1, line.size(), target_.out);
    std::fflush(target_.out);
    drawn_ = true;
}

void ProgressBar::clear_locked() {
    if (target_.out == nullptr || !drawn_) return;
    std::fputs("\r\x1b[2K", target_.out);
    std::fflush(target_.out);
    drawn_ = false;
}

}  // namespace velmora
