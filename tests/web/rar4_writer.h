// Writes RAR 4 archives of stored (uncompressed) entries for the tests, with
// the Unix attributes that make links and devices, and ways to spoil them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rar4 {

constexpr uint32_t regular = 0100644;
constexpr uint32_t folder = 040755;
constexpr uint32_t symlink = 0120777;
constexpr uint32_t char_device = 020644;

struct entry {
  std::string name;
  std::string data;           // a symlink's data is its target
  uint32_t mode = regular;
  bool encrypted = false;
  bool bad_crc = false;
};

inline uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline void put16(std::string& out, uint32_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A block: its CRC (low 16 bits of the CRC-32 of the rest) before the rest.
inline std::string block(const std::string& rest) {
  std::string out;
  put16(out, crc32(rest) & 0xffff);
  return out + rest;
}

inline std::string archive(const std::vector<entry>& entries) {
  std::string out = std::string("Rar!\x1a\x07\x00", 7);
  std::string main_header;
  main_header += char(0x73);
  put16(main_header, 0);
  put16(main_header, 13);
  main_header += std::string(6, '\0');
  out += block(main_header);
  for (const entry& e : entries) {
    bool is_folder = (e.mode & 0170000) == 040000;
    uint32_t flags = 0x8000 | (is_folder ? 0xe0 : 0) | (e.encrypted ? 0x04 : 0);
    std::string h;
    h += char(0x74);
    put16(h, flags);
    put16(h, 32 + static_cast<uint32_t>(e.name.size()));
    put32(h, static_cast<uint32_t>(e.data.size()));  // packed: stored as is
    put32(h, static_cast<uint32_t>(e.data.size()));
    h += char(3);  // Unix host: the attributes are a file mode
    put32(h, crc32(e.data) ^ (e.bad_crc ? 1u : 0u));
    put32(h, 0x00210000);  // 1980-01-01
    h += char(29);
    h += char(0x30);  // store
    put16(h, static_cast<uint32_t>(e.name.size()));
    put32(h, e.mode);
    h += e.name;
    out += block(h) + e.data;
  }
  std::string end;
  end += char(0x7b);
  put16(end, 0x4000);
  put16(end, 7);
  return out + block(end);
}

}  // namespace rar4
