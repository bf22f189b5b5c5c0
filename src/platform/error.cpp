#include "platform/error.hpp"

#include <string.h>

std::string systemReason(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string reason = text ? text : "";
    if (reason.empty() || reason.rfind("Unknown error", 0) == 0) {
        return "errno " + std::to_string(err);
    }
    if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}
