/*
 * Builds shell command lines for the host's FAT tools, runs them through one popen helper and
 * hands back exit code and text. Image paths are put in single quotes, so they must not contain
 * one.
 */
#include "tests/fs/support/host_tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs_test {

CommandResult run_command(const std::string &command)
{
    CommandResult r;
    const std::string full = command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.output.append(buf, n);
    }
    const int st = pclose(p);
    // A command ended by a signal has no exit code and gives -1, as does a failed popen.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool have_tool(const char *name)
{
    // The sbin directories are added because fsck.fat often lives there, outside a normal user's
    // path.
    return run_command(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + name + " >/dev/null").status == 0;
}

CommandResult fsck_check(const std::string &image)
{
    return run_command("PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n '" + image + "'");
}

CommandResult mtools(const std::string &tool, const std::string &image, const std::string &args)
{
    // The images have no disk geometry worth checking.
    return run_command("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + tool + " -i '" + image + "' " + args);
}

std::string scratch_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    return std::string(dir != nullptr && *dir ? dir : "/tmp") + "/zv_fs_" + std::to_string(getpid()) + "_" + name;
}

} // namespace fs_test
