#pragma once

namespace platform {
class GtkDesktop;
}

// Test builds only: lets the display tests drive the running program through a control
// file named by TESSARINE_TEST_CONTROL (tray actions, page scripts, screenshots).
namespace platform::test_hook {

void install(GtkDesktop& desktop);

}  // namespace platform::test_hook
