// The interrupt clean-up registry: fixed slots that a signal handler can walk
// with async-signal-safe calls only (unlink, rmdir, _exit).
#include "util/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

namespace portvane::util {

namespace {

// One run holds at most a handful at once: a download directory, the file
// extracted into it and the installation's temporary file, or one save's
// temporary file.
constexpr size_t kSlots = 16;

enum State : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  InterruptCleanup::Kind kind = InterruptCleanup::Kind::kFile;
  char path[PATH_MAX] = {};
};

std::array<Slot, kSlots>& slots() {
  static std::array<Slot, kSlots> table;
  return table;
}

void removeReady(InterruptCleanup::Kind kind) {
  for (Slot& slot : slots()) {
    if (slot.state.load(std::memory_order_acquire) != kReady || slot.kind != kind) continue;
    if (kind == InterruptCleanup::Kind::kFile) {
      ::unlink(slot.path);
    } else {
      ::rmdir(slot.path);
    }
  }
}

extern "C" void onFatalSignal(int sig) {
  removeReady(InterruptCleanup::Kind::kFile);
  removeReady(InterruptCleanup::Kind::kDirectory);
  ::_exit(128 + sig);
}

}  // namespace

InterruptCleanup::InterruptCleanup(std::string_view path, Kind kind) {
  // A path too long for a slot cannot be passed to the system calls anyway.
  if (path.empty() || path.size() >= PATH_MAX) return;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots()[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    // The handler skips the slot until it is ready, so it never sees half a
    // path.
    std::memcpy(slot.path, path.data(), path.size());
    slot.path[path.size()] = '\0';
    slot.kind = kind;
    slot.state.store(kReady, std::memory_order_release);
    slot_ = i;
    return;
  }
}

InterruptCleanup::InterruptCleanup(InterruptCleanup&& other) noexcept
    : slot_(std::exchange(other.slot_, kNone)) {}

InterruptCleanup& InterruptCleanup::operator=(InterruptCleanup&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = std::exchange(other.slot_, kNone);
  }
  return *this;
}

InterruptCleanup::~InterruptCleanup() { Release(); }

void InterruptCleanup::Release() {
  if (slot_ == kNone) return;
  slots()[slot_].state.store(kFree, std::memory_order_release);
  slot_ = kNone;
}

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  // One clean-up at a time: a second signal waits until the first has ended
  // the process.
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller chose to ignore (nohup, a background job's SIGINT)
    // stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace portvane::util
