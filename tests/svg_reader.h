// The tour's SVG read back by a real XML parser (libxml2): a document it
// rejects is no picture.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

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

}  // namespace svg_reader
