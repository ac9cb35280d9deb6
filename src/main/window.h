#pragma once

namespace platform {

// Asks the window manager for rounded corners on a native window. Nothing is reported:
// a refusal or a missing window leaves square corners.
void request_rounded_corners(void* window);

}  // namespace platform
