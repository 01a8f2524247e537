// Environment variables that the kit sets in its own process for the libraries it runs on (the
// GTK renderer, say). They are the kit's business, not the application's: processes that the
// kit starts get the environment the program was started with, without them.
#pragma once

#include <string>

namespace kit::platform {

// Sets `name` to `value` unless the environment already has `name`; only a value set here is
// kept from child processes.
void set_own_variable(const std::string& name, const std::string& value);

}  // namespace kit::platform
