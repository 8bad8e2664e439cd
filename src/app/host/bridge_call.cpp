/*
 * Reads the JSON text of one page call into a BridgeCall, checks the envelope's own keys and puts
 * the same prefix before every error.
 */
#include "app/host/bridge_call.h"

namespace app {

common::Expected<BridgeCall> parse_bridge_call(std::string_view text) {
    using common::json::Value;
    auto parsed = common::json::read_with<BridgeCall>(
        text, {.max_bytes = kBridgeCallMaxBytes}, [](const Value& root) {
            if (root.kind() != Value::Kind::Object) root.fail_type("struct BridgeCall");
            BridgeCall call;
            bool named = false;
            for (const common::json::Member& m : root.members()) {
                if (m.key == "name") {
                    if (m.value.kind() != Value::Kind::String) m.value.fail_type("a string");
                    call.name = std::string(m.value.string());
                    named = true;
                } else if (m.key == "args") {
                    call.args = m.value.to_json();
                } else if (m.key == "nonce" && m.value.kind() == Value::Kind::String) {
                    call.nonce = std::string(m.value.string());
                }
            }
            // Only the key's presence counts: {"name":""} passes, {"args":{}} fails here.
            if (!named) root.fail("missing field `name`");
            return call;
        });
    if (!parsed) return common::Unexpected(std::string(kBridgeCallInvalid) + parsed.error());
    return parsed;
}

}  // namespace app
