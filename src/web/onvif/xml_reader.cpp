/*
 * Parses a whole text in one pass into xml_document's flat node vector. The parser class holds
 * references to the document's nodes_ and error_. It appends each element as it opens, records the
 * parent index, links the element into the parent's children, and keeps a stack of open indices,
 * so element 0 is always the root. Any failure leaves a reason in error_ and no nodes. The lookup
 * methods then walk children indices downward and parent indices upward.
 */
#include "web/onvif/xml_reader.h"

#include "core/utilities.h"

#include <cstdint>
#include <cstring>

namespace {

// Bound to the prefix "xml" without any declaration, both for element names here and in resolve().
const char* const xml_namespace = "http://www.w3.org/XML/1998/namespace";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Names are checked only for white space, markup bytes and NUL, so ':' and any non-ASCII byte
// count as name characters; name_space splits on the colon later.
bool is_name_char(char c) { return !is_space(c) && !std::strchr("<>/=\"'&", c) && c != '\0'; }

// Well-formed UTF-8 of characters XML 1.0 allows: no broken or overlong bytes,
// no surrogates, no control characters but tab, line feed and carriage return,
// no U+FFFE or U+FFFF.
bool xml_characters(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_char_length(text, at);
    if (length == 0) return false;
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1 && lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') return false;
    // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF, refused on top of what
    // utf8_char_length rejects.
    if (length == 3 && text.compare(at, 2, "\xEF\xBF") == 0 && (text[at + 2] == '\xBE' || text[at + 2] == '\xBF'))
      return false;
    at += length;
  }
  return true;
}

// Encodes a code point the caller has already limited to the XML character range; for example 0xE9
// gives C3 A9 and 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One pass over the text; every step checks the bounds before it reads.
class parser {
 public:
  parser(const std::string& text, const xml_limits& limits, std::vector<xml_node>& nodes, std::string& error)
      : text_(text), limits_(limits), nodes_(nodes), error_(error) {}

  bool run() {
    // The size cap and the whole-text character check run before any markup is read, so later
    // steps never meet broken UTF-8 or forbidden bytes.
    if (text_.size() > limits_.max_bytes) return fail("document too large");
    if (!xml_characters(text_)) return fail("not UTF-8 text of XML characters");
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    bool root_done = false;
    while (true) {
      // Inside an element, text up to the next '<' goes to the innermost open element; outside the
      // root only white space may stand before the next '<'.
      if (!open_.empty()) {
        if (!read_text()) return false;
      } else {
        skip_space();
      }
      if (at_ >= text_.size()) break;
      if (text_[at_] != '<') return fail("text outside the root element");
      // Processing instructions, including the XML declaration, and comments are skipped wherever
      // they stand, without checking their contents.
      if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts("<![CDATA[")) {
        if (open_.empty()) return fail("character data outside the root element");
        size_t end = text_.find("]]>", at_ + 9);
        if (end == std::string::npos) return fail("unterminated CDATA");
        // 9 is the length of "<![CDATA["; the section's bytes are appended as written, with no
        // reference decoding, to the open element's text.
        nodes_[open_.back()].text.append(text_, at_ + 9, end - at_ - 9);
        at_ = end + 3;
      } else if (starts("<!")) {
        return fail("DOCTYPE and declarations are refused");
      } else if (starts("</")) {
        if (!end_tag()) return false;
        if (open_.empty()) root_done = true;
      } else {
        // Once the root has closed, or an element exists but none is open, another start tag would
        // be a second root.
        if (root_done || (open_.empty() && !nodes_.empty())) return fail("a second root element");
        if (!start_tag()) return false;
        if (open_.empty()) root_done = true;
      }
    }
    if (!open_.empty()) return fail("unclosed element");
    if (nodes_.empty()) return fail("no element");
    return true;
  }

 private:
  // Always returns false, so each step can end with return fail(...); only the last reason set
  // survives.
  bool fail(const char* why) {
    error_ = why;
    return false;
  }
  bool starts(const char* prefix) const { return text_.compare(at_, std::strlen(prefix), prefix) == 0; }
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  bool skip_past(const char* end) {
    size_t found = text_.find(end, at_);
    if (found == std::string::npos) return fail("unterminated markup");
    at_ = found + std::strlen(end);
    return true;
  }

  bool read_name(std::string& name) {
    size_t start = at_;
    while (at_ < text_.size() && is_name_char(text_[at_])) ++at_;
    if (at_ == start || at_ - start > 256) return fail("bad name");
    name = text_.substr(start, at_ - start);
    return true;
  }

  // Character data up to the next '<', entities decoded, into the open element.
  bool read_text() {
    // Character data is appended to whatever the element already holds, so text split by child
    // elements or comments ends up joined in one string.
    std::string& out = nodes_[open_.back()].text;
    while (at_ < text_.size() && text_[at_] != '<') {
      if (text_[at_] == '&') {
        if (!read_reference(out)) return false;
      } else {
        out += text_[at_++];
      }
    }
    return true;
  }

  bool read_reference(std::string& out) {
    size_t end = text_.find(';', at_);
    // at_ stands on '&' and the ';' must lie within 12 bytes of it, which bounds the name; for
    // "&#x41;" the name is "#x41" and 'A' is appended.
    if (end == std::string::npos || end - at_ > 12) return fail("bad reference");
    std::string name = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') return read_character(name, out);
    else return fail("entities other than the predefined ones are refused");
    return true;
  }

  bool read_character(const std::string& name, std::string& out) {
    bool hex = name[1] == 'x';
    size_t from = hex ? 2 : 1;
    if (from >= name.size()) return fail("bad character reference");
    uint32_t code = 0;
    for (size_t i = from; i < name.size(); ++i) {
      char c = name[i];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (hex && c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else return fail("bad character reference");
      code = code * (hex ? 16 : 10) + digit;
      // Checking after every digit keeps code at most 0x10FFFF before the next multiply, so it
      // cannot wrap 32 bits however many digits follow.
      if (code > 0x10FFFF) return fail("bad character reference");
    }
    // Only code points XML 1.0 allows are appended: tab, line feed, carriage return, and the
    // ranges free of controls, surrogates, U+FFFE and U+FFFF.
    bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code < 0xD800) ||
                   (code >= 0xE000 && code != 0xFFFE && code != 0xFFFF);
    if (!allowed) return fail("bad character reference");
    append_utf8(out, code);
    return true;
  }

  bool read_attribute_value(std::string& value) {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return fail("unquoted attribute");
    char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      char c = text_[at_];
      if (c == '<') return fail("'<' in an attribute");
      if (c == '&') {
        if (!read_reference(value)) return false;
      } else {
        // Literal white space in a value becomes a space, while a reference such as "&#10;" keeps
        // its decoded character because it goes through read_reference.
        value += is_space(c) ? ' ' : c;
        ++at_;
      }
    }
    if (at_ >= text_.size()) return fail("unterminated attribute");
    ++at_;
    return true;
  }

  bool start_tag() {
    // Both caps are checked before anything of the tag is read, so the element that would pass
    // them is refused.
    if (nodes_.size() >= limits_.max_elements) return fail("too many elements");
    if (static_cast<int>(open_.size()) >= limits_.max_depth) return fail("too deep");
    ++at_;
    xml_node node;
    if (!read_name(node.qname)) return false;
    bool empty = false;
    while (true) {
      skip_space();
      if (at_ >= text_.size()) return fail("unterminated start tag");
      if (starts("/>")) {
        empty = true;
        at_ += 2;
        break;
      }
      if (text_[at_] == '>') {
        ++at_;
        break;
      }
      if (!is_space(text_[at_ - 1]) && text_[at_ - 1] != '"' && text_[at_ - 1] != '\'')
        return fail("attributes need white space between them");
      std::string name, value;
      if (!read_name(name)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '=') return fail("attribute without value");
      ++at_;
      skip_space();
      if (!read_attribute_value(value)) return false;
      for (const auto& existing : node.attributes)
        if (existing.first == name) return fail("repeated attribute");
      if (node.attributes.size() >= limits_.max_attributes) return fail("too many attributes");
      // Namespace declarations are gathered while attributes are read, before name_space runs, so
      // an element can use a prefix it declares itself; they also stay in attributes.
      if (name == "xmlns") node.declared.emplace_back("", value);
      else if (name.compare(0, 6, "xmlns:") == 0) {
        // An empty default namespace is accepted, but a bare "xmlns:" or a prefix bound to "" is
        // refused.
        if (value.empty() || name.size() == 6) return fail("bad namespace declaration");
        node.declared.emplace_back(name.substr(6), value);
      }
      node.attributes.emplace_back(name, value);
    }
    node.parent = open_.empty() ? -1 : open_.back();
    int index = static_cast<int>(nodes_.size());
    // The node must be in nodes_ before name_space, which walks the parent chain by index starting
    // at the new node's own index.
    nodes_.push_back(std::move(node));
    if (!name_space(index)) return false;
    if (nodes_[index].parent >= 0) nodes_[nodes_[index].parent].children.push_back(index);
    // A self-closed element is never pushed, so it takes no text and needs no end tag.
    if (!empty) open_.push_back(index);
    return true;
  }

  bool name_space(int index) {
    xml_node& node = nodes_[index];
    size_t colon = node.qname.find(':');
    std::string prefix = colon == std::string::npos ? "" : node.qname.substr(0, colon);
    node.local = colon == std::string::npos ? node.qname : node.qname.substr(colon + 1);
    if (node.local.empty() || node.local.find(':') != std::string::npos) return fail("bad element name");
    if (prefix == "xml") {
      node.ns = xml_namespace;
      return true;
    }
    // The nearest declaration of the prefix wins, searching from this element up to the root; an
    // unprefixed name with no default declaration keeps ns empty.
    for (int at = index; at >= 0; at = nodes_[at].parent)
      for (const auto& d : nodes_[at].declared)
        if (d.first == prefix) {
          node.ns = d.second;
          return true;
        }
    if (!prefix.empty()) return fail("undeclared prefix");
    return true;
  }

  bool end_tag() {
    at_ += 2;
    std::string name;
    if (!read_name(name)) return false;
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '>') return fail("bad end tag");
    ++at_;
    // End tags are matched by qname as written, so "<a:x></b:x>" fails even when both prefixes
    // name the same namespace.
    if (open_.empty() || nodes_[open_.back()].qname != name) return fail("mismatched end tag");
    open_.pop_back();
    return true;
  }

  // References into the caller's text and the document's vectors; the parser lives only within one
  // parse call.
  const std::string& text_;
  const xml_limits& limits_;
  std::vector<xml_node>& nodes_;
  std::string& error_;
  size_t at_ = 0;
  std::vector<int> open_;
};

}  // namespace

bool xml_document::parse(const std::string& text, const xml_limits& limits) {
  nodes_.clear();
  error_.clear();
  parser p(text, limits, nodes_, error_);
  if (p.run()) return true;
  // A failed parse leaves no partial tree: root() returns null, while error() keeps the reason.
  nodes_.clear();
  return false;
}

const xml_node* xml_document::first_child(const xml_node& node) const {
  return node.children.empty() ? nullptr : &nodes_[node.children.front()];
}

const xml_node* xml_document::child(const xml_node& node, const std::string& local) const {
  for (int index : node.children)
    if (nodes_[index].local == local) return &nodes_[index];
  return nullptr;
}

const xml_node* xml_document::child(const xml_node& node, const std::string& ns, const std::string& local) const {
  for (int index : node.children)
    if (nodes_[index].local == local && nodes_[index].ns == ns) return &nodes_[index];
  return nullptr;
}

// Unlike name_space, an unbound prefix, including "" without a default declaration, returns false
// and leaves ns untouched.
bool xml_document::resolve(const xml_node& node, const std::string& prefix, std::string& ns) const {
  if (prefix == "xml") {
    ns = xml_namespace;
    return true;
  }
  for (const xml_node* at = &node; at; at = parent(*at))
    for (const auto& d : at->declared)
      if (d.first == prefix) {
        ns = d.second;
        return true;
      }
  return false;
}

bool xml_document::attribute(const xml_node& node, const std::string& qname, std::string& value) {
  for (const auto& a : node.attributes)
    if (a.first == qname) {
      value = a.second;
      return true;
    }
  return false;
}

std::string xml_trim(const std::string& text) {
  // For example "  a b\r\n" gives "a b"; text of only white space gives "".
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}
