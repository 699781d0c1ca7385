#pragma once
// A one-line progress bar on standard error, shared by the tasks of a long
// command (exports, imports). It draws only when standard error is a
// terminal and neither NO_COLOR (non-empty) nor TERM=dumb is set: piped or
// logged output never gets carriage returns and escape codes.
//
//   ProgressBar bar(ProgressBar::from_environment(), total);
//   bar.set_message("3 uploading");
//   bar.inc(1);
//   bar.println("  run x failed");   // the bar steps aside for the line
//   bar.finish();
//
// Thread-safe: every call takes the bar's lock, and a line is written whole.
// Lines written by other means (the log) step around a bar through
// write_past_progress_bars.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

// Where and whether a bar draws.
struct ProgressTarget {
    std::FILE* out = nullptr;  // nullptr: the bar is hidden
    std::size_t width = 80;    // the terminal's columns
};

// How a bar looks: a template of keys in braces and the bar's characters.
//   {spinner:.green}      a turning spinner, in a colour
//   {bar:40.cyan/blue}    a bar of 40 columns: done part in cyan, rest in blue
//   {pos} {len}           position and length
//   {eta}                 remaining time ("12s", "3m", "2h")
//   {elapsed_precise}     elapsed time as hh:mm:ss
//   {msg}                 the message
// Other text is drawn as it stands. `chars` holds the bar's characters:
// filled, current, empty ("#>-"). Colours are ANSI: a bar draws only on a
// terminal that welcomes them (see from_environment).
struct ProgressStyle {
    std::string tmpl = "[{elapsed_precise}] [{bar:30}] {pos}/{len} {msg}";
    std::string chars = "#>-";
};

class ProgressBar {
public:
    // Standard error when it is a terminal and colours/escapes are welcome.
    static ProgressTarget from_environment();

    // A bar of `total` steps; 0 means unknown: the default style then
    // draws a counter without a bar.
    explicit ProgressBar(ProgressTarget target, std::uint64_t total = 0, ProgressStyle style = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool visible() const { return target_.out != nullptr; }

    void set_total(std::uint64_t total);
    void set_position(std::uint64_t position);
    void inc(std::uint64_t delta = 1);
    void set_message(std::string message);
    // Redraws (the elapsed time moves even when nothing else does).
    void tick();

    // Writes a line to standard error: the bar is cleared first and drawn
    // again after, so the two never mix on one line. Without a visible bar
    // the line is still written (to stderr).
    void println(std::string_view line);

    // Clears the bar for good; later calls draw nothing.
    void finish();

    // The line as it would be drawn now (without the carriage return).
    std::string render() const;

private:
    friend void write_past_progress_bars(int fd, const std::function<void()>& write);

    std::string render_locked() const;
    std::string render_counter_locked() const;
    void draw_locked();
    void clear_locked();

    mutable std::mutex mu_;
    ProgressTarget target_;
    ProgressStyle style_;
    std::uint64_t total_ = 0;
    std::size_t spinner_frame_ = 0;  // moves with every draw
    std::uint64_t position_ = 0;
    std::string message_;
    bool finished_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Runs `write`, which writes to descriptor `fd` (a log line on standard
// output, say). When `fd` is a terminal, every bar on screen is cleared
// first and drawn again after, so the line starts on a clean line of its
// own, as with println.
void write_past_progress_bars(int fd, const std::function<void()>& write);

}  // namespace velmora
