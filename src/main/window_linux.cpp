#include "main/window.h"

namespace platform {

// X11 and Wayland window managers take no per-window corner request; corners stay square.
void request_rounded_corners(void*) {}

}  // namespace platform
