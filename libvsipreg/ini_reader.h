// Reader and writer of "key=value" files. Complete, though the library takes
// its settings through its exported functions.
#pragma once

#include <map>
#include <string>

class ini_reader {
 public:
  // 1 when at least one key was read; -1 when the file cannot be opened or holds none.
  int load_ini(const std::string& path);
  // Writes every pair as "key=value\r\n" in key order; -1 when the file cannot be opened.
  int save_ini(const std::string& path) const;
  int set_value(const std::string& key, const std::string& value);
  // -1 when the key is absent.
  int get_value(const std::string& key, std::string& value) const;

 private:
  std::map<std::string, std::string> values_;
};
