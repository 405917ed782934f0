// Well-formedness of an XML file (a plot written as SVG) with libxml2, and its text content.
#pragma once

#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace selftune::test {

// Empty when the file is well-formed XML, else libxml2's first complaint. text receives the document's
// text content (every character reference decoded).
inline std::string xml_problem(const std::string& path, std::string* text = nullptr) {
    xmlResetLastError();
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                                           XML_PARSE_HUGE);
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        return e && e->message ? "line " + std::to_string(e->line) + ": " + e->message : "not well-formed";
    }
    if (text) {
        xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(doc));
        *text = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
    }
    xmlFreeDoc(doc);
    return {};
}

} // namespace selftune::test
