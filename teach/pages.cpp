/*
 * Turns a template into a page by copying its plain lines and replacing each directive line with
 * text taken from the project's own sources and tables. render picks the directive's function;
 * those that show mistakes select them by program, apply each one's changes to the source in
 * memory, and diff the result against the original. Sources are read afresh at each use and no
 * state is kept between calls. Whatever cannot be resolved, such as an unreadable file, an unknown
 * function or a change that no longer matches, throws and ends the rendering, so a page never
 * comes out with a silent gap.
 */
#include "pages.h"

#include "judge.h"
#include "svg.h"

#include <model_stories.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace teach {

namespace {

std::string str(std::string_view s)
{
    return std::string(s);
}

// Splits at newlines without keeping them. A final newline adds no empty line, but blank lines
// inside stay: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        // Without a further newline find returns npos; clamping it to the size takes the rest of
        // the text and ends the loop.
        const std::size_t nl = std::min(text.find('\n', from), text.size());
        lines.emplace_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::vector<std::string> words_of(std::string_view line)
{
    std::istringstream in{std::string(line)};
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Which lines of a and b a longest common subsequence keeps, as pairs of
// indices in order.
std::vector<std::pair<std::size_t, std::size_t>> common(const std::vector<std::string>& a,
                                                        const std::vector<std::string>& b)
{
    // len[i][j] is the length of the longest common subsequence of a from i on and b from j on.
    // The extra row and column stay zero, so the last lines need no special case, and filling from
    // the end means the entries each cell needs are ready. Time and memory grow with the product
    // of the two line counts.
    std::vector<std::vector<std::size_t>> len(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            len[i][j] =
                a[i] == b[j] ? len[i + 1][j + 1] + 1 : std::max(len[i + 1][j], len[i][j + 1]);
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks forward through the table, taking equal lines and otherwise stepping to the side that
    // still promises the longer match. On a tie a line of a is skipped, so the result is the same
    // each time.
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) {
            kept.emplace_back(i++, j++);
        } else if (len[i + 1][j] >= len[i][j + 1]) {
            i++;
        } else {
            j++;
        }
    }
    return kept;
}

// "what goes wrong" as a sentence: "What goes wrong."
std::string sentence(std::string_view text)
{
    std::string s(text);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + ".";
}

std::string read(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pointer is into the models' own table, so nobody frees it; null means that no story has this
// name, and the page then leaves the story out.
const models::Story* story_of(std::string_view model)
{
    for (const models::Story& s : models::stories) {
        if (s.name == model)
            return &s;
    }
    return nullptr;
}

// The result follows the order of mistakes::list, not that of the programs named, and naming a
// program twice does not repeat its mistakes. Throws if nothing matches, which also covers a
// directive that names no program.
std::vector<const mistakes::Mistake*> mistakes_of(const std::vector<std::string>& programs)
{
    std::vector<const mistakes::Mistake*> found;
    for (const mistakes::Mistake& m : mistakes::list) {
        if (std::find(programs.begin(), programs.end(), m.program) != programs.end())
            found.push_back(&m);
    }
    if (found.empty())
        throw std::runtime_error("no mistake of the programs named");
    return found;
}

// The diff of a mistake's change, against the right source.
std::vector<std::string> change_of(const mistakes::Mistake& m, const std::string& source_dir)
{
    const std::string right = read(source_dir + "/" + str(m.source));
    const std::string changed = with_changes(right, m);
    // with_changes answers with an empty string when a change does not fit the source, so a
    // mistake that has gone stale against its source stops the rendering here.
    if (changed.empty())
        throw std::runtime_error("mistake " + str(m.name) + " does not apply to " + str(m.source));
    return diff(right, changed, str(m.source), m.name);
}

std::string code(const std::vector<std::string>& words, bool html, const std::string& source_dir)
{
    // The directive's own word counts as one of the three.
    if (words.size() != 3)
        throw std::runtime_error("{{code FILE FUNCTION}} takes a file and a function");
    int first = 0;
    const std::vector<std::string> lines =
        function_lines(read(source_dir + "/" + words[1]), words[2], first);
    if (lines.empty())
        throw std::runtime_error("no " + words[2] + " in " + words[1]);
    const std::string where = words[1] + ", lines " + std::to_string(first) + "-" +
                              std::to_string(first + static_cast<int>(lines.size()) - 1);
    std::string out = html ? "<p class=\"where\">" + tour::escape(where) + "</p>\n<pre>"
                           : "`" + where + "`:\n\n```cpp\n";
    for (const std::string& l : lines)
        out += (html ? tour::escape(l) : l) + "\n";
    return out + (html ? "</pre>\n" : "```\n");
}

std::string markdown_mistake(const mistakes::Mistake& m, const std::string& source_dir)
{
    std::string out = "### " + str(m.name) + "\n\n" + sentence(m.breaks) + "\n\n```diff\n";
    for (const std::string& l : change_of(m, source_dir))
        out += l + "\n";
    out += "```\n\nShown by `tour --mistake " + str(m.name) + "`";
    if (m.shows) {
        out += ": the tour finds that " + str(narration::meaning(*m.shows)) + " (`" +
               str(narration::name(*m.shows)) + "`)";
    }
    out += ".\n";
    // The story is quoted line by line. Two spaces at a line's end make Markdown break there
    // instead of joining the lines, and a bare ">" keeps a blank line inside the same quote.
    if (const models::Story* story = story_of(m.model)) {
        out += "\nThe model's story of it (`model." + str(m.model) + "`):\n\n";
        for (const std::string& l : lines_of(story->text))
            out += l.empty() ? ">\n" : "> " + l + "  \n";
    }
    return out + "\n";
}

std::string mistakes(const std::vector<std::string>& words, bool html,
                     const std::string& source_dir)
{
    // The first word is the directive itself; render has made sure that it exists.
    const std::vector<std::string> programs(words.begin() + 1, words.end());
    std::string out;
    for (const mistakes::Mistake* m : mistakes_of(programs)) {
        if (html)
            throw std::runtime_error("{{mistakes}} is for pages; a handout takes {{changes}}");
        out += markdown_mistake(*m, source_dir);
    }
    return out;
}

// Only the lines a mistake changes, without the diff's headers and context.
std::string changes(const std::vector<std::string>& words, bool html, const std::string& source_dir)
{
    const std::vector<std::string> programs(words.begin() + 1, words.end());
    std::string out = html ? "<dl class=\"mistakes\">\n" : "";
    for (const mistakes::Mistake* m : mistakes_of(programs)) {
        std::string changed;
        for (const std::string& l : change_of(*m, source_dir)) {
            if ((l.starts_with("-") || l.starts_with("+")) && !l.starts_with("---") &&
                !l.starts_with("+++")) {
                // Without its indentation: the line's own text is what
                // changed.
                const std::size_t text = std::min(l.find_first_not_of(' ', 1), l.size());
                const std::string line = l.substr(0, 1) + " " + l.substr(text);
                changed += (html ? tour::escape(line) : line) + "\n";
            }
        }
        if (html) {
            out += "<dt>" + tour::escape(m->name) + "</dt><dd>" + tour::escape(m->breaks) +
                   ".<pre>" + changed + "</pre></dd>\n";
        } else {
            // The diff is indented by two spaces so that Markdown keeps the fenced block inside
            // its list item.
            out += "- `" + str(m->name) + "`: " + sentence(m->breaks) + "\n\n  ```diff\n";
            for (const std::string& l : lines_of(changed))
                out += "  " + l + "\n";
            out += "  ```\n";
        }
    }
    return out + (html ? "</dl>\n" : "");
}

}  // namespace

// Makes a unified diff in two steps: first the full list of kept, removed and added lines, then
// hunks cut out of it. Equal texts give only the two header lines.
std::vector<std::string> diff(std::string_view before, std::string_view after,
                              const std::string& name, std::string_view mistake,
                              std::size_t context)
{
    const std::vector<std::string> a = lines_of(before);
    const std::vector<std::string> b = lines_of(after);
    // The edit, line by line: ' ' kept, '-' only before, '+' only after,
    // each with its line in before and in after.
    struct Op {
        char kind;
        std::size_t a;
        std::size_t b;
    };
    std::vector<Op> ops;
    std::size_t i = 0;
    std::size_t j = 0;
    std::vector<std::pair<std::size_t, std::size_t>> kept = common(a, b);
    // A closing pair past both ends makes the loop below also emit the removals and additions
    // after the last common line. It stands for no real line, which is why a kept line is pushed
    // only while ka is inside a.
    kept.emplace_back(a.size(), b.size());
    for (const auto& [ka, kb] : kept) {
        // Between two kept lines the removals come first, then the additions. Each operation also
        // records the position reached in the other text, which the hunk headers rely on.
        for (; i < ka; i++)
            ops.push_back({'-', i, j});
        for (; j < kb; j++)
            ops.push_back({'+', i, j});
        if (ka < a.size())
            ops.push_back({' ', i++, j++});
    }
    std::vector<std::string> out = {"--- " + name, "+++ " + name + ", with " + str(mistake)};
    std::size_t k = 0;
    while (k < ops.size()) {
        if (ops[k].kind == ' ') {
            k++;
            continue;
        }
        // A hunk from context before its first change to context after its
        // last, changes less than twice the context apart in one hunk.
        const std::size_t begin = k - std::min(k, context);
        std::size_t last = k;  // the hunk's last change
        for (std::size_t o = k + 1; o < ops.size(); o++) {
            if (ops[o].kind == ' ')
                continue;
            // o - last - 1 is the number of kept lines between the two changes. With a context of
            // 3, 6 such lines still join the changes in one hunk; with 7 a new hunk starts and one
            // line is left out between them, so hunks never overlap.
            if (o - last - 1 > 2 * context)
                break;
            last = o;
        }
        const std::size_t end = std::min(ops.size(), last + 1 + context);
        std::size_t lines_a = 0;
        std::size_t lines_b = 0;
        std::vector<std::string> body;
        for (std::size_t o = begin; o < end; o++) {
            const Op& op = ops[o];
            // Kept lines count on both sides, removed ones only before and added ones only after,
            // as the hunk header wants them.
            lines_a += op.kind != '+' ? 1 : 0;
            lines_b += op.kind != '-' ? 1 : 0;
            body.push_back(op.kind + (op.kind == '+' ? b[op.b] : a[op.a]));
        }
        out.push_back("@@ -" + std::to_string(ops[begin].a + 1) + "," + std::to_string(lines_a) +
                      " +" + std::to_string(ops[begin].b + 1) + "," + std::to_string(lines_b) +
                      " @@");
        out.insert(out.end(), body.begin(), body.end());
        // Only kept lines lie between the last change and end, so no change is skipped by going on
        // from there.
        k = end;
    }
    return out;
}

// Changes are applied in order, each at the first place its text is found, so a later one searches
// the source as the earlier ones left it. If any is not found the result is empty and nothing of
// the partial edit is returned.
std::string with_changes(std::string source, const mistakes::Mistake& m)
{
    for (const mistakes::Change& c : m.changes) {
        const std::size_t at = source.find(c.from);
        if (at == std::string::npos)
            return "";
        source.replace(at, c.from.size(), c.to);
    }
    return source;
}

// Returns the first matching definition, up to the first line that is exactly "}", so it depends
// on the closing brace standing alone in the first column. first is set, one-based, only when
// something is found; otherwise the result is empty and first is untouched.
std::vector<std::string> function_lines(std::string_view source, std::string_view function,
                                        int& first)
{
    const std::vector<std::string> lines = lines_of(source);
    const std::string named = str(function) + "(";
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        const std::size_t at = l.find(named);
        // A definition: at the start of a line, or after its return type,
        // never indented, and not a declaration ending in ";".
        if (at == std::string::npos || l.starts_with(" ") || l.ends_with(";") ||
            (at > 0 && l[at - 1] != ' ' && l[at - 1] != '*' && l[at - 1] != '&'))
            continue;
        for (std::size_t e = i; e < lines.size(); e++) {
            if (lines[e] == "}") {
                first = static_cast<int>(i) + 1;
                return {lines.begin() + static_cast<std::ptrdiff_t>(i),
                        lines.begin() + static_cast<std::ptrdiff_t>(e) + 1};
            }
        }
    }
    return {};
}

std::string render(std::string_view text, bool html, const std::string& source_dir)
{
    std::string out;
    for (const std::string& line : lines_of(text)) {
        // A directive has to fill its whole line; braces with other text before or after them are
        // copied as they are.
        if (!line.starts_with("{{") || !line.ends_with("}}")) {
            out += line + "\n";
            continue;
        }
        // Drops the two braces at each end. "{{}}" leaves no words and is refused, so words[0]
        // below exists.
        const std::vector<std::string> words = words_of(line.substr(2, line.size() - 4));
        if (words.empty())
            throw std::runtime_error("an empty directive: " + line);
        if (words[0] == "code") {
            out += code(words, html, source_dir);
        } else if (words[0] == "mistakes") {
            out += mistakes(words, html, source_dir);
        } else if (words[0] == "changes") {
            out += changes(words, html, source_dir);
        } else if (words[0] == "list") {
            out += html ? "<pre>" + tour::escape(mistakes::listed()) + "</pre>\n"
                        : "```text\n" + mistakes::listed() + "```\n";
        } else if (words[0] == "include" && words.size() == 2) {
            // The included file goes in as it is: directives inside it are not carried out, and
            // nothing is escaped even for HTML.
            out += read(source_dir + "/" + words[1]);
        } else {
            // An include with the wrong number of words ends up here too.
            throw std::runtime_error("no directive " + words[0] + ": " + line);
        }
    }
    return out;
}

}  // namespace teach
