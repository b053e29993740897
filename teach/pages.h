// The teaching pages: each technique's page (Markdown, to read), its
// handout (HTML, to print on one sheet), and the page of every mistake,
// made from templates of prose with the code, the mistakes' changes and the
// models' stories put in from the sources themselves, so that nothing a
// page quotes is written by hand.
//
// A template is text with directives, each alone on its line:
//   {{code FILE FUNCTION}}       the definition of FUNCTION in FILE, with
//                                its file and lines
//   {{mistakes PROGRAM...}}      every mistake of those programs: what it
//                                breaks, its change as a diff of the real
//                                source, the command that shows it and the
//                                model's story of it
//   {{changes PROGRAM...}}       the same, compact: name, changed lines and
//                                what breaks, for a handout
//   {{list}}                     the list of the mistakes, as tour --mistake
//                                prints it
//   {{include FILE}}             FILE as it is (a handout's style)
// A .md template's directives render as Markdown, an .html one's as HTML.
#pragma once

#include <mistake_list.h>

#include <string>
#include <string_view>
#include <vector>

namespace teach {

// The lines of a unified diff of before against after, with context lines
// of context around each change, under the headers "--- name" and
// "+++ name, with NAME".
std::vector<std::string> diff(std::string_view before, std::string_view after,
                              const std::string& name, std::string_view mistake,
                              std::size_t context = 3);

// The source with the mistake's own changes made, in order; empty if one
// of them does not occur in it.
std::string with_changes(std::string source, const mistakes::Mistake& m);

// The lines of the function's definition in source: from the line that
// names it to the closing brace at the start of a line. first is set to the
// number of its first line; empty if it is not there.
std::vector<std::string> function_lines(std::string_view source, std::string_view function,
                                        int& first);

// Renders a template; source_dir is where FILE of a directive is read from.
// Throws std::runtime_error naming what it could not find.
std::string render(std::string_view text, bool html, const std::string& source_dir);

}  // namespace teach
