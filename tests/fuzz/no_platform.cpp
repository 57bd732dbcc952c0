// The platform for the targets that must never reach it: the length reading
// and the piece names do no input or output, so any call ends the run as a
// finding.
#include <stdio.h>
#include <stdlib.h>

#include "platform.hpp"

namespace {

[[noreturn]] void reached(const char* what)
{
    fprintf(stderr, "the platform was called: %s\n", what);
    abort();
}

}  // namespace

namespace platform {

// clang-format off
File open_input(const char*) { reached("open_input"); }
void identify(File, const char*, Identity&) { reached("identify"); }
int64_t size_of(File) { reached("size_of"); }
File create_piece(const char*, bool&, Identity&) { reached("create_piece"); }
bool empty_piece(File) { reached("empty_piece"); }
void remove_piece(const char*, const Identity&) { reached("remove_piece"); }
int32_t read(File, char*, uint16_t) { reached("read"); }
int32_t write(File, const char*, uint16_t) { reached("write"); }
bool byte_ready(File) { reached("byte_ready"); }
int32_t transfer(File, File, int32_t) { reached("transfer"); }
bool close(File) { reached("close"); }
void write_error(const char*, size_t) { reached("write_error"); }
int poll_break() { reached("poll_break"); }
void end_process(int) { reached("end_process"); }
void end_by_break(int) { reached("end_by_break"); }
// clang-format on

}  // namespace platform
