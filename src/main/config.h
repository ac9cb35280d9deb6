#pragma once
// The program's fixed configuration: identifier, version, window "main", the page's
// content security policy and the embedded page files.
#include <span>

#include "shell/gtk/shell.h"

shell::gtk::Config app_config(std::span<const shell::gtk::Asset> assets);
