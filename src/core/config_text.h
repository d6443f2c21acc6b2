// A text setting that many threads read while the web handlers replace it.
// Every read copies the string under the member's own lock, so no reader ever
// sees a half-assigned value. Line breaks and NUL are refused at the door: the
// settings file is one "key:value" per line, and such a value would add lines.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

class config_text {
 public:
  config_text() = default;
  config_text(const config_text& other) : value_(other.str()) {}
  config_text& operator=(const config_text& other) {
    if (this != &other) set(other.str());
    return *this;
  }
  config_text& operator=(const std::string& value) {
    set(value);
    return *this;
  }
  config_text& operator=(const char* value) {
    set(value ? std::string(value) : std::string());
    return *this;
  }

  // False, and the value unchanged, when the text holds CR, LF or NUL.
  bool set(const std::string& value) {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    std::lock_guard<std::mutex> hold(lock_);
    value_ = value;
    return true;
  }

  std::string str() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }
  operator std::string() const { return str(); }
  bool empty() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_.empty();
  }

  friend bool operator==(const config_text& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const config_text& a, const char* b) { return a.str() == b; }
  friend bool operator==(const std::string& a, const config_text& b) { return b == a; }
  friend bool operator==(const char* a, const config_text& b) { return b == a; }
  friend bool operator==(const config_text& a, const config_text& b) { return a.str() == b.str(); }
  friend bool operator!=(const config_text& a, const std::string& b) { return !(a == b); }
  friend bool operator!=(const config_text& a, const char* b) { return !(a == b); }
  friend bool operator!=(const std::string& a, const config_text& b) { return !(b == a); }
  friend bool operator!=(const char* a, const config_text& b) { return !(b == a); }
  friend bool operator!=(const config_text& a, const config_text& b) { return !(a == b); }

  friend std::string operator+(const config_text& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const config_text& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const config_text& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const config_text& b) { return a + b.str(); }

  friend std::ostream& operator<<(std::ostream& out, const config_text& text) { return out << text.str(); }

 private:
  mutable std::mutex lock_;
  std::string value_;
};
