#pragma once

// The JSON value every layer passes around: pages' arguments and replies, the files the host
// reads and writes, events. One name for it, here at the bottom of the layers.

#include <nlohmann/json.hpp>

namespace tessaline {

using Json = nlohmann::json;

}  // namespace tessaline
