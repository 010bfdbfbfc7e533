#pragma once
// Setting and clearing the process's environment variables in a test, in the
// form each system has; on Windows _putenv_s reaches the system's own copy
// as well, which is where curl and the program's settings read it.

#include <cstdlib>
#include <string>

namespace velmora::test {

inline void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_environment(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable there
#else
  ::unsetenv(name);
#endif
}

}  // namespace velmora::test
