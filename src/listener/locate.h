#pragma once
// Finding the iperf3 executables shipped beside the program.
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/app.h"

// The platform's names of the client and of the optional separate listener executable.
inline constexpr std::string_view CLIENT_BINARY = "iperf3";
inline constexpr std::string_view SERVER_BINARY = "iperf3-server";

// The first of EXE_DIR/name, EXE_DIR/bin/name, RESOURCE_DIR/name, RESOURCE_DIR/bin/name that
// is a file (links followed; anything but a folder), as joined, not made canonical.
// Nothing when none is. Never fails.
std::optional<std::filesystem::path> locate_binary(const shell::App& app, std::string_view name);

// The same search given the executable's path and the resource folder; an empty path
// stands for one that cannot be had.
std::optional<std::filesystem::path> locate_binary_in(const std::filesystem::path& executable,
                                                      const std::filesystem::path& resource_dir,
                                                      std::string_view name);
