#pragma once
// A PulseAudio daemon of the test's own (private socket, HOME and runtime dir), so that tests which
// play into the default output or change defaults never disturb parallel tests. Stopped by its pid.
#include <signal.h>
#include <spawn.h>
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
      std::string pa = "load-module module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1\n" + script;
      FILE* f = std::fopen((dir_ + "/t.pa").c_str(), "w");
      std::fputs(pa.c_str(), f);
      std::fclose(f);
    }
    std::vector<std::string> env{"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/xdg"};
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("HOME=", 0) && v.rfind("XDG_RUNTIME_DIR=", 0) && v.rfind("PULSE_SERVER=", 0)) env.push_back(v);
    }
    std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                  "--use-pid-file=no", "--log-target=file:" + dir_ + "/log", "-F", dir_ + "/t.pa"};
    pid_ = spawn(args, env);
    for (int i = 0; i < 500 && !ctl("info"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0) return -1;
    return pid;
  }
  std::string dir_, server_;
  pid_t pid_ = -1;
};
