// Runs a program through the process runner as a caller started with its
// descriptors 0, 1 and 2 closed would (`<&- >&- 2>&-`), at the tests' pace,
// and reports what the runner delivered on the descriptor that was its own
// standard output before it closed the three: "out: LINE" and "err: LINE"
// for each line of the program, then "status: ..." for its end. The program
// is given "typed" and a newline on its standard input.
#include "pace.h"
#include "process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    const int report = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || argc < 2)
        return 2;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        ::close(fd);

    std::string text;
    {
        runner::Options options;
        options.env = runner::test_pace().env();
        runner::Process p(std::vector<std::string>(argv + 1, argv + argc), options);
        p.write("typed\n");
        p.close_stdin();
        const runner::Status status = p.wait(runner::after(30s));
        p.out().wait_closed(runner::after(5s));
        p.err().wait_closed(runner::after(5s));
        for (const runner::Line& l : p.out().lines())
            text += "out: " + l.text + "\n";
        for (const runner::Line& l : p.err().lines())
            text += "err: " + l.text + "\n";
        text += "status: " + runner::describe(status) + "\n";
    }
    return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}
