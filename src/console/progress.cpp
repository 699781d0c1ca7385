/*
 * Keeps one terminal line up to date with a job's progress and lets other output pass without
 * mixing with it. A change of total, position or message takes the bar's own lock, alters the
 * field and redraws; a draw renders the template into coloured pieces, cuts them to the terminal's
 * width and overwrites the line in place. Visible bars also sit in a process-wide list under a
 * separate lock, from construction to destruction, so that outside writers can clear them and
 * bring them back. Methods ending in _locked expect the caller to hold the bar's lock.
 */
#include "console/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "console/output.hpp"
#include "basics/text.hpp"

namespace velmora {

ProgressTarget ProgressBar::from_environment() {
    // The early returns hand back this default, whose null `out` hides the bar; `out` is set last,
    // after the checks have passed.
    ProgressTarget t;
    if (::isatty(STDERR_FILENO) == 0) return t;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return t;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return t;
    // The size query may fail or report 0 columns; the default width of 80 then stays.
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) t.width = ws.ws_col;
    t.out = stderr;
    return t;
}

namespace {

// The bars that may be on screen, for lines that do not go through them.
std::mutex& shown_mutex() {
    static std::mutex m;
    return m;
}

// Read and changed only with shown_mutex() held. The pointers own nothing, so a bar must take
// itself out before it dies.
std::vector<ProgressBar*>& shown_bars() {
    static std::vector<ProgressBar*> bars;
    return bars;
}

}  // namespace

ProgressBar::ProgressBar(ProgressTarget target, std::uint64_t total, ProgressStyle style)
    : target_(target), style_(std::move(style)), total_(total) {
    // A hidden bar has nothing to clear, so it is not listed. `target_` does not change after
    // construction, so the destructor's same test agrees with this one.
    if (!visible()) return;
    std::lock_guard lock(shown_mutex());
    shown_bars().push_back(this);
}

ProgressBar::~ProgressBar() {
    // finish() takes and releases the bar's lock before the list's lock is taken. Holding both
    // here in that order could deadlock with write_past_progress_bars.
    finish();
    if (!visible()) return;
    std::lock_guard lock(shown_mutex());
    std::erase(shown_bars(), this);
}

void write_past_progress_bars(int fd, const std::function<void()>& write) {
    // Lock order: the list, then each bar; a bar never takes the list's
    // lock while it holds its own.
    std::lock_guard lock(shown_mutex());
    std::vector<ProgressBar*>& bars = shown_bars();
    // The list's lock stays held on this path too, so `write` must not create or destroy a visible
    // bar.
    if (bars.empty() || ::isatty(fd) == 0) {
        write();
        return;
    }
    // These locks last until the function returns, so no other thread can draw between the
    // clearing and the write. std::mutex is not recursive: `write` must not call a locking method
    // of a listed bar.
    std::vector<std::unique_lock<std::mutex>> held;
    std::vector<bool> was_drawn;
    for (ProgressBar* bar : bars) {
        held.emplace_back(bar->mu_);
        // Saved before clear_locked() resets drawn_. A bar that was not yet drawn, or is finished,
        // is not brought up by the redraw.
        was_drawn.push_back(bar->drawn_);
        bar->clear_locked();
    }
    write();
    for (std::size_t i = 0; i < bars.size(); ++i)
        if (was_drawn[i]) bars[i]->draw_locked();
}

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
    // The position may pass the total: {pos} shows it as it is, while the bar and the ETA use the
    // smaller of the two.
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

void ProgressBar::println(std::string_view line) {
    // One lock spans clearing, writing and redrawing, so another thread's update cannot land in
    // between. After finish() just the line itself is written.
    std::lock_guard lock(mu_);
    clear_locked();
    write_line(target_.out != nullptr ? target_.out : stderr, line);
    draw_locked();
}

void ProgressBar::finish() {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit finish(), finds drawn_ false and
    // writes nothing.
    clear_locked();
    finished_ = true;
}

std::string ProgressBar::render() const {
    // Code that already holds mu_ must call render_locked() instead. The spinner does not move
    // here, only in a draw.
    std::lock_guard lock(mu_);
    return render_locked();
}

namespace {

// The spinner's frames, one per draw.
constexpr std::string_view kSpinner[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};

std::string_view ansi_colour(std::string_view name) {
    if (name == "black") return "\x1b[30m";
    if (name == "red") return "\x1b[31m";
    if (name == "green") return "\x1b[32m";
    if (name == "yellow") return "\x1b[33m";
    if (name == "blue") return "\x1b[34m";
    if (name == "magenta") return "\x1b[35m";
    if (name == "cyan") return "\x1b[36m";
    if (name == "white") return "\x1b[37m";
    // An unknown or empty name gives no escape, and render_locked() then leaves out the reset as
    // well.
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";

// A line in pieces, each with the colour it is drawn in, so that it can be
// cut to the terminal's width by what shows, not by its escape bytes.
struct Piece {
    std::string_view colour;
    std::string text;
};

std::string elapsed_precise(std::chrono::seconds::rep secs) {
    char clock[32];
    // Hours do not wrap at 24: 3725 s gives 01:02:05 and 360000 s gives 100:00:00.
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return clock;
}

// "42s", "3m", "2h", "5d": the largest whole unit.
std::string compact_duration(double secs) {
    // Negative and NaN inputs become 0 before the cast. The divisions round down: 90 s gives "1m"
    // and 7199 s gives "1h".
    const auto s = static_cast<std::uint64_t>(secs > 0 ? secs : 0);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

// The characters of `chars` as whole UTF-8 sequences: filled, current, empty.
std::vector<std::string> bar_chars(std::string_view chars) {
    std::vector<std::string> out;
    // next_utf8_scalar moves `i` on, so an entry keeps all bytes of its character. Missing entries
    // repeat the last one: "=>" gives "=", ">", ">", and an empty string gives three "#".
    for (std::size_t i = 0; i < chars.size();) {
        const std::size_t start = i;
        next_utf8_scalar(chars, i);
        out.emplace_back(chars.substr(start, i - start));
    }
    while (out.size() < 3) out.emplace_back(out.empty() ? "#" : out.back());
    return out;
}

}  // namespace

std::string ProgressBar::render_counter_locked() const {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    std::string line = "[" + elapsed_precise(secs) + "] " + std::to_string(position_);
    if (!message_.empty()) line += " " + message_;
    // The last column stays free so that the line does not wrap; a width of 0 or 1 means no cut.
    if (target_.width > 1) line = truncate_scalars(line, target_.width - 1);
    return line;
}

std::string ProgressBar::render_locked() const {
    if (total_ == 0 && style_.tmpl == ProgressStyle{}.tmpl) return render_counter_locked();
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    const double secs = std::chrono::duration<double>(elapsed).count();
    std::vector<Piece> pieces;
    // The bar's two pieces (done, rest) at `width` columns.
    auto draw_bar = [this](std::size_t width) {
        const std::vector<std::string> chars = bar_chars(style_.chars);
        // At 15 of 40 over 30 columns, 11.25 rounds down to 11 filled, then one current and 18
        // empty. At the full total `filled` equals `width` and the current character is left out.
        const std::uint64_t pos = std::min(position_, total_);
        const auto filled = total_ == 0 ? std::size_t{0}
                                        : static_cast<std::size_t>(static_cast<double>(pos) /
                                                                   static_cast<double>(total_) * static_cast<double>(width));
        std::pair<std::string, std::string> bar;
        for (std::size_t k = 0; k < filled; ++k) bar.first += chars[0];
        if (filled < width) {
            bar.first += chars[1];
            for (std::size_t k = filled + 1; k < width; ++k) bar.second += chars[2];
        }
        return bar;
    };
    std::size_t bar_width = 0;
    std::size_t bar_at = SIZE_MAX;
    auto plain = [&](std::string text) {
        if (!pieces.empty() && pieces.back().colour.empty())
            pieces.back().text += text;
        else
            pieces.push_back({"", std::move(text)});
    };
    std::string_view tmpl = style_.tmpl;
    while (!tmpl.empty()) {
        const std::size_t open = tmpl.find('{');
        const std::size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
        // A "{" without its "}" makes the rest of the template plain text and ends the loop.
        if (close == std::string_view::npos) {
            plain(std::string(tmpl));
            break;
        }
        plain(std::string(tmpl.substr(0, open)));
        std::string_view key = tmpl.substr(open + 1, close - open - 1);
        tmpl.remove_prefix(close + 1);
        // "name:spec", the spec being "[width][.colour[/colour]]".
        std::string_view spec;
        if (const auto colon = key.find(':'); colon != std::string_view::npos) {
            spec = key.substr(colon + 1);
            key = key.substr(0, colon);
        }
        // "40.cyan/blue" splits into width "40" and colours "cyan" and "blue"; ".green" has an
        // empty width, and its one colour serves for both parts.
        std::string_view width_text = spec.substr(0, spec.find('.'));
        std::string_view colours = spec.size() > width_text.size() ? spec.substr(width_text.size() + 1) : "";
        std::string_view first_colour = colours.substr(0, colours.find('/'));
        std::string_view second_colour =
            colours.size() > first_colour.size() ? colours.substr(first_colour.size() + 1) : first_colour;
        if (key == "spinner") {
            pieces.push_back({ansi_colour(first_colour), std::string(kSpinner[spinner_frame_ % std::size(kSpinner)])});
        } else if (key == "bar") {
            bar_width = parse_decimal_u64(width_text).value_or(20);
            bar_at = pieces.size();
            auto [done, rest] = draw_bar(bar_width);
            pieces.push_back({ansi_colour(first_colour), std::move(done)});
            pieces.push_back({ansi_colour(second_colour), std::move(rest)});
        } else if (key == "pos") {
            plain(std::to_string(position_));
        } else if (key == "len") {
            plain(std::to_string(total_));
        } else if (key == "eta") {
            const std::uint64_t pos = std::min(position_, total_);
            // The average time per step so far, times the steps left: 30 s for 10 of 40 gives 90
            // s, shown as "1m". Position 0 has no average and shows "0s".
            const double left = pos == 0 ? 0.0 : secs / static_cast<double>(pos) * static_cast<double>(total_ - pos);
            plain(compact_duration(left));
        } else if (key == "elapsed_precise") {
            plain(elapsed_precise(static_cast<std::chrono::seconds::rep>(secs)));
        } else if (key == "msg") {
            plain(message_);
        } else {
            // An unknown key stays visible as text, without its spec: "{foo:3}" is drawn as
            // "{foo}".
            plain("{" + std::string(key) + "}");
        }
    }
    // An empty message leaves no blank at the end.
    while (!pieces.empty()) {
        std::string& text = pieces.back().text;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (!text.empty()) break;
        pieces.pop_back();
    }
    // A line wider than the terminal would wrap, and the carriage return
    // would then redraw only its last row.
    std::size_t room = target_.width > 1 ? target_.width - 1 : SIZE_MAX;
    // The bar gives way first, down to a few columns, so that the message
    // (the counts at its end) shows whole on a narrow terminal.
    constexpr std::size_t kNarrowestBar = 10;
    if (bar_at != SIZE_MAX && bar_at + 1 < pieces.size() && bar_width > kNarrowestBar) {
        std::size_t used = 0;
        for (const Piece& piece : pieces) used += scalar_count(piece.text);
        if (used > room) {
            const std::size_t width = std::max(kNarrowestBar, bar_width - std::min(bar_width, used - room));
            std::tie(pieces[bar_at].text, pieces[bar_at + 1].text) = draw_bar(width);
        }
    }
    std::string line;
    for (const Piece& piece : pieces) {
        if (room == 0) break;
        // Room is counted in characters and escapes are added after the cut, so a colour never
        // loses its reset. A piece cut to nothing writes no escapes either.
        std::string text = truncate_scalars(piece.text, room);
        room -= scalar_count(text);
        if (text.empty()) continue;
        if (!piece.colour.empty()) line += piece.colour;
        line += text;
        if (!piece.colour.empty()) line += kReset;
    }
    return line;
}

void ProgressBar::draw_locked() {
    if (target_.out == nullptr || finished_) return;
    ++spinner_frame_;
    const std::string line = render_locked();
    // Back to the first column, then erase the whole line, so a shorter line leaves no remains of
    // a longer one.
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
