/*
 * Passes execv pointers into the caller's strings, closed by the null entry it requires; errno is
 * read straight after it returns.
 */
#include "platform/relaunch.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tessaline {

Status relaunch_self(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  execv("/proc/self/exe", pointers.data());
  return os_error("Could not restart: ", errno);
}

}  // namespace tessaline
