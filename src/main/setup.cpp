#include "main/setup.h"

void setup_app(shell::App&) {}

void on_run_event(shell::App&, shell::RunEvent) {}
