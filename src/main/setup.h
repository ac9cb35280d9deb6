#pragma once
#include "shell/app.h"

// Sent to the page when this computer's links or IPv4 addresses changed; no payload.
inline constexpr const char* LINKS_CHANGED_EVENT = "links-changed";

// The setup hook: runs once on the main thread after window "main" exists and before any
// call is routed. Always succeeds.
void setup_app(shell::App& app);

// The run-event callback: stops the held listener on the exit request and on the exit.
// Never vetoes the exit.
void on_run_event(shell::App& app, shell::RunEvent event);
