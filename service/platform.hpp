#pragma once
// What each platform's back-end provides to the service's main: the three commands. Each writes
// its own errors to standard error and returns the process's exit status.

namespace varnik::service {

// The argument the service gives the app it starts, so that the app knows nobody started it by
// hand.
inline constexpr const char* app_service_argument = "--service-child";

int install_service();
int uninstall_service();
int run_service();

}  // namespace varnik::service
