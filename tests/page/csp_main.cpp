// Prints the content security policy that the program sends with every page file, so the
// page tests serve the page exactly as the program does.
#include <cstdio>

#include "main/config.h"

int main() {
  static const shell::gtk::Asset kPage[] = {{"/index.html", ""}, {"/app.js", ""}, {"/app.css", ""}};
  const auto config = app_config(kPage);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 1;
  }
  std::puts(config->csp.c_str());
  return 0;
}
