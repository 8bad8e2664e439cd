// Reads a JSON array of cases on standard input, each {"artifact", "header" (hex), "total",
// "catalog" (hex), "pins"}, and answers for each the native header binding's result as
// {"ok": true} or {"error": text}.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/encrypted_target.h"

int main() {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const nlohmann::json cases = nlohmann::json::parse(input);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : cases) {
        const auto artifact = common::json::read<signed_updates::Artifact>(c.at("artifact").dump(), {.max_bytes = 1 << 20});
        if (!artifact) {
            out.push_back({{"error", "artifact: " + artifact.error()}});
            continue;
        }
        const auto header = common::decode_hex(c.at("header").get<std::string>());
        const auto catalog = common::decode_hex(c.at("catalog").get<std::string>());
        if (!header || !catalog) return 2;
        signed_updates::StageBPins pins{c.at("pins").get<std::vector<std::string>>()};
        const auto checked = signed_updates::check_encrypted_header(*artifact, *header, c.at("total").get<std::uint64_t>(),
                                                                    *catalog, pins);
        out.push_back(checked ? nlohmann::json{{"ok", true}} : nlohmann::json{{"error", checked.error()}});
    }
    std::cout << out.dump() << '\n';
    return 0;
}
