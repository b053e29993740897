// sched: the scheduler's command alone, as tour --explore and tour --step
// run it.
#include "explore.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return sched::explore_command(std::vector<std::string>(argv + 1, argv + argc), stdout);
}
