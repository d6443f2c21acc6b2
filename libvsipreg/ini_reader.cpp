#include "ini_reader.h"

#include <fstream>

int ini_reader::load_ini(const std::string& path) {
  values_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    std::string value = line.substr(equals + 1);
    // The CR of a CR LF line end.
    if (line.find('\r') != std::string::npos && !value.empty()) value.pop_back();
    values_.emplace(line.substr(0, equals), value);  // the first occurrence stays
  }
  return values_.empty() ? -1 : 1;
}

int ini_reader::save_ini(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return -1;
  // Pairs are written whole: a long value is not cut.
  for (const auto& pair : values_) out << pair.first << '=' << pair.second << "\r\n";
  return out ? 0 : -1;
}

int ini_reader::set_value(const std::string& key, const std::string& value) {
  values_[key] = value;
  return 0;
}

int ini_reader::get_value(const std::string& key, std::string& value) const {
  auto found = values_.find(key);
  if (found == values_.end()) return -1;
  value = found->second;
  return 0;
}
