// A small bounded XML reader for what peers send us (SOAP requests, discovery
// datagrams): elements with resolved namespaces, attributes and text. It reads
// UTF-8 only, refuses any byte that is not part of an XML character in it,
// DOCTYPE and every entity but the five predefined ones and character
// references, and stops at caps on size, depth and element count.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct xml_limits {
  size_t max_bytes = 256u << 10;
  int max_depth = 32;
  size_t max_elements = 2048;
  size_t max_attributes = 64;  // per element
};

struct xml_node {
  std::string ns;     // namespace name the prefix resolves to ("" for none)
  std::string local;  // name without its prefix
  std::string qname;  // name as written
  std::string text;   // the element's own character data, entities decoded
  std::vector<std::pair<std::string, std::string>> attributes;  // as written, value decoded
  std::vector<std::pair<std::string, std::string>> declared;    // prefix ("" default) and namespace
  int parent = -1;
  std::vector<int> children;
};

class xml_document {
 public:
  // False, with a reason in error(), when the text is not a well-formed
  // document within the limits.
  bool parse(const std::string& text, const xml_limits& limits = xml_limits());
  const std::string& error() const { return error_; }

  const xml_node* root() const { return nodes_.empty() ? nullptr : &nodes_[0]; }
  const xml_node* parent(const xml_node& node) const { return node.parent < 0 ? nullptr : &nodes_[node.parent]; }
  // The first child element, and the first with that local name (and namespace).
  const xml_node* first_child(const xml_node& node) const;
  const xml_node* child(const xml_node& node, const std::string& local) const;
  const xml_node* child(const xml_node& node, const std::string& ns, const std::string& local) const;
  // The namespace bound to the prefix where the node stands; false when unbound.
  bool resolve(const xml_node& node, const std::string& prefix, std::string& ns) const;
  // The value of an attribute by its name as written; false when absent.
  static bool attribute(const xml_node& node, const std::string& qname, std::string& value);

 private:
  std::vector<xml_node> nodes_;
  std::string error_;
};

// Text with leading and trailing XML white space removed.
std::string xml_trim(const std::string& text);
