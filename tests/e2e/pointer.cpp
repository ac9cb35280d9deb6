// e2e_pointer click X Y [BUTTON]: moves the pointer to root coordinates X,Y and presses and
// releases BUTTON (1 when not given) through XTest, so the program receives real input
// events from the X server, as from a person's mouse. e2e_pointer move X Y only moves.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "click") != 0 && std::strcmp(argv[1], "move") != 0)) {
    std::fprintf(stderr, "usage: e2e_pointer click|move X Y [BUTTON]\n");
    return 64;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "e2e_pointer: cannot open the display\n");
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    std::fprintf(stderr, "e2e_pointer: the display has no XTest\n");
    return 1;
  }
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
  const unsigned button = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  if (std::strcmp(argv[1], "click") == 0) {
    // A moment between motion, press and release, as a hand gives: the engine sees the
    // pointer enter the element before the press.
    usleep(80 * 1000);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XSync(dpy, False);
    usleep(60 * 1000);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return 0;
}
