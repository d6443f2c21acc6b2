// A small "web" folder for the server tests, made in the sandbox: a few pages,
// a link that stays inside, and links and a file that lie outside.
#pragma once

#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace web_test {

inline void write_file(const std::string& path, const std::string& contents) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return;
  fwrite(contents.data(), 1, contents.size(), file);
  fclose(file);
}

// <sandbox>/webtest/web with index.html, style.css, sub/page.htm, data.ini,
// inside -> index.html, outside -> ../secret.txt, up -> .. ; returns the folder.
inline std::string make_web_root() {
  std::string top = platform::sandbox_root() + "/webtest";
  std::string root = top + "/web";
  mkdir(top.c_str(), 0755);
  mkdir(root.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  write_file(root + "/index.html", "<html>index</html>");
  write_file(root + "/style.css", "body{}");
  write_file(root + "/sub/page.htm", "<p>page</p>");
  write_file(root + "/data.ini", "a:1\n");
  write_file(root + "/back\\slash.html", "no");
  write_file(top + "/secret.txt", "secret");
  symlink("index.html", (root + "/inside.html").c_str());
  symlink("../secret.txt", (root + "/outside.html").c_str());
  symlink("..", (root + "/up").c_str());
  return root;
}

}  // namespace web_test
