// Fault injection for end-to-end tests: a private mount namespace for the
// test process with small tmpfs and read-only mounts, runs of the tool that
// are started and killed from outside, and directory listings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace portvane::testing {

// Moves the calling test process (once; later calls do nothing) into a mount
// namespace of its own whose mounts do not propagate back, so that the
// mounts below never reach the host. Every child started afterwards,
// E2E::Run's included, sees them. Needs root; fails the test otherwise.
void EnterPrivateMountNamespace();

// Mounts made inside the private namespace; each fails the test on error.
void MountTmpfs(const std::string& dir, size_t bytes);
void BindReadOnly(const std::string& dir);
void Unmount(const std::string& dir);

// Appends to `path` until the file system reports that it is full; returns
// the bytes written. The file system then has no free block left.
size_t FillFileSystem(const std::string& path);

// Names in `dir` (without "." and ".."); empty when it cannot be read.
std::set<std::string> DirNames(const std::string& dir);
// True for the name of an atomic write's temporary file: "<base>.tmp.<digits>".
bool IsTempName(const std::string& name);

// Starts `binary` with `args`, exactly the environment `env` ("NAME=value"
// texts), `cwd` as working directory and all three standard streams on
// /dev/null. Returns the child's pid (-1 with a test failure on error).
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& cwd);
// Waits for the child: its exit status, or 128 + the signal that ended it.
int WaitChild(pid_t pid);

}  // namespace portvane::testing
