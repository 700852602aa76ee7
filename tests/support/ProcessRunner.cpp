/*
 * Starts a child through fork and execve with its standard streams on pipes, feeds it optional
 * input, and collects its output until both pipes close or the deadline passes. Then it reaps the
 * child. The argument and environment arrays are built before fork, so the child only calls dup2,
 * open, chdir, execve and _exit.
 */
#include "ProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ferrybox::test {
namespace {

// Closing also marks the descriptor -1, so the final cleanup after the read loop does nothing for
// pipes the loop already closed.
void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 puts on 0, 1
  // and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  for (const auto& extra : options.extraEnv)
    env.push_back(extra);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (options.input) {
      dup2(inPipe[0], STDIN_FILENO);
    } else {
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
    }
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Exit code 126 tells a bad working folder apart from 127, a failed exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);
  if (options.input) {
    // Inputs used by tests are small; a broken pipe (the child ignored its input) is fine.
    const std::string& in = *options.input;
    size_t done = 0;
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // SIGPIPE is ignored during the write, so a child that exits unread makes write fail instead
    // of ending the test process.
    sigaction(SIGPIPE, &ignore, &previous);
    while (done < in.size()) {
      const ssize_t n = write(inPipe[1], in.data() + done, in.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &previous, nullptr);
  }
  closeFd(inPipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  // Each pass polls with the time still left, for example 30000 ms minus the time spent so far. It
  // reads at most 4096 bytes from each ready stream.
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // After the kill, reading stops; waitpid below still reaps the child and records SIGKILL in
      // termSignal.
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfds[2];
    for (int i = 0; i < 2; ++i)
      pfds[i] = {fds[i], POLLIN, 0};
    const int ready = poll(pfds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || pfds[i].revents == 0)
        continue;
      char buf[4096];
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fds[i]);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);

  int status = 0;
  // The wait is retried on EINTR so an interruption does not leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace ferrybox::test
