// A single-node Slurm cluster of its own in a temporary folder, for the farm
// tests: a fresh munge key and munged on its own socket, slurmctld and slurmd
// on free ports with a slurm.conf that SLURM_CONF points to, state and spool
// under the folder. No systemd and nothing under /run is assumed: every
// daemon runs in the foreground as a child of the test, which stops each by
// its pid (and the kernel kills them should the test itself die).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FarmShot.h"

namespace clitest {

class SlurmCluster {
 public:
  // Empty when it started; else why not (the test is then skipped).
  std::string start() {
    if (geteuid() != 0) return "the Slurm cluster tests run as root (its daemons need it)";
    for (const char* p : {kMunged, kSlurmctld, kSlurmd}) {
      if (access(p, X_OK) != 0)
        return std::string(p) + " is missing: scripts/deps.sh installs slurm-wlm and munge";
    }
    char tmpl[] = "/tmp/hz-slurm-XXXXXX";
    if (!mkdtemp(tmpl)) return "cannot make a temporary folder";
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // munged wants its socket's folder reachable
    fs::create_directories(dir_ / "munge");
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "spool");
    chmod((dir_ / "munge").c_str(), 0755);
    const std::string key = (dir_ / "munge" / "munge.key").string();
    {
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::string bytes(1024, '\0');
      random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      std::ofstream(key, std::ios::binary) << bytes;
      chmod(key.c_str(), 0600);
    }
    socket_ = (dir_ / "munge" / "munge.socket").string();
    launch({kMunged, "-F", "--force", "--key-file=" + key, "--socket=" + socket_,
            "--pid-file=" + (dir_ / "munge" / "munged.pid").string(),
            "--log-file=" + (dir_ / "munge" / "munged.log").string(),
            "--seed-file=" + (dir_ / "munge" / "munged.seed").string()},
           "munged");
    if (!waitFor([&] { return fs::exists(socket_); }, std::chrono::seconds(10)))
      return "munged did not start: " + slurp(dir_ / "munged.out");

    const std::string node = shortHostName();
    const std::string conf = (dir_ / "slurm.conf").string();
    std::ofstream(conf) << config(node);
    // slurmd sets up its cgroup plugin whatever the task and process
    // tracking: the version named, not looked for under /sys/fs/cgroup, which
    // a chroot may not have (the plug-ins used here never touch it).
    std::ofstream(dir_ / "cgroup.conf") << "CgroupPlugin=cgroup/v1\nCgroupAutomount=no\n";
    setenv("SLURM_CONF", conf.c_str(), 1);
    launch({kSlurmctld, "-D", "-f", conf}, "slurmctld");
    launch({kSlurmd, "-D", "-f", conf, "-N", node}, "slurmd");
    const bool idle = waitFor(
        [&] {
          std::string out;
          return capture({"sinfo", "-h", "-o", "%T"}, out) == 0 && out == "idle\n";
        },
        std::chrono::seconds(30));
    if (!idle) {
      return "the node did not come up idle:\n" + slurp(dir_ / "slurmctld.out") +
             slurp(dir_ / "slurmd.out") + slurp(dir_ / "slurmctld.log") +
             slurp(dir_ / "slurmd.log");
    }
    return "";
  }

  // Cancels every job, then stops each daemon it started, by its pid.
  void stop() {
    if (!pids_.empty()) {
      std::string out;
      capture({"scancel", "--user=root"}, out);
      waitFor(
          [&] {
            return capture({"squeue", "-h"}, out) != 0 || out.empty();
          },
          std::chrono::seconds(15));
    }
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      kill(*it, SIGTERM);
      const bool ended = waitFor([pid = *it] { return waitpid(pid, nullptr, WNOHANG) == pid; },
                                 std::chrono::seconds(10));
      if (!ended) {
        kill(*it, SIGKILL);
        waitpid(*it, nullptr, 0);
      }
    }
    pids_.clear();
    unsetenv("SLURM_CONF");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    dir_.clear();
  }

  // Runs a Slurm client; its stdout in `out`, its exit code returned.
  static int capture(const std::vector<std::string>& args, std::string& out) {
    char tmpl[] = "/tmp/hz-slurm-out-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fd);
    const int code = exitCodeOf(pid);
    out = slurp(tmpl);
    unlink(tmpl);
    return code;
  }

  template <class Pred>
  static bool waitFor(Pred ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  static constexpr const char* kMunged = "/usr/sbin/munged";
  static constexpr const char* kSlurmctld = "/usr/sbin/slurmctld";
  static constexpr const char* kSlurmd = "/usr/sbin/slurmd";

  // A port nothing listens on now.
  static int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
  }

  static std::string shortHostName() {
    char name[256] = {0};
    gethostname(name, sizeof name - 1);
    std::string n = name;
    return n.substr(0, n.find('.'));
  }

  // This machine's CPUs and memory as slurmd itself sees them; where it
  // cannot tell (no /sys), the CPUs this process has and nine tenths of the
  // memory.
  static std::string nodeHardware() {
    std::string out;
    capture({kSlurmd, "-C"}, out);
    std::istringstream words(out.substr(0, out.find('\n')));
    std::string hardware;
    for (std::string w; words >> w;) {
      if (w.rfind("NodeName=", 0) != 0) hardware += " " + w;
    }
    if (hardware.find("CPUs=") != std::string::npos) return hardware;
    constexpr double kMiB = 1024.0 * 1024.0, kShare = 0.9;
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGE_SIZE)) * kShare / kMiB;
    return " CPUs=" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " RealMemory=" + std::to_string(static_cast<long>(memory));
  }

  std::string config(const std::string& node) const {
    const std::string d = dir_.string();
    const int ctld = freePort();
    int slurmd = freePort();
    while (slurmd == ctld) slurmd = freePort();
    std::ostringstream c;
    c << "ClusterName=hztest\n"
      << "SlurmctldHost=" << node << "(127.0.0.1)\n"
      << "SlurmctldPort=" << ctld << "\n"
      << "SlurmdPort=" << slurmd << "\n"
      << "SlurmUser=root\nSlurmdUser=root\n"
      << "AuthType=auth/munge\nCredType=cred/munge\n"
      << "AuthInfo=socket=" << socket_ << "\n"
      << "StateSaveLocation=" << d << "/state\n"
      << "SlurmdSpoolDir=" << d << "/spool\n"
      << "SlurmctldPidFile=" << d << "/slurmctld.pid\n"
      << "SlurmdPidFile=" << d << "/slurmd.pid\n"
      << "SlurmctldLogFile=" << d << "/slurmctld.log\n"
      << "SlurmdLogFile=" << d << "/slurmd.log\n"
      << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
      << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
      << "SchedulerType=sched/backfill\nSchedulerParameters=sched_interval=1\n"
      << "MpiDefault=none\nSwitchType=switch/none\nReturnToService=2\n"
      << "JobAcctGatherType=jobacct_gather/none\n"
      << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
      << "MinJobAge=600\nKillWait=2\nInactiveLimit=0\nMailProg=/bin/true\n"
      << "NodeName=" << node << " NodeAddr=127.0.0.1" << nodeHardware() << " State=UNKNOWN\n"
      << "PartitionName=hz Nodes=" << node << " Default=YES MaxTime=INFINITE State=UP\n";
    return c.str();
  }

  // Starts a daemon in the foreground, its output in DIR/NAME.out.
  void launch(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / (name + ".out")).string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
  }

  fs::path dir_;
  std::string socket_;
  std::vector<pid_t> pids_;
};

}  // namespace clitest
