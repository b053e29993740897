// picture_check FILE...: whether the pictures the tour wrote draw no text
// or dot on another, none out of the picture, and every lane reading from
// the top down in the order written (svg_reader.h). Says what it found of
// each file; ends with status 1 if it found anything, or a file is missing
// or is no document.
#include "svg_reader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    int status = argc > 1 ? 0 : 2;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i]);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        svg_reader::Document d;
        if (text.empty()) {
            std::printf("%s: missing or empty\n", argv[i]);
            status = 1;
            continue;
        }
        svg_reader::parse(text, d);
        if (d.doc == nullptr) {
            std::printf("%s: no document: %s\n", argv[i], d.error.c_str());
            status = 1;
            continue;
        }
        std::vector<std::string> found = svg_reader::covered(d.doc, false);
        for (const std::string& m : svg_reader::misordered(d.doc))
            found.push_back(m);
        for (const std::string& f : found)
            std::printf("%s: %s\n", argv[i], f.c_str());
        std::printf("%s: %zu found\n", argv[i], found.size());
        status = found.empty() ? status : 1;
    }
    return status;
}
