// Clean-up of temporary files and directories when SIGINT, SIGTERM or SIGHUP
// ends a run in the middle of a download, an installation or a save.
#pragma once

#include <cstddef>
#include <string_view>

namespace portvane::util {

// Registers a path that a fatal signal must remove, for as long as the object
// lives. The path is removed by the signal handler only: the owner removes or
// renames it itself on every ordinary way out. Files are removed before
// directories, so a registered directory that held only registered files is
// empty when its turn comes.
class InterruptCleanup {
 public:
  enum class Kind { kFile, kDirectory };

  InterruptCleanup() = default;
  InterruptCleanup(std::string_view path, Kind kind);
  InterruptCleanup(InterruptCleanup&& other) noexcept;
  InterruptCleanup& operator=(InterruptCleanup&& other) noexcept;
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup();

  // Forgets the path (after it was renamed into place or removed).
  void Release();

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t slot_ = kNone;
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: they remove every
// registered path and end the process with status 128 + the signal's number.
void InstallInterruptHandlers();

}  // namespace portvane::util
