// Element names in the checker's messages.
#pragma once

#include <string>
#include <string_view>

namespace cfb::checker {

// UTF-8 for messages, with control characters (\xNN) and lone surrogates (\uNNNN) escaped: what
// it returns is always valid UTF-8, whatever the name holds.
std::string Printable(std::u16string_view name);

}  // namespace cfb::checker
