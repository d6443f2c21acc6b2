// ISO 639 language codes as the PMT's language descriptor carries them.
#pragma once

#include <cstddef>
#include <string>

struct iso639_lang {
  const char* name;
  const char* iso639_1;
  const char* iso639_2t;  // terminology code: what the PMT carries
  const char* iso639_2b;  // bibliographic code
};

// A 2-letter code by ISO 639-1; a 3-letter code by the bibliographic, then the
// terminology code (case-insensitive). Null when unknown.
const iso639_lang* iso639_lookup(const std::string& code);
size_t iso639_count();
