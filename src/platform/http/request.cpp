/*
 * Finds a field by linear scan; an empty value looks like a missing field.
 */
#include "platform/http/request.hpp"

#include "platform/http/ascii.hpp"

namespace http {

std::string_view Request::field(std::string_view name) const {
    for (const HeaderField& f : fields) {
        if (ascii::equalsIgnoreCase(f.name, name)) return f.value;
    }
    return {};
}

}  // namespace http
