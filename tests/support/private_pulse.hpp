#pragma once
// A PulseAudio daemon of the test's own (private socket, HOME and runtime dir), so that tests which
// play into the default output or change defaults never disturb parallel tests. Stopped by its pid.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class PrivatePulse {
 public:
  // `script`: extra lines of the daemon's startup script (sinks, sources, defaults).
  explicit PrivatePulse(const std::string& script) {
    char tmpl[] = "/tmp/pa-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/xdg");
    server_ = "unix:" + dir_ + "/native";
    {
      std::string pa = "load-module module-native-protocol-unix socket=" + dir_ +
                       "/native auth-anonymous=1\n" + script;
      FILE* f = std::fopen((dir_ + "/t.pa").c_str(), "w");
      std::fputs(pa.c_str(), f);
      std::fclose(f);
    }
    std::vector<std::string> env{"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/xdg"};
    // Without the session bus and display of the shared test servers: a second daemon on the same
    // bus finds the server name taken and refuses to start.
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool keep = true;
      for (const char* drop :
           {"HOME=", "XDG_RUNTIME_DIR=", "PULSE_SERVER=", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="})
        if (v.rfind(drop, 0) == 0) keep = false;
      if (keep) env.push_back(v);
    }
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit",
                                  "--use-pid-file=no",
                                  "--log-target=file:" + dir_ + "/log",
                                  "-F",
                                  dir_ + "/t.pa"};
    pid_ = spawn(args, env);
    // Ready when it answers; give up after 10 s or as soon as it has exited.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until && !ctl("info")) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivatePulse() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& server() const { return server_; }
  // Ends the daemon (clients see their connection terminated).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool ok() const { return ctl("info"); }
  // Runs pactl against this daemon; true on success.
  bool ctl(const std::string& args) const {
    std::string cmd = "pactl --server=" + server_ + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Runs pactl against this daemon and gives its standard output.
  std::string ctl_out(const std::string& args) const {
    std::string cmd = "pactl --server=" + server_ + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }

 private:
  // The daemon dies with the test process, even when the test is killed before its cleanup.
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execvpe(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid;
  }
  std::string dir_, server_;
  pid_t pid_ = -1;
};
