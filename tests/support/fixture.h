// End-to-end fixture: a temporary root with PORTVANE_* paths, recording fake
// programs first on PATH, and runs of the built portvane binary.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portvane::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How the child is started. Every option combines with every other; the
// child always runs with <root> as its working directory and exactly the
// fixture's environment.
struct RunOptions {
  std::string stdin_text;     // standard input (an anonymous file holding this text)
  bool stdin_pipe = false;    // feed the text through a pipe instead of a file
  bool as_nobody = false;     // uid/gid 65534, no supplementary groups (root stays root otherwise)
  bool with_systemd = false;  // private mount namespace with a tmpfs /run in which
                              // /run/systemd/system exists; the host's /run is untouched
  std::string argv0;          // invocation path (also with as_nobody/with_systemd);
                              // default: the binary's path
  size_t address_space = 0;   // RLIMIT_AS in bytes when not 0
  // A program and its first words that start the binary for us (a
  // namespace entry, say): the binary's path and the arguments follow them.
  // argv0 is then not used.
  std::vector<std::string> launcher;
};

// A run of the binary that goes on while the test does other things: its
// standard input is a pipe the test writes to, its output streams go to
// files under the root.
class StartedRun {
 public:
  StartedRun(pid_t pid, int input, std::string out_path, std::string err_path)
      : pid_(pid), input_(input), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;
  ~StartedRun();

  void Write(std::string_view text);
  void CloseInput();
  // What it has written to standard output (or error) so far.
  std::string OutputSoFar(bool error_stream = false) const;
  // Polls (without a fixed sleep) until standard output (or error) holds
  // `text`, or the run has ended; false then.
  bool WaitForOutput(std::string_view text, bool error_stream = false);
  // Polls until `ready` holds, or the run has ended without it; false then.
  bool WaitUntil(const std::function<bool()>& ready);
  void Signal(int sig);
  // Closes the input and waits for the end.
  RunResult Wait();

 private:
  pid_t pid_;
  int input_;
  std::string out_path_;
  std::string err_path_;
  bool reaped_ = false;
  int status_ = -1;
};

// Each test gets a fresh root (made world-readable so that runs as nobody
// work) with:
//   PORTVANE_ETC_DIR      = <root>/etc/realm
//   PORTVANE_BIN_DIR      = <root>/bin
//   PORTVANE_SERVICE_PATH = <root>/systemd/realm.service   (<root>/systemd exists)
//   TMPDIR                = <root>/tmp                      (exists)
//   PATH                  = <root>/fakebin:<root>/hostbin
//   LANG=C.UTF-8, HOME=<root>; nothing else of the host's environment.
// <root>/hostbin holds links to the host's ss only. Fake systemctl and
// journalctl that succeed silently are installed by SetUp; nothing of the
// host's /etc, /usr/local/bin or services is reachable through these paths.
// <root>/etc is not created: the tool makes etc/realm itself. <root>/tmp is
// mode 01777 and <root>/calls 0777 so that runs as nobody work too.
// TearDown hands <root>/etc/realm/config.toml, when it holds an endpoint, to
// the realm stand-in's check (tests/system/realm_standin.cpp) and fails the
// test when realm v2.9.4 would refuse it. It then removes the root unless
// PORTVANE_E2E_KEEP is set in the test's own environment (it then prints the
// path to keep).
class E2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view rel) const;  // <root>/<rel>

  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }

  // A fake program in <root>/fakebin: appends its arguments, joined by single
  // spaces, as one line to Calls(name), prints `out` and `err` verbatim and
  // exits with `status`. Fakes are /bin/sh scripts that use only builtins and
  // absolute paths (PATH is the fixture's); texts must not hold NUL bytes.
  void FakeProgram(const std::string& name, const std::string& out = "",
                   const std::string& err = "", int status = 0);
  // A fake program with a shell script body of the test's own (after the
  // recording line); for programs whose answer depends on their arguments.
  void FakeScript(const std::string& name, const std::string& body);
  void RemoveProgram(const std::string& name);
  // Recorded calls of a fake program, one line each ("" when never called).
  std::string Calls(const std::string& name) const;
  // Link a host program (found in /usr/sbin, /usr/bin, /sbin or /bin) into
  // <root>/hostbin.
  void LinkHostProgram(const std::string& name);

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});
  // Starts a run and returns at once (RunOptions' stdin settings are not
  // used: the input is the returned run's pipe).
  std::unique_ptr<StartedRun> Start(const std::vector<std::string>& args,
                                    const RunOptions& options = {});
  RunResult Run(const std::vector<std::string>& args, const std::string& stdin_text) {
    RunOptions o;
    o.stdin_text = stdin_text;
    return Run(args, o);
  }

  // Files under the root.
  std::string ReadFile(std::string_view rel) const;  // "" when missing
  void WriteFile(std::string_view rel, std::string_view content, int mode = 0644);
  bool Exists(std::string_view rel) const;
  int Mode(std::string_view rel) const;  // permission bits, -1 when missing

  // The store and realm's configuration at their default fixture paths.
  std::string StoreText() const { return ReadFile("etc/realm/portvane.json"); }
  std::string RenderText() const { return ReadFile("etc/realm/config.toml"); }

 private:
  // fork and exec with the fixture's environment; the child's standard
  // streams are the given descriptors.
  pid_t spawn(const std::vector<std::string>& args, const RunOptions& options, int in, int out,
              int err);
  void expectRealmAccepts();

  std::string root_;
  std::map<std::string, std::string> env_;
  int started_ = 0;
};

// Bind 127.0.0.1 on a free port (TCP, or UDP), kept open until destroyed.
class HeldPort {
 public:
  explicit HeldPort(bool udp = false);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace portvane::testing
