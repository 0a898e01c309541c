// The service entry: READY=1 once the stop handler is in place, SIGTERM turned into the stop signal with
// STOPPING=1 and the wait hint, and the exit status of the run.
#include "service/service_entry.hpp"

#include "async/watch_flag.hpp"
#include "kd/log.hpp"
#include "service/manager_task.hpp"
#include "service/run_body.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace kd::manager {

namespace {

// The signal the service main sends to the control thread to end it once the run is over.
constexpr int control_thread_exit_signal = SIGUSR1;

// Raises the stop signal once; false when it was already raised.
bool stop_requested(WatchSender& stop) {
  if (!stop.is_open()) return false;
  (void)stop.send(true);
  stop.close();
  return true;
}

// The stop handler of the service: waits for SIGTERM (the stop request of systemd, also at system
// shut-down), raises the stop signal and tells systemd how long the stop may take. The first stop
// request releases the sender; later ones find nothing to do. The thread runs until the service main
// ends it.
void service_control_thread(WatchSender stop, sigset_t handled) {
  pthread_setname_np(pthread_self(), "kd-service-ctl");
  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig == control_thread_exit_signal) return;
    if (sig == SIGTERM && stop_requested(stop)) {
      sd_notify(0, fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}", stop_wait_hint_usec).c_str());
    }
  }
}

bool started_by_service_manager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

}  // namespace

int service_command(const ManagerOptions& options) {
  if (!started_by_service_manager()) {
    std::fwrite(not_started_as_service_message.data(), 1, not_started_as_service_message.size(), stderr);
    std::fflush(stderr);
    return 2;
  }

  // Blocked before any other thread exists, so that only the control thread receives them. Ctrl+C never
  // stops the service.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, control_thread_exit_signal);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::signal(SIGINT, SIG_IGN);

  auto [stop_sender, stop_receiver] = make_watch(false);
  std::thread control;
  try {
    control = std::thread(service_control_thread, std::move(stop_sender), handled);
  } catch (const std::system_error&) {
    return 1;  // the stop handler cannot be registered: the Manager does not run
  }

  sd_notify(0, "READY=1");
  auto result = run_manager(options, std::move(stop_receiver), false);
  if (!result) {
    kd::log::error(service_target, result.error().text());
    sd_notify(0, fmt::format("STATUS={}", result.error().text()).c_str());
  }

  pthread_kill(control.native_handle(), control_thread_exit_signal);
  control.join();
  return result ? 0 : 1;
}

}  // namespace kd::manager
