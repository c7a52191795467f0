#include <unistd.h>

#include <string>

namespace tarvel::browser {

std::string caller_uid_text() { return std::to_string(static_cast<unsigned long>(::getuid())); }

}  // namespace tarvel::browser
