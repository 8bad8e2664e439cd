#pragma once
// The envelope of one page call, {"name": text, "args": value}, as the window and the loopback
// test host receive it. Read with the strict reader, so a duplicate key at any depth or nesting
// past its depth cap refuses the whole call before anything copies or walks the arguments.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/commands.h"
#include "common/json.h"

namespace app {

inline constexpr std::size_t kBridgeCallMaxBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kBridgeCallInvalid = "invalid command call: ";

struct BridgeCall {
    std::string name;
    common::Json args = common::Json::object();  // absent: an empty object
    std::optional<std::string> nonce;            // the window's per-page secret, when a text
};

// Unknown envelope keys are ignored, and so are unknown keys inside `args` (the command's
// own reader decides). Errors: kBridgeCallInvalid + the reader's text, e.g.
// "invalid command call: duplicate field `name` at line 1 column 39".
common::Expected<BridgeCall> parse_bridge_call(std::string_view text);

}  // namespace app
