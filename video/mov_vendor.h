#pragma once
// Signing a finished MOV file's ProRes sample descriptions with a vendor code.
#include <optional>
#include <string>

namespace video {

// Sets the vendor field (four characters) of every ProRes sample description in the file's
// index, in place; why not, when it cannot be done.
std::optional<std::string> signProResDescriptions(const std::string& path, const char* vendor);

}  // namespace video
