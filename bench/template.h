// The report's prose is a template: Markdown with tags that the renderer
// fills from a view, a JSON tree of strings, flags and lists that the
// report computes from the data (report_view.h). The tags, as few as the
// report needs:
//   {{name}}            the string at name (a.b for a member of a member),
//                       looked up from the innermost section outwards
//   {{#name}}...{{/name}}  the text once if name is true, a non-empty string
//                       or an object (whose members are then in reach),
//                       once for each element of a list, not at all if
//                       name is false, null or an empty list
//   {{^name}}...{{/name}}  the text once exactly where {{#name}} would skip it
//   {{! ...}}           a comment
// A tag alone on its line, but for blanks, takes the whole line with it.
// Every name must be in the view: a name it lacks is an error, not an
// empty string, so that a sentence cannot lose its figure in silence.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace bench {

// Throws std::runtime_error naming the tag for a name the view lacks, a
// {{name}} that is not a string or a number, or a section left open.
std::string render(const std::string& text, const nlohmann::json& view);

}  // namespace bench
