// Runs a command with its standard output on a new pseudo-terminal and
// reads everything it shows, as a terminal window would; with --redirected,
// on /dev/null instead, for the same run to compare with.
//
//   in_terminal [--redirected] COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  const bool redirected = argc > 1 && std::strcmp(argv[1], "--redirected") == 0;
  char** command = argv + 1 + (redirected ? 1 : 0);
  if (*command == nullptr) return 2;
  int master = -1;
  int device = -1;
  if (redirected) {
    device = open("/dev/null", O_WRONLY);
  } else if (openpty(&master, &device, nullptr, nullptr, nullptr) != 0) {
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(device, 1);
    execvp(command[0], command);
    _exit(127);
  }
  close(device);
  char block[65536];
  if (master >= 0) {
    while (read(master, block, sizeof block) > 0) {
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
