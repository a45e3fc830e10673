#include "platform/termination.h"

#include <csignal>
#include <mutex>
#include <utility>

#include "platform/win_util.h"

namespace qev::platform {
namespace {

// The requests that came and were not yet taken. The handler runs on a
// thread the system starts for it; the waiter is an ordinary thread.
struct Requests {
  std::mutex mu;
  int pending = 0;  // the signal number of the latest request, 0 for none
  HANDLE arrived = nullptr;  // auto-reset event: set for each request
};

Requests& requests() {
  static Requests r;
  return r;
}

BOOL WINAPI on_console_event(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  Requests& r = requests();
  {
    std::lock_guard lock(r.mu);
    r.pending = sig;
  }
  ::SetEvent(r.arrived);
  if (sig == SIGTERM) {
    // The system ends the process as soon as this handler returns from a
    // close, log-off or shutdown event (and after about 5 s in any case):
    // give the waiter the time it needs to stop, which ends the process.
    ::Sleep(5000);
  }
  return TRUE;
}

}  // namespace

void hold_termination_requests() {
  Requests& r = requests();
  if (!r.arrived) r.arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int wait_for_termination() {
  Requests& r = requests();
  for (;;) {
    {
      std::lock_guard lock(r.mu);
      if (int sig = std::exchange(r.pending, 0); sig != 0) return sig;
    }
    if (r.arrived) {
      ::WaitForSingleObject(r.arrived, INFINITE);
    } else {
      // Requests were never held: none can arrive here.
      ::Sleep(INFINITE);
    }
  }
}

}  // namespace qev::platform
