// Prints the content security policy that the program sends with every page file, so the
// page tests serve the page exactly as the program does.
#include <cstdio>
#include <vector>

#include "main/config.h"
#include "page_files.h"

int main() {
  std::vector<shell::gtk::Asset> page;
  for (const auto path : page::kPaths) page.push_back({path, ""});
  std::puts(app_config(page).csp.c_str());
  return 0;
}
