// Errors are values: every fallible operation returns Result<T> (or Result<>)
// whose error is text already rendered for the user, unless a module defines
// its own error enumeration.
#pragma once

#include <string>
#include <tl/expected.hpp>

template <class T = void, class E = std::string>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Shorthand for returning an error text: `return fail("...")`.
inline tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected<std::string>(std::move(text));
}
