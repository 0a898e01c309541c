// Loading libpq with dlopen and resolving the functions the client calls.
#include "libpq_library.hpp"

#include <fmt/format.h>

#include <dlfcn.h>

#include <atomic>
#include <cassert>
#include <mutex>

namespace kd::db {

namespace {

// Opens libpq at run time and turns it into a table of function pointers that the rest of the
// client calls through. load_libpq returns the published table if there is one; otherwise it takes
// the mutex, has load_libpq_from build a table, copies it to static storage and publishes its
// address. pq() reads that address without locking, so load_libpq must have succeeded before it is
// called. Errors are built with a common head, which describe_connect_failure recognises in order
// to show the reason unchanged.
std::string load_failure(std::string_view reason) {
  return fmt::format("{} ({})", libpq_load_failure, reason);
}

// dlerror returns the latest error and clears it, so this must run before another dl call. Copying
// to a string keeps the text.
std::string dl_reason() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& missing) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    // Only the first missing name is kept for the error text; `out` is left as it was.
    if (missing.empty()) missing = fmt::format("no {}", name);
    return false;
  }
  out = reinterpret_cast<F>(symbol);
  return true;
}

std::mutex load_mutex;
Libpq loaded_library;
std::atomic<const Libpq*> loaded{nullptr};

}  // namespace

Result<Libpq, std::string> load_libpq_from(const char* soname) {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
  // libpq's symbols from objects loaded afterwards.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return load_failure(dl_reason());
  Libpq lib{};
  std::string missing;
  bool all = true;
// resolve stands left of &&, so it runs for each name even after an earlier one has failed.
#define KD_RESOLVE(member, name) all = resolve(handle, name, lib.member, missing) && all
  KD_RESOLVE(libVersion, "PQlibVersion");
  KD_RESOLVE(connectStartParams, "PQconnectStartParams");
  KD_RESOLVE(connectPoll, "PQconnectPoll");
  KD_RESOLVE(status, "PQstatus");
  KD_RESOLVE(setnonblocking, "PQsetnonblocking");
  KD_RESOLVE(socket, "PQsocket");
  KD_RESOLVE(errorMessage, "PQerrorMessage");
  KD_RESOLVE(finish, "PQfinish");
  KD_RESOLVE(flush, "PQflush");
  KD_RESOLVE(consumeInput, "PQconsumeInput");
  KD_RESOLVE(isBusy, "PQisBusy");
  KD_RESOLVE(sendQuery, "PQsendQuery");
  KD_RESOLVE(sendQueryParams, "PQsendQueryParams");
  KD_RESOLVE(getResult, "PQgetResult");
  KD_RESOLVE(resultStatus, "PQresultStatus");
  KD_RESOLVE(resultErrorField, "PQresultErrorField");
  KD_RESOLVE(resultErrorMessage, "PQresultErrorMessage");
  KD_RESOLVE(nfields, "PQnfields");
  KD_RESOLVE(ntuples, "PQntuples");
  KD_RESOLVE(fname, "PQfname");
  KD_RESOLVE(getisnull, "PQgetisnull");
  KD_RESOLVE(getvalue, "PQgetvalue");
  KD_RESOLVE(getlength, "PQgetlength");
  KD_RESOLVE(getCopyData, "PQgetCopyData");
  KD_RESOLVE(freemem, "PQfreemem");
  KD_RESOLVE(clear, "PQclear");
#undef KD_RESOLVE
  if (!all) {
    ::dlclose(handle);
    return load_failure(fmt::format("{}: {}", soname, missing));
  }
  // The handle stays open: the functions are used for the rest of the process.
  return lib;
}

Result<const Libpq*, std::string> load_libpq() {
  if (const Libpq* lib = loaded.load(std::memory_order_acquire)) return lib;
  std::lock_guard lock(load_mutex);
  // Another thread may have finished the load while this one waited for the mutex. Relaxed order
  // is enough here, as the mutex already orders the accesses.
  if (const Libpq* lib = loaded.load(std::memory_order_relaxed)) return lib;
  KD_TRY(auto lib, load_libpq_from(libpq_soname));
  loaded_library = lib;
  // The table is filled before its address is released, so a reader that acquires the pointer sees
  // all the functions. A failed load returns earlier and leaves it null.
  loaded.store(&loaded_library, std::memory_order_release);
  return &loaded_library;
}

const Libpq& pq() {
  const Libpq* lib = loaded.load(std::memory_order_acquire);
  assert(lib != nullptr && "libpq is used before a connection loaded it");
  return *lib;
}

}  // namespace kd::db
