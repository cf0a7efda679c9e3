// Host program entry: runs the firmware on the simulated board.
#include <cstdio>

int main()
{
    std::printf("zavik: the simulated board is not wired yet\n");
    return 0;
}
