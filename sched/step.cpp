// tour --step: the same scheduler with a learner as the chooser. Each step
// shows the lines printed so far, the state, and who may go next, each with
// the line it stands at and what it will do; the learner answers with the
// choice's key (one key, where standard input is a terminal), u to undo the
// last step, n to take the counterexample's next step (with --replay), or
// q to quit. An undo runs the schedule again from the start, less its last
// step, as the search does.
#include "command.h"
#include "explore.h"
#include "lines.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace sched {

namespace {

// The key of choice i: 1-9, then A-Z.
char key_of(std::size_t i)
{
    return i < 9 ? static_cast<char>('1' + i) : static_cast<char>('A' + (i - 9));
}

std::optional<std::size_t> index_of(char key, std::size_t n)
{
    std::size_t i = n;
    if (key >= '1' && key <= '9') {
        i = static_cast<std::size_t>(key - '1');
    } else if (key >= 'A' && key <= 'Z') {
        i = 9 + static_cast<std::size_t>(key - 'A');
    }
    if (i < n)
        return i;
    return std::nullopt;
}

// Standard input without line editing while it lasts, where it is a
// terminal: each key is read as it is typed.
class OneKey {
public:
    explicit OneKey(std::FILE* in) : fd_(fileno(in))
    {
        if (isatty(fd_) != 1 || tcgetattr(fd_, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        on_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~OneKey()
    {
        if (on_)
            tcsetattr(fd_, TCSANOW, &saved_);
    }
    OneKey(const OneKey&) = delete;
    OneKey& operator=(const OneKey&) = delete;
    OneKey(OneKey&&) = delete;
    OneKey& operator=(OneKey&&) = delete;
    bool on() const { return on_; }

private:
    int fd_;
    termios saved_{};
    bool on_ = false;
};

// The next answer: a key, or EOF. Line by line where the input is no
// terminal (a script), the first character of each line that has one.
int answer(std::FILE* in, bool one_key)
{
    if (one_key)
        return std::fgetc(in);
    for (;;) {
        std::string line;
        int c = 0;
        while ((c = std::fgetc(in)) != EOF && c != '\n')
            line += static_cast<char>(c);
        for (const char ch : line) {
            if (std::isspace(static_cast<unsigned char>(ch)) == 0)
                return ch;
        }
        if (c == EOF)
            return EOF;
    }
}

void show_lines(std::FILE* out, const Machine& m)
{
    std::fprintf(out, "Lines printed so far:%s\n", m.lines().empty() ? " none" : "");
    for (const Line& l : m.lines())
        std::fprintf(out, "  %s%s\n", l.to_stderr ? "(stderr) " : "", l.text.c_str());
}

void show_choices(std::FILE* out, const Machine& m, const std::vector<Choice>& cs,
                  const Choice* suggested)
{
    std::fprintf(out, "Who may go next:\n");
    for (std::size_t i = 0; i < cs.size(); i++) {
        const Choice& c = cs[i];
        const Thread& t = *m.threads()[static_cast<std::size_t>(c.thread)];
        std::fprintf(
            out, "  %c  %-11s %s\n       at %s%s%s%s\n", key_of(i), t.name.c_str(),
            m.describe(c).c_str(), where(t.op.site).c_str(), c.preempts ? "  [a preemption]" : "",
            c.spurious ? "  [a spurious wake-up]" : "",
            suggested != nullptr && *suggested == c ? "  [the counterexample's next step: n]" : "");
    }
}

}  // namespace

int step_command(const Request& r, const Workload& w, std::FILE* in, std::FILE* out)
{
    Machine m;
    Bounds b = r.bounds;
    b.preemptions = 1000;  // the learner may preempt at will; each one is marked
    std::vector<Choice> counterexample;
    if (r.replay) {
        Bounds at;
        const auto c = find_counterexample(m, w, r, at);
        if (!c) {
            std::fprintf(out, "No counterexample within the mistake's bounds to replay.\n");
            return 1;
        }
        counterexample = c->choices;
        b.spurious = at.spurious;
        std::fprintf(out,
                     "The counterexample found by --explore, %zu steps: press n for each of "
                     "its steps, or choose another.\n",
                     counterexample.size());
    }
    const OneKey keys(in);
    std::fprintf(out,
                 "Stepping through %s. You choose every step: the key of a choice, u to "
                 "undo the last step, q to quit.\n",
                 w.title.c_str());
    std::vector<Choice> made;
    for (;;) {
        std::size_t at = 0;
        bool quit = false;
        bool undo = false;
        const Chooser person = [&](Machine& mm,
                                   const std::vector<Choice>& cs) -> std::optional<std::size_t> {
            if (at < made.size()) {
                for (std::size_t i = 0; i < cs.size(); i++) {
                    if (cs[i] == made[at]) {
                        at++;
                        return i;
                    }
                }
                return std::nullopt;
            }
            std::fprintf(out, "\n");
            if (!mm.steps().empty())
                print_steps(out, mm, mm.steps().size() - 1);
            show_lines(out, mm);
            if (!mm.steps().empty() && !mm.steps().back().state.empty())
                std::fprintf(out, "State: %s\n", mm.steps().back().state.c_str());
            const Choice* next = at < counterexample.size() ? &counterexample[at] : nullptr;
            show_choices(out, mm, cs, next);
            for (;;) {
                std::fprintf(out, "Step %zu: choose 1-%c%s, u, q: ", at + 1, key_of(cs.size() - 1),
                             next != nullptr ? ", n" : "");
                std::fflush(out);
                const int c = answer(in, keys.on());
                if (keys.on() && c != EOF)
                    std::fprintf(out, "%c\n", c);
                if (c == EOF || c == 'q') {
                    quit = true;
                    return std::nullopt;
                }
                if (c == 'u') {
                    undo = true;
                    return std::nullopt;
                }
                std::optional<std::size_t> i = index_of(static_cast<char>(c), cs.size());
                if (c == 'n' && next != nullptr) {
                    for (std::size_t k = 0; k < cs.size(); k++) {
                        if (cs[k] == *next)
                            i = k;
                    }
                }
                if (i) {
                    made.push_back(cs[*i]);
                    at++;
                    return i;
                }
                std::fprintf(out, "no such choice\n");
            }
        };
        const End e = m.run(w, b, person, true);
        if (quit)
            return 0;
        if (undo) {
            if (!made.empty())
                made.pop_back();
            continue;
        }
        std::fprintf(out, "\n");
        if (!m.steps().empty())
            print_steps(out, m, m.steps().size() - 1);
        show_lines(out, m);
        if (e == End::broken) {
            std::fprintf(out, "Your schedule breaks a guarantee: FAILS (%s): %s\n",
                         m.violation()->guarantee.c_str(), m.violation()->text.c_str());
        } else {
            std::fprintf(out, "No thread can move any more, and every guarantee held.\n");
        }
        std::fprintf(out, "u to undo the last step, q to quit: ");
        std::fflush(out);
        for (;;) {
            const int c = answer(in, keys.on());
            if (c == EOF || c == 'q') {
                std::fprintf(out, "\n");
                return e == End::broken ? 1 : 0;
            }
            if (c == 'u') {
                if (!made.empty())
                    made.pop_back();
                break;
            }
        }
    }
}

}  // namespace sched
