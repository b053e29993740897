/*
 * Turns a template into finished text in two passes: the text is first parsed into a tree of
 * nodes, then the tree is walked against the JSON view and appended to one output string. Parsing
 * recurses once per section and shares a single read position, so each level resumes where the
 * nested one stopped. Rendering carries a stack of pointers to the contexts in reach, outermost
 * first, and names are resolved from its top down. Since parsing ends before rendering starts, a
 * badly nested tag throws even inside a section the view would skip, while a name in a skipped
 * section is not looked up.
 */
#include "template.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bench {

using nlohmann::json;

namespace {

// Only sections and inverted sections have children; text and value nodes leave the list empty.
struct Node {
    enum Kind { text, value, section, inverted } kind = text;
    std::string content;  // the text, or the tag's name
    std::vector<Node> children;
};

struct Tag {
    char type;  // '#', '^', '/', '!' or 0 for a value
    std::string name;
    std::size_t begin;  // of "{{"
    std::size_t end;    // past "}}"
};

std::string trimmed(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t");
    // An all-blank string has no first character to keep, and substr from npos would throw
    // out_of_range.
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::optional<Tag> next_tag(const std::string& t, std::size_t from)
{
    const std::size_t open = t.find("{{", from);
    if (open == std::string::npos)
        return std::nullopt;
    const std::size_t close = t.find("}}", open + 2);
    if (close == std::string::npos)
        throw std::runtime_error("template: a tag left open at byte " + std::to_string(open));
    std::string inside = t.substr(open + 2, close - open - 2);
    char type = 0;
    // The type character counts only directly after the braces: "{{# rows }}" gives '#' and
    // "rows", but "{{ #rows}}" is a value named "#rows".
    if (!inside.empty() && std::string("#^/!").find(inside[0]) != std::string::npos) {
        type = inside[0];
        inside.erase(0, 1);
    }
    return Tag{type, trimmed(inside), open, close + 2};
}

// Whether a section, inverted, closing or comment tag stands alone on its
// line: then the line goes, its blanks and its newline with it. Returns the
// span to drop, [from, to).
std::pair<std::size_t, std::size_t> standalone(const std::string& t, const Tag& tag)
{
    // A value leaves text behind, so its line always stays.
    if (tag.type == 0)
        return {tag.begin, tag.end};
    std::size_t from = tag.begin;
    while (from > 0 && (t[from - 1] == ' ' || t[from - 1] == '\t'))
        from--;
    if (from > 0 && t[from - 1] != '\n')
        return {tag.begin, tag.end};
    std::size_t to = tag.end;
    while (to < t.size() && (t[to] == ' ' || t[to] == '\t'))
        to++;
    if (to < t.size() && t[to] != '\n')
        return {tag.begin, tag.end};
    // In "a\n  {{#s}}  \nb" the tag spans [4, 10) and the result is [2, 13): the indent, the
    // trailing blanks and the newline go, and "a\n" stays. On a last line without a newline the
    // span ends at the end of the text.
    return {from, to < t.size() ? to + 1 : to};
}

// The nodes from `at` up to the closing tag of `open` (or the end of the
// text when open is empty); `at` is left past that closing tag.
std::vector<Node> parse(const std::string& t, std::size_t& at, const std::string& open)
{
    std::vector<Node> nodes;
    while (true) {
        const std::optional<Tag> tag = next_tag(t, at);
        const auto [drop_from, drop_to] =
            tag ? standalone(t, *tag) : std::pair<std::size_t, std::size_t>{t.size(), t.size()};
        // Adjacent tags, or whole lines dropped one after another, leave nothing between them, and
        // then no node is made.
        if (drop_from > at)
            nodes.push_back({Node::text, t.substr(at, drop_from - at), {}});
        if (!tag) {
            if (!open.empty())
                throw std::runtime_error("template: {{#" + open + "}} is never closed");
            at = t.size();
            return nodes;
        }
        at = drop_to;
        if (tag->type == '!')
            continue;
        if (tag->type == '/') {
            // Only the innermost open section may be closed, so {{#a}}{{#b}}{{/a}} throws at
            // {{/a}}.
            if (tag->name != open)
                throw std::runtime_error("template: {{/" + tag->name + "}} closes nothing open");
            return nodes;
        }
        if (tag->type == 0) {
            nodes.push_back({Node::value, tag->name, {}});
            continue;
        }
        Node s{tag->type == '#' ? Node::section : Node::inverted, tag->name, {}};
        // The nested call moves `at` past the closing tag, so this loop goes on with the text
        // after the section.
        s.children = parse(t, at, tag->name);
        nodes.push_back(std::move(s));
    }
}

// The value a name reaches from the innermost context outwards.
const json& lookup(const std::vector<const json*>& stack, const std::string& name)
{
    if (name == ".")
        return *stack.back();
    const std::size_t dot = name.find('.');
    const std::string first = name.substr(0, dot);
    // The first context holding the leading part decides. If a later part is missing there, the
    // lookup throws instead of trying an outer context.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (!(*it)->is_object() || !(*it)->contains(first))
            continue;
        // On a const json, operator[] needs the key to exist, which is why contains is asked first
        // here and below.
        const json* v = &(**it)[first];
        for (std::size_t from = dot; from != std::string::npos;) {
            const std::size_t next = name.find('.', from + 1);
            // For "a.b" the dot is at 1 and next is npos; the huge count is clamped by substr,
            // giving "b", and the loop then ends.
            const std::string part = name.substr(from + 1, next - from - 1);
            if (!v->is_object() || !v->contains(part))
                throw std::runtime_error("template: no value named " + name);
            v = &(*v)[part];
            from = next;
        }
        return *v;
    }
    throw std::runtime_error("template: no value named " + name);
}

bool truthy(const json& v)
{
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_null())
        return false;
    if (v.is_string())
        return !v.get_ref<const std::string&>().empty();
    if (v.is_array())
        return !v.empty();
    if (v.is_number())
        return v.get<double>() != 0;
    // What remains is chiefly objects, true even when empty.
    return true;
}

void render(const std::vector<Node>& nodes, std::vector<const json*>& stack, std::string& out);

void render_section(const Node& n, std::vector<const json*>& stack, std::string& out)
{
    const json& v = lookup(stack, n.content);
    if (n.kind == Node::inverted) {
        if (!truthy(v))
            render(n.children, stack, out);
        return;
    }
    if (!truthy(v))
        return;
    if (v.is_array()) {
        for (const json& element : v) {
            // Elements that are not objects are pushed too: {{.}} prints them, and lookup passes
            // over them for other names.
            stack.push_back(&element);
            render(n.children, stack, out);
            stack.pop_back();
        }
    } else if (v.is_object()) {
        stack.push_back(&v);
        render(n.children, stack, out);
        stack.pop_back();
    } else {
        // True, a non-empty string or a non-zero number adds no context, so {{.}} still means the
        // enclosing one.
        render(n.children, stack, out);
    }
}

void render(const std::vector<Node>& nodes, std::vector<const json*>& stack, std::string& out)
{
    for (const Node& n : nodes) {
        if (n.kind == Node::text) {
            out += n.content;
        } else if (n.kind == Node::value) {
            const json& v = lookup(stack, n.content);
            if (v.is_string()) {
                // Strings go out as they are, with no escaping. Integers are printed in decimal;
                // anything else, floating-point numbers and booleans included, throws.
                out += v.get<std::string>();
            } else if (v.is_number_integer()) {
                out += std::to_string(v.get<long long>());
            } else {
                throw std::runtime_error("template: {{" + n.content + "}} is not a string");
            }
        } else {
            render_section(n, stack, out);
        }
    }
}

}  // namespace

std::string render(const std::string& text, const json& view)
{
    std::size_t at = 0;
    const std::vector<Node> nodes = parse(text, at, "");
    std::vector<const json*> stack = {&view};
    std::string out;
    render(nodes, stack, out);
    return out;
}

}  // namespace bench
