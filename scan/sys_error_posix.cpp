/*
 * Takes the text for an errno value from the standard generic category.
 */
#include "sys_error.h"

#include <system_error>

namespace kestovar {

SysError sys_error(int code) {
    return SysError{code, std::error_code(code, std::generic_category()).message()};
}

} // namespace kestovar
