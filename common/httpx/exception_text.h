// Internal: the text of the exception being handled.
#pragma once

#include <string>

namespace quillon::httpx::detail {

// "<type>: <what()>" of the current exception; call inside a catch block.
std::string DescribeCurrentException();

}  // namespace quillon::httpx::detail
