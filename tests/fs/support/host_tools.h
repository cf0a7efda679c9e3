// The host's FAT tools, as an outside judge of the images our FAT library writes.
#pragma once

#include <string>

namespace fs_test {

struct CommandResult {
    int status = -1;  // exit code, -1 when the command could not run
    std::string output;  // standard output and error
};

CommandResult run_command(const std::string &command);
bool have_tool(const char *name);

// fsck.fat -n: checks without changing anything.
CommandResult fsck_check(const std::string &image);
// mtools on an image file ("::/DIR/FILE" paths).
CommandResult mtools(const std::string &tool, const std::string &image, const std::string &args);

// A scratch file path unique to this process.
std::string scratch_path(const std::string &name);

} // namespace fs_test
