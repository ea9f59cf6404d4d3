/*
 * Forwards to PrintableName, so the checker's messages escape names its way.
 */
#include "checker/printable.h"

#include "cfb/name.h"

namespace cfb::checker {

std::string Printable(std::u16string_view name) { return PrintableName(name); }

}  // namespace cfb::checker
