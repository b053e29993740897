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
#include "one_key.h"

#include <cctype>
#include <cstdint>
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

// What the learner answers at a step: a choice, an undo, or the end.
enum class Answer : std::uint8_t { chose, undo, quit };

// The learner's side of a schedule: the choices made so far, replayed
// quietly when a schedule runs again, and the counterexample offered.
struct Learner {
    std::FILE* in;
    std::FILE* out;
    bool one_key;
    std::vector<Choice> made;
    std::vector<Choice> counterexample;
    std::size_t at = 0;  // the step of the schedule running now
    Answer last = Answer::chose;

    // Shows the step just taken and who may go next, and reads the answer.
    std::optional<std::size_t> ask(const Machine& m, const std::vector<Choice>& cs)
    {
        std::fprintf(out, "\n");
        if (!m.steps().empty())
            print_steps(out, m, m.steps().size() - 1);
        show_lines(out, m);
        if (!m.steps().empty() && !m.steps().back().state.empty())
            std::fprintf(out, "State: %s\n", m.steps().back().state.c_str());
        const Choice* next = at < counterexample.size() ? &counterexample[at] : nullptr;
        show_choices(out, m, cs, next);
        for (;;) {
            std::fprintf(out, "Step %zu: choose 1-%c%s, u, q: ", at + 1, key_of(cs.size() - 1),
                         next != nullptr ? ", n" : "");
            std::fflush(out);
            const int c = answer(in, one_key);
            if (one_key && c != EOF)
                std::fprintf(out, "%c\n", c);
            if (c == EOF)
                std::fprintf(out, "\n");  // the prompt's line ends with the input
            if (c == EOF || c == 'q' || c == 'u') {
                last = c == 'u' ? Answer::undo : Answer::quit;
                return std::nullopt;
            }
            std::optional<std::size_t> i = index_of(static_cast<char>(c), cs.size());
            for (std::size_t k = 0; c == 'n' && next != nullptr && k < cs.size(); k++) {
                if (cs[k] == *next)
                    i = k;
            }
            if (i) {
                made.push_back(cs[*i]);
                at++;
                return i;
            }
            std::fprintf(out, "no such choice\n");
        }
    }

    std::optional<std::size_t> choose(Machine& m, const std::vector<Choice>& cs)
    {
        if (at >= made.size())
            return ask(m, cs);
        for (std::size_t i = 0; i < cs.size(); i++) {
            if (cs[i] == made[at]) {
                at++;
                return i;
            }
        }
        return std::nullopt;
    }

    // Once no thread can move, or a guarantee broke: what happened, and an
    // undo or the end.
    Answer ended(const Machine& m, End e)
    {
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
            const int c = answer(in, one_key);
            if (c == EOF || c == 'q') {
                std::fprintf(out, "\n");
                return Answer::quit;
            }
            if (c == 'u')
                return Answer::undo;
        }
    }
};

}  // namespace

int step_command(const Request& r, const Workload& w, std::FILE* in, std::FILE* out)
{
    Machine m;
    Bounds b = r.bounds;
    b.preemptions = 1000;  // the learner may preempt at will; each one is marked
    const runner::OneKey keys(fileno(in));
    Learner learner{in, out, keys.on(), {}, {}};
    if (r.replay) {
        Bounds at;
        const auto c = find_counterexample(m, w, r, at);
        if (!c) {
            std::fprintf(out, "No counterexample within the mistake's bounds to replay.\n");
            return 1;
        }
        learner.counterexample = c->choices;
        b.spurious = at.spurious;
        std::fprintf(out,
                     "The counterexample found by --explore, %zu steps: press n for each of "
                     "its steps, or choose another.\n",
                     learner.counterexample.size());
    }
    std::fprintf(out,
                 "Stepping through %s. You choose every step: the key of a choice, u to "
                 "undo the last step, q to quit.\n",
                 w.title.c_str());
    const Chooser person = [&learner](Machine& mm, const std::vector<Choice>& cs) {
        return learner.choose(mm, cs);
    };
    for (;;) {
        learner.at = 0;
        learner.last = Answer::chose;
        const End e = m.run(w, b, person, true);
        Answer a = learner.last;
        if (a == Answer::chose)
            a = learner.ended(m, e);
        if (a == Answer::quit)
            return learner.last == Answer::quit || e != End::broken ? 0 : 1;
        if (!learner.made.empty())
            learner.made.pop_back();
    }
}

}  // namespace sched
