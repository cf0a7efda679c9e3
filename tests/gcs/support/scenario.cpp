/*
 * Forks, runs the scenario in the child and turns its exit status into a test failure in the
 * parent.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/gcs/support/world.h"

void run_scenario(const std::function<void(World &)> &script, const WorldOptions &options)
{
    // Output still buffered at the fork would be printed twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int code = run_world(script, options);
        EXPECT_EQ(code, 0) << "the scenario did not run to its end";
        // _exit does not flush stdio, so messages still buffered here would be lost.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed (messages above)";
}
