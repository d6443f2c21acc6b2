// A chunked request body (RFC 9112, 7.1) decoded as its bytes arrive: each
// chunk is taken once it is whole, so the bytes may be split anywhere across
// reads. Chunk extensions and trailer fields are read and dropped.
#pragma once

#include <cstddef>
#include <string>

class chunked_body {
 public:
  enum class state { arriving, complete, bad, too_large };

  // The body starts at offset `at` of the received bytes.
  explicit chunked_body(size_t at) : start_(at), at_(at) {}

  // Reads on in `received` (the same bytes as before, grown). too_large once
  // the decoded body would pass max_bytes, or its raw bytes pass them far.
  state read(const std::string& received, size_t max_bytes);
  // Once complete: the decoded body, and where the message ends.
  std::string& data() { return data_; }
  size_t end() const { return at_; }

 private:
  bool over_raw_limit(size_t end, size_t max_bytes) const;
  state arriving(const std::string& received, size_t max_bytes) const;

  const size_t start_;
  size_t at_;                 // the next chunk-size or trailer line
  size_t trailer_start_ = 0;  // nonzero once the last chunk was read
  std::string data_;
};
