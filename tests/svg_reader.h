// The tour's SVG read back by a real XML parser (libxml2): a document it
// rejects is no picture.
#pragma once

#include "svg.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace svg_reader {

// A parsed document, or nullptr with the parser's reason.
struct Document {
    xmlDocPtr doc = nullptr;
    std::string error;
    // Frees the whole tree, so node pointers taken from doc are valid only while this Document
    // lives. A null doc is accepted.
    ~Document() { xmlFreeDoc(doc); }
    Document() = default;
    // A second owner of the same doc would free it twice.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    Document(Document&&) = delete;
    Document& operator=(Document&&) = delete;
};

// libxml2 calls this for each problem it reports, with the Document that parse() registered as
// context; the messages add up in error.
inline void keep_error(void* context, const xmlError* error)
{
    static_cast<Document*>(context)->error += error->message;
}

inline void parse(const std::string& x, Document& d)
{
    xmlSetStructuredErrorFunc(&d, reinterpret_cast<xmlStructuredErrorFunc>(keep_error));
    // Without a recover option, malformed XML gives nullptr instead of a repaired tree. NONET
    // forbids fetching anything over the network.
    d.doc =
        xmlReadMemory(x.data(), static_cast<int>(x.size()), "tour.svg", nullptr, XML_PARSE_NONET);
    // The handler outlives this call, and left in place it would keep pointing at d after d is
    // gone.
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (d.doc == nullptr && d.error.empty())
        d.error = "not a document";
}

// A missing attribute and an empty one both give "".
inline std::string attribute(xmlNodePtr n, const char* name)
{
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v == nullptr ? "" : reinterpret_cast<const char*>(v);
    // xmlGetProp returns a copy that the caller must free.
    xmlFree(v);
    return s;
}

// Joins the text of all descendants, so a group's text includes that of its title.
inline std::string text_of(xmlNodePtr n)
{
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v == nullptr ? "" : reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
}

// Looks at direct children only. cls must equal the whole class attribute: "mark" does not match
// "mark big".
inline std::vector<xmlNodePtr> children(xmlNodePtr n, const char* name, const char* cls = nullptr)
{
    std::vector<xmlNodePtr> found;
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE &&
            std::string(reinterpret_cast<const char*>(c->name)) == name &&
            (cls == nullptr || attribute(c, "class") == cls))
            found.push_back(c);
    }
    return found;
}

// Each lane of the picture, with the texts of its marks and where their dots
// are, in the order drawn.
struct Mark {
    std::string text;
    double x;
    double y;
};
inline std::map<std::string, std::vector<Mark>> lanes_of(xmlDocPtr doc)
{
    std::map<std::string, std::vector<Mark>> lanes;
    for (xmlNodePtr lane : children(xmlDocGetRootElement(doc), "g", "lane")) {
        // Creates the entry even for a lane without marks.
        auto& marks = lanes[attribute(lane, "data-lane")];
        for (xmlNodePtr mark : children(lane, "g", "mark")) {
            const auto circles = children(mark, "circle");
            const auto texts = children(mark, "text");
            // A mark without a circle gets -1 for both coordinates.
            marks.push_back({texts.empty() ? "" : text_of(texts[0]),
                             circles.empty() ? -1 : std::stod(attribute(circles[0], "cx")),
                             circles.empty() ? -1 : std::stod(attribute(circles[0], "cy"))});
        }
    }
    return lanes;
}

// Where an element is drawn, as a box in the picture's pixels. A text's box
// is as wide as the renderer takes it to be (tour::text_width), from 0.8 of
// its size above its baseline to 0.2 below.
struct Box {
    double x0, y0, x1, y1;
    std::string what;
};

inline double font_size(xmlNodePtr n)
{
    for (; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
        const std::string size = attribute(n, "font-size");
        if (!size.empty())
            return std::stod(size);
    }
    return 16;  // the SVG default
}

// Every text and dot of the picture, and with bars every bar but the
// ground, the lanes' bands and the frame round a zoomed moment.
inline void collect_boxes(xmlNodePtr n, std::vector<Box>& boxes, bool bars = true)
{
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = reinterpret_cast<const char*>(c->name);
        if (name == "text") {
            const double size = font_size(c);
            const std::string text = text_of(c);
            const double w = tour::text_width(text, size);
            double x = std::stod(attribute(c, "x"));
            if (attribute(c, "text-anchor") == "middle")
                x -= w / 2;
            const double y = std::stod(attribute(c, "y"));
            boxes.push_back({x, y - 0.8 * size, x + w, y + 0.2 * size, "text \"" + text + "\""});
        } else if (name == "circle") {
            const double cx = std::stod(attribute(c, "cx"));
            const double cy = std::stod(attribute(c, "cy"));
            const double r = std::stod(attribute(c, "r"));
            boxes.push_back({cx - r, cy - r, cx + r, cy + r, "dot under \"" + text_of(n) + "\""});
        } else if (name == "rect" && bars && attribute(c, "width") != "100%" &&
                   attribute(c, "class") != "band" && attribute(c, "class") != "zoomed") {
            const double x = std::stod(attribute(c, "x"));
            const double y = std::stod(attribute(c, "y"));
            boxes.push_back({x, y, x + std::stod(attribute(c, "width")),
                             y + std::stod(attribute(c, "height")), "bar"});
        } else if (name == "g") {
            collect_boxes(c, boxes, bars);
        }
    }
}

inline bool overlap(const Box& a, const Box& b)
{
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Each text or dot drawn on another, and each reaching out of the picture,
// said as "text \"x\" covers dot under \"y\"".
inline std::vector<std::string> covered(xmlDocPtr doc, bool bars = true)
{
    const xmlNodePtr root = xmlDocGetRootElement(doc);
    const double width = std::stod(attribute(root, "width"));
    const double height = std::stod(attribute(root, "height"));
    std::vector<Box> boxes;
    collect_boxes(root, boxes, bars);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < boxes.size(); i++) {
        const Box& a = boxes[i];
        if (!(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= width && a.y1 <= height))
            found.push_back(a.what + " reaches out of the picture");
        for (std::size_t j = i + 1; j < boxes.size(); j++) {
            if (overlap(a, boxes[j]))
                found.push_back(a.what + " covers " + boxes[j].what);
        }
    }
    return found;
}

// Each mark drawn above an earlier one of its lane whose text reaches past
// it, other than on the lane's line: a label pushed off its row must go
// under the label that pushed it, so that the lane reads from the top down
// in the order written.
inline std::vector<std::string> misordered(xmlDocPtr doc)
{
    std::vector<std::string> found;
    for (xmlNodePtr lane : children(xmlDocGetRootElement(doc), "g", "lane")) {
        const auto lines = children(lane, "line");
        const double line_y = lines.empty() ? -1 : std::stod(attribute(lines[0], "y1"));
        struct Drawn {
            double x, y, end;
            std::string text;
        };
        std::vector<Drawn> marks;
        for (xmlNodePtr mark : children(lane, "g", "mark")) {
            const auto circles = children(mark, "circle");
            const auto texts = children(mark, "text");
            if (circles.empty())
                continue;
            const double x = std::stod(attribute(circles[0], "cx"));
            const double r = std::stod(attribute(circles[0], "r"));
            double end = x + r;
            if (!texts.empty()) {
                end = std::stod(attribute(texts[0], "x")) +
                      tour::text_width(text_of(texts[0]), font_size(texts[0]));
            }
            marks.push_back({x, std::stod(attribute(circles[0], "cy")), end,
                             text_of(children(mark, "title").at(0))});
        }
        for (std::size_t j = 0; j < marks.size(); j++) {
            for (std::size_t i = 0; i < j; i++) {
                const Drawn& a = marks[i];
                const Drawn& b = marks[j];
                if (b.x > a.x && b.x < a.end && b.y < a.y && b.y != line_y)
                    found.push_back("\"" + b.text + "\" above \"" + a.text + "\"");
            }
        }
    }
    return found;
}

}  // namespace svg_reader
