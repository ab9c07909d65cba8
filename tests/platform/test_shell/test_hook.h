#pragma once

namespace platform {
class GtkDesktop;
}

// Linked only into the display tests' executable: lets them drive the running program through
// a control file named by TESSARINE_TEST_CONTROL (tray actions, page scripts, screenshots).
namespace platform::test_hook {

void install(GtkDesktop& desktop);

}  // namespace platform::test_hook
