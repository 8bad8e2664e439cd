// Reads a JSON array of texts on standard input and answers, for each, the source rule's result
// as {"value": normalised} or {"error": text}.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "signed_updates/url.h"

int main() {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const nlohmann::json texts = nlohmann::json::parse(input);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : texts) {
        auto checked = signed_updates::check_source_url(t.get<std::string>());
        out.push_back(checked ? nlohmann::json{{"value", *checked}} : nlohmann::json{{"error", checked.error()}});
    }
    std::cout << out.dump() << '\n';
    return 0;
}
