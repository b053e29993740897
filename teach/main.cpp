// teach_pages SOURCE_DIR OUT_DIR: renders every template teach/NAME.in of
// the project in SOURCE_DIR into OUT_DIR/NAME (docs/teach/ for the pages
// kept in the project; the build's folder for the test that they are
// current).
#include "pages.h"

#include "system.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Exit status is 2 for a wrong call and 1 when templates are missing or a page fails. The first
// failure ends the run, so pages earlier in the sorted order are already replaced by then.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: teach_pages SOURCE_DIR OUT_DIR\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string source_dir = argv[1];
    const fs::path out_dir = argv[2];
    std::vector<fs::path> templates;
    std::error_code error;
    // With the error_code overload a missing teach directory leaves the loop empty and is reported
    // below, not thrown.
    for (const auto& e : fs::directory_iterator(fs::path(source_dir) / "teach", error)) {
        if (e.path().extension() == ".in")
            templates.push_back(e.path());
    }
    if (error || templates.empty()) {
        std::fprintf(stderr, "teach_pages: no templates in %s/teach\n", source_dir.c_str());
        return 1;
    }
    // Directory iteration has no specified order; sorting makes the order of work the same on each
    // run.
    std::sort(templates.begin(), templates.end());
    fs::create_directories(out_dir, error);
    for (const fs::path& t : templates) {
        const std::string name = t.stem().string();  // "conveyor.md"
        std::ifstream in(t);
        std::ostringstream text;
        text << in.rdbuf();
        // The extension left after dropping ".in" picks the markup: "x.html.in" gives "x.html" and
        // so HTML, "x.md.in" does not.
        const bool html = fs::path(name).extension() == ".html";
        std::string page = "<!-- Made by teach_pages from teach/" + t.filename().string() +
                           ": edit that, then cmake --build --preset default --target pages -->\n";
        // The page is rendered whole before anything is written, so a directive that throws leaves
        // that page's old file alone.
        try {
            page += teach::render(text.str(), html, source_dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "teach_pages: %s: %s\n", t.filename().c_str(), e.what());
            return 1;
        }
        if (const auto why = runner::replace_file((out_dir / name).string(), page)) {
            std::fprintf(stderr, "teach_pages: %s\n", why->c_str());
            return 1;
        }
    }
    return 0;
}
