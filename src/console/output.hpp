#pragma once
// Text to standard output or standard error. Each piece goes out in one
// write and is flushed at once, so lines of concurrent tasks never mix, a
// reader of a stream sees each record as soon as it is made, and a line is
// out before a crash or a kill.

#include <cstdio>
#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// Writes the text and flushes; a failed write (a closed pipe) is the
// operating system's error.
Status write_text(std::FILE* out, std::string_view text);

// write_text to standard output: the commands' results.
Status write_stdout(std::string_view text);

// Called first thing in the process: each of standard input, output and
// error that is closed is opened on the null device, so that no file the
// process opens later takes its number (and gets what was meant for the
// stream, or hands over what it read); what is written to such a stream goes
// nowhere. Which of them were closed is remembered.
void hold_closed_standard_streams();

// A command whose product is what it prints asks this before its first
// request: standard output closed when the process started fails it as a
// write there would ("Failed to write standard output: Bad file
// descriptor").
Status check_standard_output();

// The same for a command writing its product to `target` ("-": standard
// output), asked before its first request. A name that leads to a standard
// stream closed when the process started, through the system's names of
// this process's descriptors (/dev/stdin, /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N) and any symbolic
// links on the way, fails with that one message too: the null device
// holding the stream's number would take the data and report success.
Status check_output_target(const std::string& target);

// The line and a newline; a failure to write is ignored (messages beside
// the result, which have nowhere else to go).
void write_line(std::FILE* out, std::string_view line);

// Writes all of `bytes` to the descriptor; the system's error as it is.
Status write_all_fd(int fd, std::string_view bytes);

// The whole content of the file open at `from` (from its first byte,
// whatever its position) written to `to`, in the kernel where it can: a
// payload of gigabytes never passes through memory. The system's error as
// it is, of the read or of the write.
Status copy_file_to_fd(int from, int to);

// copy_file_to_fd to standard output, after what stdio holds for it; a
// failed write names standard output, as write_stdout does.
Status copy_file_to_stdout(int from);

}  // namespace velmora
