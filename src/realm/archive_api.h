// libarchive, loaded at the first extraction: the functions it calls.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "util/error.h"

namespace portvane::realm {

inline constexpr char kArchiveSoname[] = "libarchive.so.13";

// Every libarchive function the extraction calls, as X(name) for
// archive_<name>: the one list from which the table and its loading are made.
// clang-format off
#define PORTVANE_ARCHIVE_FUNCTIONS(X)                                             \
  X(read_new) X(read_free) X(read_support_filter_gzip) X(read_support_format_tar) \
  X(read_support_format_raw)                                                      \
  X(read_open) X(read_next_header) X(read_data) X(read_data_block)                \
  X(filter_count) X(filter_code) X(filter_bytes) X(error_string) X(set_error)     \
  X(entry_pathname) X(entry_filetype) X(entry_mode) X(entry_hardlink)             \
  X(entry_symlink) X(entry_size) X(entry_size_is_set)
// clang-format on

// The functions, typed by <archive.h>'s and <archive_entry.h>'s own
// prototypes: read_new is archive_read_new.
struct ArchiveApi {
#define PORTVANE_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  PORTVANE_ARCHIVE_FUNCTIONS(PORTVANE_ARCHIVE_MEMBER)
#undef PORTVANE_ARCHIVE_MEMBER
};

// Opens `soname` and resolves every function; fails with
// "加载 <soname> 失败：<dlerror>".
util::Result<ArchiveApi> loadArchiveApi(const char* soname);

// libarchive.so.13, loaded at the first call; later calls return the same
// table. Not thread-safe. A failure is returned again at every call.
util::Result<const ArchiveApi*> archiveApi();

}  // namespace portvane::realm
