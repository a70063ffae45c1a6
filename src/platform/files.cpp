/*
 * Holds the part of an atomic replace that does not depend on the system: how temporaries are
 * named and recognised, and which lock a writer takes. unique_temp_path() and is_temporary_name()
 * have to change together, or leftovers would no longer be recognised.
 */
#include "platform/files.h"

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <system_error>

#include "platform/files_internal.h"

namespace tessaline {

namespace files_internal {

std::filesystem::path unique_temp_path(const std::filesystem::path& stem) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temp = stem;
  temp += "." + std::to_string(this_process_id()) + "-" + std::to_string(++counter);
  return temp;
}

std::mutex& writer_lock(const std::filesystem::path& target) {
  // Targets share these mutexes by hash, so two unrelated files can get the same one. A thread
  // that holds one must not ask for another, as it could block on itself.
  static std::array<std::mutex, 61> locks;
  std::error_code error;
  std::filesystem::path key = std::filesystem::absolute(target, error);
  if (error) key = target;
  // Normalising gives "a/../b" and "b" the same lock. Links are not resolved, so two names for one
  // file may get different locks.
  const std::size_t hash = std::hash<std::filesystem::path::string_type>{}(key.lexically_normal().native());
  return locks[hash % locks.size()];
}

}  // namespace files_internal

std::filesystem::path default_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  return temp;
}

bool is_temporary_name(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  if (name.empty()) return true;  // the single fixed name earlier versions wrote
  // "." digits "-" digits, as unique_temp_path() writes them.
  if (name.front() != '.') return false;
  name.remove_prefix(1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const auto all_digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view data,
                               FileMode mode) {
  return replace_file_atomically(target, data, default_temp_path(target), mode);
}

}  // namespace tessaline
