#pragma once
// The program's fixed configuration: identifier, version, window "main", the page's
// content security policy and the embedded page files.
#include <span>

#include "shell/gtk/shell.h"
#include "util/expected.h"

// Fails when one of the page files is not among `assets`.
Result<shell::gtk::Config> app_config(std::span<const shell::gtk::Asset> assets);
