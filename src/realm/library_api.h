// Run-time loading of a shared library into a table of typed functions.
#pragma once

#include <string>

#include "util/error.h"

namespace portvane::realm {

// Opens one library with dlopen and resolves its functions by name. The
// libraries of the download are loaded this way, at the first download,
// because linking them pulls dozens of further libraries into every start of
// the tool, `help` and `list` included. The library stays loaded for the
// life of the process once every function was found.
class LibraryLoader {
 public:
  explicit LibraryLoader(const char* soname);
  // Closes the library unless Finish succeeded.
  ~LibraryLoader();
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // Points `slot` at the function `symbol`; the slot's type, taken from the
  // library's header, is the function's prototype. A missing function is
  // kept as the failure for Finish.
  template <class F>
  void Resolve(F*& slot, const char* symbol) {
    slot = reinterpret_cast<F*>(find(symbol));
  }

  // Success when the library opened and every function resolved, else
  // "加载 <soname> 失败：<dlerror() of the first failure>".
  util::Result<> Finish();

 private:
  void* find(const char* symbol);

  std::string soname_;
  void* handle_ = nullptr;
  std::string failure_;
  bool kept_ = false;
};

}  // namespace portvane::realm
