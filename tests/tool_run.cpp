/*
 * Runs the tool as a child process under chosen streams, limits and environment, and gathers its
 * exit status and output for the tests. A run is split into spawning and finishing, so that a test
 * can feed a pipe or read a terminal in between. Output goes to files named after the working
 * directory but placed beside it, which keeps them out of the directory that tests inspect. The
 * fixture adds a fresh directory per test and remembers the inputs it wrote, to verify after a run
 * that the tool left them alone.
 */
#include "tests/tool_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/test_streams.h"
#include "tests/test_support.h"

namespace marvolix::testing {
namespace {

// Soft and hard limit are set alike, so an unprivileged child cannot raise its limit again.
void limit(int resource, rlim_t value) {
  const struct rlimit limits { value, value };
  setrlimit(resource, &limits);
}

}  // namespace

void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The output files depend on the directory alone, so finish one child before starting the next in
// the same directory.
Child spawnProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, ChildSetup streams) {
  Child child;
  child.outPath = directory.parent_path() / (directory.filename().string() + ".stdout");
  child.errPath = directory.parent_path() / (directory.filename().string() + ".stderr");
  const auto overridden = [&](const std::string& entry) {
    for (const std::string& extra : environment) {
      // The comparison includes the '=', so an extra "PATH=/x" replaces PATH but leaves a variable
      // such as PATHEXT in place.
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) return true;
    }
    // The caller's locale is dropped so that it cannot influence a run; a test may still set one,
    // as its own entries are added afterwards.
    return entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // MARVOLIX_WRAPPER, say "valgrind -q --error-exitcode=99", runs the tool
  // under another program; its reports land on stderr, which must stay empty.
  std::vector<std::string> words;
  const char* wrapper = std::getenv("MARVOLIX_WRAPPER");
  if (wrapper != nullptr && program == MARVOLIX_BINARY) {
    std::istringstream split(wrapper);
    for (std::string word; split >> word;) words.push_back(word);
  }
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  // argv and envp point into the strings of words and env, so neither vector may change from here
  // to the exec. They are built before the fork because a test may have a second thread running,
  // and an allocation in the child could wait forever on a lock that thread held.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  child.pid = fork();
  if (child.pid == 0) {
    const int in = open(streams.stdinPath != nullptr ? streams.stdinPath : "/dev/null", O_RDONLY);
    const int out =
        streams.stdoutFd >= 0 ? streams.stdoutFd : open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. The codes
    // tell the stages apart: 126 for streams or directory, 125 for the change of user, 127 for a
    // failed exec.
    if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (streams.openFileLimit != 0) {
      // Inherited descriptors would take up numbers below the limit, so the child starts with just
      // the three standard streams.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      limit(RLIMIT_NOFILE, streams.openFileLimit);
    }
    limit(RLIMIT_CORE, 0);
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    if (streams.ignoredSignal != 0) signal(streams.ignoredSignal, SIG_IGN);
    limit(RLIMIT_FSIZE, streams.fileSizeLimit);
    limit(RLIMIT_CPU, kChildCpuSeconds);
    if (streams.stackLimit != 0) limit(RLIMIT_STACK, streams.stackLimit);
    if (streams.addressSpaceLimit != 0) limit(RLIMIT_AS, streams.addressSpaceLimit);
    // The order matters: once the user is changed, the process has lost the right to change its
    // groups.
    if (streams.asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(125);
    }
    if (streams.closeAll) {
      close(0);
      close(1);
      close(2);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

// Call this once per child, as it reaps the process and removes its output files. A child killed
// by a signal gets 128 plus the signal number, as in a shell, so SIGSEGV (11) gives 139. When
// stdout went to a descriptor of the test's own, run.out does not hold that output.
ToolRun finishProgram(const Child& child, long* peakKib) {
  ToolRun run;
  int status = 0;
  struct rusage usage {};
  wait4(child.pid, &status, 0, &usage);
  if (peakKib != nullptr) *peakKib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(child.outPath);
  run.err = readFile(child.errPath);
  fs::remove(child.outPath);
  fs::remove(child.errPath);
  return run;
}

ToolRun runProgram(const fs::path& directory, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, ChildSetup streams) {
  return finishProgram(spawnProgram(directory, program, args, environment, streams));
}

// The check runs in a forked child because the test process could not take back the change of
// user. A caller without the privilege to switch gets false.
bool nobodyCanRunIn(const fs::path& directory) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    _exit(access(MARVOLIX_BINARY, X_OK) == 0 && access(MARVOLIX_FAULTS, R_OK) == 0 &&
                  access(directory.c_str(), X_OK) == 0
              ? 0
              : 1);
  }
  int status = 1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path candidate = fs::path(d) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The count 25 is hexadecimal: 37 bytes, made of 4 for the address, 32 of data and 1 for the
// checksum, which is written as 00 whatever the data. Use a multiple of 32 for `bytes`, since 40
// would yield two full records, 64 bytes, and no longer match s3Image.
std::string s3Records(std::size_t bytes, char digit) {
  std::string text;
  for (std::size_t offset = 0; offset < bytes; offset += 32) {
    char line[32];
    std::snprintf(line, sizeof line, "S325%08zX", offset);
    text += line + std::string(64, digit) + "00\n";
  }
  return text;
}

std::string progressLinesOfS3Records(std::size_t bytes) {
  std::string out;
  for (std::size_t offset = 0; offset < bytes; offset += 32) {
    char line[32];
    // A line carries the address of the record before it, and the first carries 0: 96 bytes give
    // 00000000, 00000000, 00000020.
    std::snprintf(line, sizeof line, "address = %08zX\r", offset == 0 ? 0 : offset - 32);
    out += line;
  }
  return out;
}

std::string s3Image(std::size_t bytes, char digit) {
  return std::string(bytes, static_cast<char>(bytesFromHex(std::string(2, digit))[0]));
}

std::string preloadFaults() {
  const std::string faults = MARVOLIX_FAULTS;
  return "LD_PRELOAD=" + faults;
}

void writeAllTo(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    // write may take just part of the bytes, so the loop resumes after them; on an error it
    // returns without reporting.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Cli::SetUp() {
  dir_ = makeTemporaryDirectory("cli");
  ASSERT_FALSE(dir_.empty());
}

void Cli::TearDown() {
  std::error_code ignored;
  // A test may have taken rights away from the directory, and without them its entries could not
  // be removed.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir_, ignored);
}

void Cli::input(const std::string& name, const std::string& content) {
  writeFile(dir_ / name, content);
  // Writing the same name again replaces the remembered content, so a test can reuse one input
  // name in a loop.
  inputs_[name] = content;
}

ToolRun Cli::marvolix(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      ChildSetup streams) {
  return checked(runProgram(dir_, MARVOLIX_BINARY, args, environment, streams));
}

Child Cli::start(const std::vector<std::string>& args, ChildSetup streams,
                 const std::vector<std::string>& environment) {
  return spawnProgram(dir_, MARVOLIX_BINARY, args, environment, streams);
}

std::set<std::string> Cli::namesHere(const std::string& sub) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / sub)) names.insert(entry.path().filename().string());
  return names;
}

// marvolix() applies this itself; after start(), the test has to pass the result of finishProgram
// through it.
ToolRun Cli::checked(ToolRun run) {
  EXPECT_EQ(run.err, "") << "standard error must stay empty";
  for (const auto& [name, content] : inputs_) {
    EXPECT_TRUE(sameBytes(content, readFile(dir_ / name))) << "input " << name << " changed";
  }
  return run;
}

void Cli::expectRun(const ToolRun& run, int status, const std::string& afterBanner) {
  EXPECT_EQ(run.status, status);
  EXPECT_TRUE(sameBytes(expectedBanner() + afterBanner, run.out));
}

void Cli::expectFile(const std::string& name, const std::string& content) {
  ASSERT_TRUE(fs::exists(dir_ / name)) << name << " missing";
  EXPECT_TRUE(sameBytes(content, readFile(dir_ / name))) << name;
}

// symlink_status does not follow links, so a dangling link counts as a file that is there.
void Cli::expectNoFile(const std::string& name) { EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name; }

}  // namespace marvolix::testing
