// The display text of an operating-system error number, as every library
// reports one: the C library's description, then " (os error N)".
//
// The description does not follow the process locale, so the text is the
// same in the VM and in a test; an unknown number reads "Unknown error N".
// Safe from any thread.
#pragma once

#include <string>

namespace base {

std::string os_error_text(int err);

}  // namespace base
