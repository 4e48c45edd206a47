// Binary property lists built byte by byte, for cases no writer produces:
// a dictionary whose keys all name one long string.
#pragma once

#include <string>

namespace testsupport {

// A "bplist00" whose top dictionary holds `copies` keys that all refer to
// one ASCII string of `long_key_size` bytes, then `key` -> `value`.
std::string bplist_with_shared_keys(std::size_t copies, std::size_t long_key_size,
                                    const std::string& key, const std::string& value);

}  // namespace testsupport
