#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


namespace tessaline {

// The output form of the JSON files the host writes: one member or element per line, two spaces
// of indentation per level, ": " between key and value, {} and [] for empty containers, no line
// break after the last closing bracket. Keys of every object come out in ascending byte order
// (nlohmann::json keeps objects in a std::map). Invalid UTF-8 in strings becomes U+FFFD.
std::string to_output_form(const nlohmann::json& value);

// The compact form: no white space between tokens, strings escaped as JSON requires.
std::string to_compact_form(const nlohmann::json& value);

}  // namespace tessaline
