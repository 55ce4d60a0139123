// Job control and the keyboard on a terminal of its own: a session whose
// leader acts as a job-control shell in miniature, runs the built binary as
// a job in a process group of its own, types at the terminal, stops the job
// with Ctrl-Z and moves it between foreground and background as "fg" and
// "bg" do. The job's output goes to a small pipe that the shell leaves
// unread until the keys are typed, so that the job is held up inside a
// base, between two polls of the keyboard, while they are typed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace velmora::e2e {
namespace {

using testing::TempDir;

constexpr int kBases = 400;
constexpr int kPipeSize = 4096;

// What the shell does, one step after another.
enum class Step {
  start_foreground,  // the job starts in the foreground
  start_background,  // the job starts in the background ("velmora ... > out &")
  wait_held_up,      // until the job's output pipe is full
  type_ctrl_z,       // and wait until the job has stopped
  bg,                // continue the stopped job in the background
  fg,                // give the job the terminal and continue it
  type_escape,
  type_cursor_up,
  pause_a_second,
  to_the_end,        // read the job's output until it exits (or stops)
};

// What the shell saw.
struct Report {
  std::string events;  // "stopped(TSTP) mode=same ", "exit(1) ", ...
  std::string output;  // all the job ever wrote
  bool mode_same_at_end = false;
};

// Whether the terminal's mode is `expected`, byte for byte (both read into
// zeroed records, so that no padding differs).
bool mode_is(int terminal, const struct termios& expected) {
  struct termios now;
  std::memset(&now, 0, sizeof now);
  return ::tcgetattr(terminal, &now) == 0 && std::memcmp(&now, &expected, sizeof now) == 0;
}

// The session leader's part; runs in a child of the test, with the
// terminal as its controlling terminal. Writes the report to `report`.
class MiniShell {
 public:
  MiniShell(int terminal, int master, std::vector<std::string> args, const std::string& dir)
      : terminal_(terminal), master_(master), args_(std::move(args)), dir_(dir) {
    std::memset(&original_, 0, sizeof original_);
    ::tcgetattr(terminal_, &original_);
  }

  void run(const std::vector<Step>& steps) {
    for (Step step : steps) {
      if (!do_step(step)) break;
    }
    // Whatever happened, the shell takes its terminal back.
    (void)::tcsetpgrp(terminal_, ::getpgrp());
    report_.mode_same_at_end = mode_is(terminal_, original_);
    if (job_ > 0 && !ended_) {
      ::kill(-job_, SIGKILL);
      ::waitpid(job_, nullptr, 0);
      report_.events += "killed ";
    }
  }

  const Report& report() const { return report_; }

 private:
  bool do_step(Step step) {
    switch (step) {
      case Step::start_foreground: return start(true);
      case Step::start_background: return start(false);
      case Step::wait_held_up: return wait_held_up();
      case Step::type_ctrl_z: type("\x1a"); return wait_for_stop();
      case Step::bg: return ::kill(-job_, SIGCONT) == 0;
      case Step::fg:
        return ::tcsetpgrp(terminal_, job_) == 0 && ::kill(-job_, SIGCONT) == 0;
      case Step::type_escape: type("\x1b"); return true;
      case Step::type_cursor_up: type("\x1b[A"); return true;
      case Step::pause_a_second:
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
      case Step::to_the_end: return to_the_end();
    }
    return false;
  }

  bool start(bool foreground) {
    const Child job = start_velmora(args_, {.directory = dir_,
                                            .stdin_fd = terminal_,
                                            .pipe_size = kPipeSize,
                                            .prepare = [this, foreground] {
                                              ::setpgid(0, 0);
                                              if (foreground) {
                                                (void)::tcsetpgrp(terminal_, ::getpid());
                                              }
                                              // A shell's job gets the job-control
                                              // signals back as they were.
                                              for (int number : {SIGTTOU, SIGTTIN, SIGTSTP}) {
                                                ::signal(number, SIG_DFL);
                                              }
                                              return true;
                                            }});
    job_ = job.pid;
    out_ = job.out;
    if (job_ < 0) return false;
    ::setpgid(job_, job_);
    if (foreground) (void)::tcsetpgrp(terminal_, job_);
    return true;
  }

  void type(const char* keys) {
    ssize_t n = ::write(master_, keys, std::strlen(keys));
    (void)n;
  }

  bool wait_held_up() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int waiting = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::ioctl(out_, FIONREAD, &waiting) == 0 && waiting > kPipeSize - 64) {
        // Let the job run into the full pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report_.events += "never-held-up ";
    return false;
  }

  // Notes what became of the job; true while it is stopped.
  bool note(int status) {
    if (WIFSTOPPED(status)) {
      const bool same = mode_is(terminal_, original_);
      report_.events += std::string("stopped(") + sigabbrev_np(WSTOPSIG(status)) +
                        ") mode=" + (same ? "same " : "changed ");
      return true;
    }
    ended_ = true;
    if (WIFEXITED(status)) {
      report_.events += "exit(" + std::to_string(WEXITSTATUS(status)) + ") ";
    } else {
      report_.events += std::string("killed(") + sigabbrev_np(WTERMSIG(status)) + ") ";
    }
    return false;
  }

  // After Ctrl-Z: the job must stop; the shell takes the terminal back, as
  // a shell does when its foreground job stops.
  bool wait_for_stop() {
    int status = 0;
    if (::waitpid(job_, &status, WUNTRACED) != job_ || !note(status)) return false;
    return ::tcsetpgrp(terminal_, ::getpgrp()) == 0;
  }

  // Reads the job's output until the job has ended and the pipe is empty;
  // a job that stops instead is reported and the steps end.
  bool to_the_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool open = true;
    while (std::chrono::steady_clock::now() < deadline && (open || !ended_)) {
      if (open) {
        struct pollfd ready {out_, POLLIN, 0};
        if (::poll(&ready, 1, 20) == 1) {
          char chunk[4096];
          const ssize_t n = ::read(out_, chunk, sizeof chunk);
          if (n > 0) report_.output.append(chunk, static_cast<size_t>(n));
          if (n == 0) open = false;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      int status = 0;
      if (!ended_ && ::waitpid(job_, &status, WNOHANG | WUNTRACED) == job_ && note(status)) {
        return false;  // stopped where it should have gone on
      }
    }
    if (open || !ended_) report_.events += "timeout ";
    return false;
  }

  int terminal_;
  int master_;
  std::vector<std::string> args_;
  std::string dir_;
  struct termios original_ {};
  pid_t job_ = -1;
  int out_ = -1;
  bool ended_ = false;
  Report report_;
};

// Runs `steps` in a session of its own on a new pseudo-terminal.
Report run_session(const std::vector<Step>& steps, const std::string& dir) {
  Report report;
  int master = -1;
  int terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return report;
  (void)::fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return report;
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::close(channel[0]);
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(125);
    // A shell is not stopped by its own terminal.
    for (int number : {SIGTTOU, SIGTTIN, SIGTSTP}) ::signal(number, SIG_IGN);
    MiniShell shell(terminal, master, {"-t", "-q", "*"}, dir);
    shell.run(steps);
    const Report& r = shell.report();
    const std::string text = r.events + "\n" + (r.mode_same_at_end ? "same" : "changed") +
                             "\n" + r.output;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(channel[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(channel[1]);
  ::close(terminal);
  // The echo of typed keys, and anything else the terminal shows, is read
  // and dropped so that nothing waits on it.
  std::string text;
  for (;;) {
    struct pollfd ready[2] = {{channel[0], POLLIN, 0}, {master, POLLIN, 0}};
    if (::poll(ready, 2, 100) <= 0) continue;
    char chunk[4096];
    if (ready[1].revents & POLLIN) (void)!::read(master, chunk, sizeof chunk);
    if (ready[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(channel[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(channel[0]);
  (void)wait_child(leader);
  ::close(master);
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second == std::string::npos) {
    report.events = text;
    return report;
  }
  report.events = text.substr(0, first);
  report.mode_same_at_end = text.substr(first + 1, second - first - 1) == "same";
  report.output = text.substr(second + 1);
  return report;
}

class JobControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const builder::Base base = small_base(3, 1);
    for (int i = 0; i < kBases; ++i) {
      char stem[16];
      std::snprintf(stem, sizeof stem, "b%03d", i);
      ASSERT_TRUE(base.write_files(dir_->path(), stem));
      lines_.push_back(sound_line(stem, 3, true));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    lines_.clear();
  }

  // The whole output of a run over every base.
  static std::string complete() {
    std::string body;
    for (const std::string& l : lines_) body += l;
    return run_output(body);
  }

  // Whether `output` is that of a run stopped early: the lines of the first
  // k bases, the empty line, and how many of the others it did not reach.
  static bool stopped_early(const std::string& output) {
    std::string expected = kBanner + "\n\n";
    size_t done = 0;
    while (done < lines_.size() &&
           output.compare(0, expected.size() + lines_[done].size(), expected + lines_[done]) ==
               0) {
      expected += lines_[done++];
    }
    const size_t left = lines_.size() - done;
    char tail[64];
    std::snprintf(tail, sizeof tail, "\n%zu base%s not reached\n", left, left == 1 ? "" : "s");
    return left > 0 && output == expected + tail;
  }

  static TempDir* dir_;
  static std::vector<std::string> lines_;
};

TempDir* JobControl::dir_ = nullptr;
std::vector<std::string> JobControl::lines_;

struct SessionCase {
  const char* name;
  std::vector<Step> steps;
  const char* events;  // what the shell must see
  bool complete;       // the run goes to its end (else it stops early)
};

// Runs the case's session and checks what the shell saw, the terminal's
// mode at the end, and the job's whole output.
void check_session(const SessionCase& c, const std::string& dir, const std::string& complete,
                   bool (*stopped_early)(const std::string&)) {
  const Report r = run_session(c.steps, dir);
  EXPECT_EQ(r.events, c.events) << c.name;
  EXPECT_TRUE(r.mode_same_at_end) << c.name;
  if (c.complete) {
    EXPECT_EQ(r.output, complete) << c.name;
  } else {
    EXPECT_TRUE(stopped_early(r.output)) << c.name << "\n" << r.output;
  }
}

TEST_F(JobControl, TheRunNeverStopsForTheTerminalAndLeavesItAsItWas) {
  using S = Step;
  const SessionCase cases[] = {
      // "velmora ... > out &": it never touches the terminal.
      {"started in the background", {S::start_background, S::to_the_end}, "exit(1) ", true},
      {"background, held up on its output",
       {S::start_background, S::wait_held_up, S::to_the_end},
       "exit(1) ",
       true},
      // Ctrl-Z puts the terminal back for the shell before the run stops;
      // in the background it goes on without it.
      {"Ctrl-Z and bg",
       {S::start_foreground, S::wait_held_up, S::type_ctrl_z, S::bg, S::to_the_end},
       "stopped(TSTP) mode=same exit(1) ",
       true},
      // Back in the foreground, the run takes the terminal again: Escape
      // works.
      {"Ctrl-Z, fg and Escape",
       {S::start_foreground, S::wait_held_up, S::type_ctrl_z, S::fg, S::type_escape,
        S::to_the_end},
       "stopped(TSTP) mode=same exit(1) ",
       false},
      {"started in the background, fg and Escape",
       {S::start_background, S::wait_held_up, S::fg, S::type_escape, S::to_the_end},
       "exit(1) ",
       false},
  };
  for (const SessionCase& c : cases) check_session(c, dir_->path(), complete(), stopped_early);
}

TEST_F(JobControl, KeysThatWaitTogetherForThePollAreTakenApartRightly) {
  using S = Step;
  const SessionCase cases[] = {
      {"one Escape", {S::start_foreground, S::wait_held_up, S::type_escape, S::to_the_end},
       "exit(1) ", false},
      // Two presses a second apart both wait for the next poll: they stop
      // the run like one.
      {"Escape twice a second apart",
       {S::start_foreground, S::wait_held_up, S::type_escape, S::pause_a_second,
        S::type_escape, S::to_the_end},
       "exit(1) ",
       false},
      // A cursor key's bytes come at once, and the key is dropped whole.
      {"cursor up", {S::start_foreground, S::wait_held_up, S::type_cursor_up, S::to_the_end},
       "exit(1) ", true},
  };
  for (const SessionCase& c : cases) check_session(c, dir_->path(), complete(), stopped_early);
}

}  // namespace
}  // namespace velmora::e2e
