// Run-time loading of a shared library into a table of typed functions.
#include "realm/library_api.h"

#include <dlfcn.h>

namespace portvane::realm {

namespace {

// dlerror's text, or `fallback` when it has none.
std::string lastDlError(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

LibraryLoader::LibraryLoader(const char* soname) : soname_(soname) {
  // RTLD_NOW finds a library too old for one of our functions here, rather
  // than at the first call; RTLD_LOCAL keeps its symbols out of the global
  // scope.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) failure_ = lastDlError(soname_ + ": cannot open");
}

LibraryLoader::~LibraryLoader() {
  if (handle_ != nullptr && !kept_) dlclose(handle_);
}

void* LibraryLoader::find(const char* symbol) {
  if (handle_ == nullptr || !failure_.empty()) return nullptr;
  dlerror();  // clears an older message
  void* address = dlsym(handle_, symbol);
  // A function never resolves to null, so null is a failure either way.
  if (address == nullptr) failure_ = lastDlError(soname_ + ": undefined symbol: " + symbol);
  return address;
}

util::Result<> LibraryLoader::Finish() {
  if (!failure_.empty()) return util::Fail("加载 " + soname_ + " 失败：" + failure_);
  kept_ = true;
  return {};
}

}  // namespace portvane::realm
