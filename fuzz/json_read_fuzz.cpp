// Feeds arbitrary bytes to the strict reader: a generic read and a declared record with every kind
// of member. Whatever is accepted must write out and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/json_write.h"

namespace fuzz {

struct Inner {
    std::string s;
    std::optional<std::uint8_t> small;
};

const common::json::Record<Inner>& json_record(std::type_identity<Inner>) {
    static const auto r = common::json::Record<Inner>("Inner")
                              .array_form(common::json::ArrayForm::OptionalTail)
                              .field("s", &Inner::s)
                              .field("small", &Inner::small);
    return r;
}

struct Outer {
    std::uint64_t u = 0;
    std::int32_t i = 0;
    double f = 0;
    bool b = false;
    std::vector<Inner> inners;
    std::array<std::optional<std::string>, 2> pair;
    std::map<std::string, nlohmann::json> data;
};

const common::json::Record<Outer>& json_record(std::type_identity<Outer>) {
    static const auto r = common::json::Record<Outer>("Outer")
                              .array_form()
                              .field("u", &Outer::u)
                              .field("i", &Outer::i)
                              .field("f", &Outer::f)
                              .field("b", &Outer::b)
                              .field("inners", &Outer::inners)
                              .field("pair", &Outer::pair)
                              .optional("data", &Outer::data);
    return r;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const common::json::Limits limits{.max_bytes = 1 << 16, .max_depth = 64};
    auto value = common::json::read_value(text, limits);
    if (value) {
        const std::string once = common::json::write_compact(*value);
        auto again = common::json::read_value(once, {.max_bytes = 1 << 24, .max_depth = 64});
        if (!again || common::json::write_compact(*again) != once) std::abort();
    } else if (value.error().empty()) {
        std::abort();
    }
    (void)common::json::read<fuzz::Outer>(text, limits);
    return 0;
}
