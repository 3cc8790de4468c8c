#pragma once
// Starts a Node fixture server script (such as tests/fixtures/updates/server.mjs) on 127.0.0.1 and
// stops it with the test. The script prints its port on its first line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

class FixtureServer {
 public:
  explicit FixtureServer(std::string script, std::string argument = "") {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      execlp("node", "node", script.c_str(), argument.empty() ? nullptr : argument.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = "";
    if (!fgets(line, sizeof line, f)) throw std::runtime_error("the fixture server did not start");
    fclose(f);
    port_ = std::stoi(line);
  }
  ~FixtureServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};
