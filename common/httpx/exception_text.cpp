/*
 * Takes the type name of the exception in flight from the C++ ABI, then rethrows it to reach its
 * what() text.
 */
#include "common/httpx/exception_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace quillon::httpx::detail {

std::string DescribeCurrentException() {
  std::string type = "unknown exception";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    // A failed demangle gives null, and the mangled name stands in.
    type = name ? name : t->name();
    std::free(name);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    return type + ": " + e.what();
  } catch (...) {
    return type;
  }
}

}  // namespace quillon::httpx::detail
