// tour: runs the five programs one scenario after another and shows their
// narration as it arrives. See --help.
#include "private_ipc.h"
#include "tour.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: tour [--only NAME] [--svg DIR] [--help]\n"
                 "\n"
                 "Runs baton, tandem, the server and client barrier and conveyor, one after\n"
                 "another, and shows every line they print with the time it was written and who\n"
                 "printed it. Takes under a minute. Ends with status 1 if a program ended\n"
                 "badly, missed a deadline or printed lines in an order its technique forbids.\n"
                 "\n"
                 "  --only NAME  run one scenario:");
    for (const tour::Scenario& s : tour::scenarios())
        std::fprintf(to, " %s", s.name);
    std::fprintf(to, "\n"
                     "  --svg DIR    also write DIR/NAME.svg, a timeline of each scenario\n"
                     "  --help       show this text\n");
}

// The programs sit beside the tour once installed; in the build tree they
// are where the build put them.
std::string find(const char* name, const char* built)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        if (access((dir + name).c_str(), X_OK) == 0)
            return dir + name;
    }
    return built;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string only;
    std::string svg_dir;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if ((arg == "--only" || arg == "--svg") && i + 1 < argc) {
            (arg == "--only" ? only : svg_dir) = argv[++i];
            continue;
        }
        std::fprintf(stderr, "tour: unexpected argument '%s'\n\n", arg.c_str());
        usage(stderr);
        return 2;
    }
    std::vector<tour::Scenario> chosen;
    for (const tour::Scenario& s : tour::scenarios()) {
        if (only.empty() || only == s.name)
            chosen.push_back(s);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "tour: no scenario is called '%s'\n\n", only.c_str());
        usage(stderr);
        return 2;
    }

    const tour::Programs programs = {
        find("conveyor", CONVEYOR_PATH), find("server", SERVER_PATH), find("client", CLIENT_PATH),
        find("baton", BATON_PATH),       find("tandem", TANDEM_PATH),
    };
    const bool colour = isatty(STDOUT_FILENO) == 1;

    // Before any thread starts: the whole tour, and every program it starts,
    // then has message queues of its own, and the user's are never touched.
    tour::Queues queues = tour::Queues::private_namespace;
    if (const auto why = runner::enter_private_ipc()) {
        queues = tour::Queues::shared;
        std::printf("note: no IPC namespace of its own (%s); the barrier runs on the machine's "
                    "queues only if neither exists yet\n",
                    why->c_str());
    }

    if (!svg_dir.empty() && mkdir(svg_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::perror(("tour: could not make " + svg_dir).c_str());
        return 1;
    }

    int problems = 0;
    for (const tour::Scenario& s : chosen) {
        const tour::Record r = tour::run(s, programs, queues, stdout, colour);
        problems += static_cast<int>(r.problems.size());
        if (!svg_dir.empty() && !r.skipped) {
            const std::string path = svg_dir + "/" + r.name + ".svg";
            std::ofstream f(path);
            f << tour::svg(r);
            f.close();
            if (f.fail()) {
                std::perror(("tour: could not write " + path).c_str());
                return 1;
            }
            std::printf("  picture: %s\n", path.c_str());
        }
    }
    std::printf("\n%s\n", problems == 0 ? "Every scenario did what it says."
                                        : "Some scenario went wrong: see PROBLEM above.");
    return problems == 0 ? 0 : 1;
}
