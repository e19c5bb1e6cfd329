#pragma once
// Tells a service manager that started the process with a notification socket (NOTIFY_SOCKET)
// that the mode is up. A process that ends before saying so has failed to start, whatever its exit
// status: a role that could not listen ends with the same status 1 as a stopped one.
namespace bn::util {

// Sends "READY=1"; nothing when no socket is given or it cannot be reached.
void NotifyReady();

}  // namespace bn::util
