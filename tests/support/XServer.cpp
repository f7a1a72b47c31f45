#include "support/XServer.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "support/TestSupport.h"
#include "util/Files.h"

namespace {

// The process that holds the display number's lock, 0 when none does or it cannot be read.
long LockHolder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  return lock >> pid ? pid : 0;
}

}  // namespace

TXvfb::TXvfb(const std::string& screen, int dpi) {
  const int first = 150 + static_cast<int>(getpid() % 500);
  // Locks that killed servers left behind may hold a long run of numbers.
  for (int number = first; number < first + 400 && !server_; ++number) {
    if (FileExists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Without the lock the socket is a killed server's: gone first, so that its coming back
    // says the new server listens.
    ::unlink(socket.c_str());
    TChildProcess server =
        TChildProcess::Spawn("/usr/bin/Xvfb",
                             {":" + std::to_string(number), "-screen", "0", screen, "-dpi",
                              std::to_string(dpi), "-nolisten", "tcp", "-noreset"},
                             {.dieWithParent = true});
    // Another server that took the number first makes this one end; until it has, that
    // server's socket is there too, so the socket counts only under this server's lock (a
    // test would otherwise run on another test's screen, of another size and resolution).
    const auto ours = [&] { return FileExists(socket) && LockHolder(number) == server.Pid(); };
    if (WaitFor([&] { return ours() || !server.Running(); }) && server.Running() && ours()) {
      server_.emplace(std::move(server));
      display_ = ":" + std::to_string(number);
    }
  }
}

TXvfb::~TXvfb() {
  if (!server_ || !server_->Running()) return;
  ::kill(server_->Pid(), SIGTERM);
  server_->WaitFor(std::chrono::seconds(5));
}

void TXvfb::End() {
  if (!server_) return;
  ::kill(server_->Pid(), SIGKILL);
  server_->Wait();
}

TMetacity::TMetacity(const std::string& display) {
  manager_.emplace(TChildProcess::Spawn(
      "/usr/bin/env", {"DISPLAY=" + display, "GSETTINGS_BACKEND=memory", "/usr/bin/metacity"},
      {.dieWithParent = true}));
  // The manager announces itself on the root window once it manages the screen.
  managing_ =
      WaitFor(
          [&] {
            if (!manager_->Running()) return true;
            const TBoundedCapture check =
                TBoundedCaptureRun("/usr/bin/xprop",
                                   {"-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"},
                                   1 << 12, 10000)
                    .Collect();
            return check.output.find("window id") != std::string::npos;
          },
          std::chrono::seconds(30)) &&
      manager_->Running();
}
