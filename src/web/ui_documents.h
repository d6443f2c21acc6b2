// Bodies of the five settings documents of the web pages (system, input,
// output, overlay, advanced): one "<name>value</name>" line with CR LF per
// setting, values as they stand in `config`, secrets as the placeholder.
#pragma once

#include <ostream>
#include <string>

void write_sys_xml(std::ostream& out);
// Groups outside 0..7, streams outside 0..1 and items outside 0..3 are clamped.
void write_input_xml(std::ostream& out, int g);
void write_output_xml(std::ostream& out, int g, int s);
void write_osd_xml(std::ostream& out, int g, int s, int i);
void write_adv_xml(std::ostream& out);
// A text element named by the pattern filled with the index ("tty_cmd%d", 7).
void write_xml_element_indexed(std::ostream& out, const char* pattern, int index, const std::string& text);

// The whole reply body: declaration line, root opening line, body, closing line.
std::string ui_document(const char* root, void (*body)(std::ostream&));
