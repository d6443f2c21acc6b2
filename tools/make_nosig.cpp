// Draws the no-signal picture shipped next to encoderd: 1280 x 720 planar YUV
// 4:2:0, a dark blue field with "NO SIGNAL" in large block letters.
// Usage: make_nosig <output file>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int width = 1280;
constexpr int height = 720;
constexpr int glyph_w = 5;
constexpr int glyph_h = 7;
constexpr int scale = 20;  // each font cell becomes a 20 x 20 block

struct glyph {
  char letter;
  const char* rows[glyph_h];
};

// Just the letters the picture needs.
constexpr glyph font[] = {
    {'N', {"X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"}},
    {'O', {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'S', {".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."}},
    {'I', {"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"}},
    {'G', {".XXXX", "X....", "X....", "X..XX", "X...X", "X...X", ".XXXX"}},
    {'A', {".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"}},
    {'L', {"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"}},
};

const glyph* find_glyph(char letter) {
  for (const glyph& g : font)
    if (g.letter == letter) return &g;
  return nullptr;  // a space
}

void draw_text(std::vector<uint8_t>& luma, const char* text, uint8_t ink) {
  const int advance = (glyph_w + 1) * scale;
  const int text_w = static_cast<int>(std::strlen(text)) * advance - scale;
  const int left = (width - text_w) / 2;
  const int top = (height - glyph_h * scale) / 2;
  for (int i = 0; text[i]; ++i) {
    const glyph* g = find_glyph(text[i]);
    if (!g) continue;
    for (int gy = 0; gy < glyph_h; ++gy)
      for (int gx = 0; gx < glyph_w; ++gx) {
        if (g->rows[gy][gx] != 'X') continue;
        for (int y = 0; y < scale; ++y) {
          uint8_t* row = &luma[size_t(top + gy * scale + y) * width];
          std::memset(row + left + i * advance + gx * scale, ink, scale);
        }
      }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> luma(size_t(width) * height, 28);
  draw_text(luma, "NO SIGNAL", 230);
  // Chroma: a dark blue tint, so the picture never passes for grey video.
  std::vector<uint8_t> u(size_t(width / 2) * (height / 2), 150);
  std::vector<uint8_t> v(size_t(width / 2) * (height / 2), 118);
  FILE* file = std::fopen(argv[1], "wb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(luma.data(), 1, luma.size(), file) == luma.size() &&
            std::fwrite(u.data(), 1, u.size(), file) == u.size() &&
            std::fwrite(v.data(), 1, v.size(), file) == v.size();
  ok = (std::fclose(file) == 0) && ok;
  return ok ? 0 : 1;
}
