#pragma once

#include <filesystem>
#include <string_view>

namespace velmora {

// The full path of a data file of the program: in the installed data
// directory when the program runs from its installed place, else beside the
// executable.
std::filesystem::path recurso(std::string_view nome);

// The directory that `recurso` looks in.
std::filesystem::path resource_directory();

}  // namespace velmora
